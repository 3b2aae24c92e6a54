// The call operations that line handlers start, beside phone_invite, phone_ack, phone_cancel
// and phone_bye of vub/phone/callout.h. Each takes the phone's call operations (phone_callout)
// and gives 0 on success, -1 when nothing could be sent.
#pragma once

#include <string>

#include "vub/phone/callout.h"

// Answers the line's current call: 200 with To tag, Contact and the answer SDP on its INVITE
// server transaction, re-sent until the ACK comes; the call's qd channel is set up and started
// from the INVITE's SDP first. Always 0.
int phone_connect(CallOut& co, line& l);
// A final answer of that status to the line's current call's INVITE; the call is not touched.
int phone_unanswer(CallOut& co, line& l, int status);
// re-INVITE in the dialog of the line's current call: kind 0 hold, 1 retrieve, 2 conference,
// 3 T.38.
int phone_reinvite(CallOut& co, line& l, int kind);
// REFER in the call's dialog to target (edited in place as the account selector is taken
// off); replaces, when not null, becomes the Refer-To URI's Replaces parameter, and
// request_target, when not null, the Request-URI's "sip:" target.
int phone_refer(CallOut& co, PhoneCall* call, std::string& target, const char* replaces,
                const char* request_target);
// INFO "event flashhook" in the line's current call.
int phone_flashhook(CallOut& co, line& l);
// The line's one typed digit (line::input) as DTMF in its current call, by the call's
// out-of-band type (or the setting's). -1 for an empty text or a non-DTMF character.
int phone_dtmf(CallOut& co, line& l);
// On a REFER from the far end: a new call to refer_to (with Replaces when the URI carries it)
// and a call-transfer session of kind 1 at the head of the line's sessions.
int phone_transfer_invite(CallOut& co, line& l, const std::string& refer_to);
