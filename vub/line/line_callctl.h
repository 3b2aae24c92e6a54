// What the line handlers share to drive a call: the phone's call operations and media
// environment for a line, the line's timers, ending a call the line holds, and the re-dial
// flash.
#pragma once

#include "vub/core/ktimer.h"
#include "vub/core/line_if.h"
#include "vub/phone/callmedia.h"
#include "vub/phone/callops.h"
#include "vub/phone/phonecall.h"

// The phone's call operations for the line's application; null while no phone runs.
CallOut* line_callout(line* l);
// The media environment of the line's calls: the application's resolver and the line's own
// answer SDP.
CallMediaEnv line_media_env(line* l);

// One-shot line timers on the application's timer list (argument: the line). line_timer_rearm
// cancels a pending item of the same callback first.
void line_timer_set(line* l, int ms, ktimer_fn fn);
void line_timer_cancel(line* l, ktimer_fn fn);
void line_timer_rearm(line* l, int ms, ktimer_fn fn);
// Cancels the call-end, incoming no-response, no-answer-forward and caller-drop timers.
void line_cancel_call_timers(line* l);
// The re-dial flash: hook-off and then hook-on from the event loop (0 ms each).
void line_redial_flash(line* l);

// Closes the call's media, takes it out of every place of its line (current call, call list,
// transfer sessions) and only then destroys it.
void line_drop_call(line* l, PhoneCall* call);
// Closes the call's media only.
void line_close_media(line* l, PhoneCall* call);
// BYE / CANCEL for the call; when nothing can be sent the call is still ended here, so that
// the line never keeps a call it has given up.
void line_bye_call(line* l, PhoneCall* call);
void line_cancel_call(line* l, PhoneCall* call);

// Seconds since the epoch.
long line_now();

// A call-transfer session by REFER (first call: the call referred, second call: the other one
// or null), waiting for the REFER's answer, appended to the line's sessions; it owns both calls
// from then on. 0, or -1 when none can be made.
int line_start_refer_session(line* l, PhoneCall* first, PhoneCall* second);
// Whether a call-transfer session (of any line) holds call as its first call; the session is
// then told that the call ends (it ends its calls itself).
bool line_first_call_of_session(line* l, PhoneCall* call);
