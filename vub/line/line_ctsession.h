// Call-transfer sessions: one transfer followed from its first request until both of its calls
// are settled. Kind 0 (this line transfers by REFER) waits for the REFER's answer and the
// NOTIFY of the outcome; kind 1 (the far end asked this line by REFER to call a target) follows
// the INVITE to the target, tells the transferor by NOTIFY and moves the line over. A session
// owns the calls it points at; its release timer ends what is left of them and deletes it.
#pragma once

#include "vub/core/line_if.h"
#include "vub/core/state.h"
#include "vub/phone/phonecall.h"

enum : int {
    CTS_DONE = 1,
    CTS_WAITING_REFER_RESPONSE = 2,
    CTS_WAITING_NOTIFY = 3,
    CTS_REMOTE_RINGING = 5,
    CTS_CONNECTING = 6,
};

enum : int {
    CTE_REFER_SUCCESS = 0,    // a 2xx answers the REFER of a kind-0 session
    CTE_REFER_FAILED = 1,     // a 4xx or another final error answers the REFER
    CTE_REMOTE_RINGING = 2,   // a provisional answer to a session call's INVITE
    CTE_REMOTE_BUSY = 3,      // an error answer to a session call's INVITE
    CTE_REMOTE_ANSWER = 4,    // a 200 to a session call's INVITE
    CTE_FIRST_CALL_END = 5,   // BYE on the first call, or the line hung up while held
    CTE_SECOND_CALL_END = 6,  // BYE on the second call
    CTE_NOTIFY_SUCCESS = 7,   // NOTIFY "refer" in the session's dialog, sipfrag status 200
    CTE_NOTIFY_FAILED = 8,    // the same with a sipfrag status of 400 to 499
};

// Release of a session after it settled (ms), and after a busy target that had rung.
inline constexpr int CT_SESSION_RELEASE_MS = 2000;

extern const state_handle ct_session_state_handle;

// Clears the record and makes l its owner. 0.
int ct_session_init(CtSession* ct, line* l);
// A new session owned by l, not yet in its list; null when memory is exhausted.
CtSession* ct_session_create(line* l);
// Ends what the session still holds (each call is first taken out of every place of its line,
// its media closed) and frees the record; a pending release timer of it is cancelled. 0; -1 for
// null.
int ct_session_destroy(CtSession* ct);
// A session of that kind, calls and start state in l's session list (kind 0 appended, kind 1
// at its head); null when none can be made.
CtSession* ct_session_start(line* l, int kind, PhoneCall* first, PhoneCall* second, int state);

// The line of a session: its owner, else the owner of one of its calls; null when none.
line* ct_session_line(const CtSession* ct);

// Posts an event to the session's machine; the engine's result (-1: not taken).
int ct_session_post(CtSession* ct, int event);

// The release timer (argument: the session): BYE for each call still held, then the session
// leaves its line's list and is destroyed. 0 (one-shot).
int ct_session_release_timer(void* ct);
void ct_session_arm_release(CtSession* ct, int ms);

// Takes the session out of its line's list and destroys it. 0, -1 when it is in no list.
int ct_session_delete(CtSession* ct);

// Compare callbacks for searches over sessions: 0 on a match, 1 otherwise.
int ct_session_cmp_trans(const CtSession* ct, const void* transaction);
int ct_session_cmp_dialog_uac(const CtSession* ct, osip_message_t* msg);
int ct_session_cmp_dialog_uas(const CtSession* ct, osip_message_t* msg);
int ct_session_cmp_call(const CtSession* ct, const PhoneCall* call);
int ct_session_cmp_common(const CtSession* a, const CtSession* b);

// The transfer sessions of the line end with it: each is destroyed with the calls it holds.
void line_destroy_ct_sessions(line* l);
