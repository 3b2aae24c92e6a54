// What the handlers that move calls between a line's current call, its call list and its
// call-transfer sessions share: the call operations they start (one table, so that every
// handler reaches the phone the same way), the list roles of calls, and the steps that several
// of them take (hold the current call, take a parked call back, report the call taken back,
// clean a dialled number, the transfer REFERs).
#pragma once

#include <string>

#include "vub/core/line_if.h"
#include "vub/phone/phonecall.h"

// List roles of a call (PhoneCall::is_pending).
enum : int {
    CALL_ROLE_NONE = 0,
    CALL_ROLE_WAITING = 1,  // an incoming call waiting to be answered
    CALL_ROLE_HELD = 2,     // held by this side
    CALL_ROLE_CONF = 4,     // in the line's local three-party conference
};

// The call operations of the multi-call handlers. Each gives 0 on success, -1 when nothing
// could be sent (also while no phone runs). The defaults go through the line's phone.
struct LineCallOps {
    // re-INVITE of the line's current call (0 hold, 1 retrieve, 2 conference).
    int (*reinvite)(line* l, int kind);
    int (*refer)(line* l, PhoneCall* call, std::string& target, const char* replaces,
                 const char* request_target);
    int (*connect)(line* l);  // answers the line's current call
    int (*unanswer)(line* l, int status);
    int (*invite)(line* l, std::string& number);  // 0 or more sent, -2 no account, -1 failure
    int (*bye)(line* l, PhoneCall* call);         // on success the call is gone
    int (*cancel)(line* l, PhoneCall* call);      // on success the call is gone
    int (*flashhook)(line* l);
    // NOTIFY "refer" / "terminated" with the sipfrag body on the call.
    int (*notify)(line* l, PhoneCall* call, const char* sipfrag);
    int (*init_media)(line* l, PhoneCall* call, int use_local_sdp, int no_enable);
    int (*enable_media)(line* l, PhoneCall* call);
    int (*enable_media_conf)(line* l, PhoneCall* call);
    int (*close_media)(line* l, PhoneCall* call);
};
extern LineCallOps g_line_call_ops;
// The table that g_line_call_ops starts with.
LineCallOps line_default_call_ops();

// A re-INVITE of the line's current call, refused here while the call's last re-INVITE is not
// answered yet: two offers must never cross in one dialog.
int line_reinvite(line* l, int kind);

// The head of the call list, taken off it; null when the list is empty.
PhoneCall* line_take_first_call(line* l);
// While the line holds, a BYE of a held call's far end closes the call's media and leaves it
// in the list; a refresh of the line is also posted when another call starts to wait. The
// held call whose far end hung up, taken off the list; null when there is none (a waiting
// call is never one).
PhoneCall* line_take_ended_held_call(line* l);
void line_put_first(line* l, PhoneCall* call);
void line_put_last(line* l, PhoneCall* call);
PhoneCall* line_first_call(const line* l);

// Holds the line's current call: hold re-INVITE, list role held, appended to the call list,
// no current call. -1 (nothing changed) when the re-INVITE cannot be sent.
int line_hold_current(line* l);

// The line's call talking for duration seconds: classic "ss" and "callstate %s,%s,%ld", new UI
// its state text, then the pending-call display and the account-use word "USED".
void line_report_call_state(line* l, long duration);
// After a call was taken back: line_report_call_state with the time since the current call
// began.
void line_report_taken_back(line* l);

// The line's UI input text without the blanks that trail it.
std::string line_input_number(const line* l);
// The dialled-number rule of transfer targets: unless pkey, mul-svr or mul-num is set, a
// number longer than one character is cut at its last "#".
std::string line_clean_number(const std::string& number);

// "%s;to-tag=%s;from-tag=%s" of the call's dialog (Call-ID, remote tag, local tag); "" without
// a dialog. It is given to phone_refer as it is: the Refer-To URI escapes its Replaces header
// when it is printed, and a text escaped here as well would reach the far end escaped twice.
std::string line_replaces_text(const PhoneCall* call);

// The blind transfer: the first parked call is referred to the line's number and followed by a
// call-transfer session; a refused REFER puts it back first in the list. Then "idle" and the
// pending-call display (classic), the pending-call display (new UI); the transfer flag and the
// caller identity text are cleared. 0.
int line_blind_refer(line* l);
// How an attended transfer was asked for. The transfer key (and mode 4's resume of the call)
// refers the parked call to the line's number and says "idle" to the classic UI only. Hanging
// up the consultation call refers it to the transfer number when one was typed (else to the
// number) and says "idle" in every UI style.
enum class AttendedReferBy { key, hang_up };
// The attended transfer: the first parked call is referred with the current call as Replaces;
// a session holds both calls, the line keeps neither (when no session can be made, both calls
// end). The transfer flag is cleared. -1 when no call is parked.
int line_attended_refer(line* l, AttendedReferBy by);
// The transfer target is known: "ss" and "display HANGUP FOR BLNDXFR" (classic), the state text
// "message: HANGUP FOR BLIND TRANSFER" (new UI); the line waits 2 seconds for the hang-up that
// makes the transfer blind.
void line_wait_for_transfer_hang_up(line* l);

// Timers of the multi-call handlers (argument: the line; one-shot): the second step of the
// mode-3 transfer key (posts LUE_TRANSFER_EX) and the hold that finishes the dispatch choice
// "keep and hold".
int line_transfer_ex_timer(void* l);
int dispatching_holding(void* l);

// Shows a new-UI state text (cut to what the state text holds).
void line_set_state_text(line* l, const std::string& text);
