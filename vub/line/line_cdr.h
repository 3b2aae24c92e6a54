// How line handlers name the line and the far party of its call, and the words that report a
// call: the call detail record in the line's UI style and the account-use word of the
// multi-account modes.
#pragma once

#include <string>

#include "vub/core/line_if.h"
#include "vub/phone/phonecall.h"

// With mul-svr the number of the line's account minus 1; else with mul-num the index of the
// current call's number plus 1; otherwise (or when the account, call or number is missing) -1.
int get_line_id(const line* l);

// The user part of the call's remote party URI; "" without a call, dialog or user part.
std::string call_get_user_name(const PhoneCall* call);
// The remote party's display name without its quotes (at most 255 characters); "" without one.
std::string call_get_display_name(const PhoneCall* call);
// With a current call that has a dialog: the caller identity number the INVITE gave (the
// asserted one first), else the remote user part. Without such a call: the dialled number.
std::string line_get_user_name(const line* l);
// With a current call that has a dialog: the identity display name, else the remote party's
// display name; "" otherwise.
std::string line_get_display_name(const line* l);

// The classic call detail record in the shared scratch buffer: "CDR %s #%d%s \"%s\" %ld %ld"
// when get_line_id gives one, else "CDR %s %s \"%s\" %ld %ld". The text, or "" when the buffer
// cannot be had.
const char* build_cdr_1(const line* l, const char* direction, const char* number, const char* name,
                        long start, long duration);
// The call detail record of a call in the line's UI style, sent at once: classic build_cdr_1
// with "I" or "O", the new UI's CCP/1.0 INFO record with "IN" or "OUT", nothing for the old UI.
void line_report_cdr(line* l, bool incoming, const std::string& number, const std::string& name,
                     long start, long duration);
// Whether the far end placed the call (its dialog is on the callee side).
bool call_is_incoming(const PhoneCall* call);

// What the call detail record of a call that ends says.
struct call_detail {
    std::string number, name;
    bool incoming = false;
    long start = 0, duration = 0;
};
// Ends the call's clock (when there is a call) and takes what its record says: the far party as
// the line names it, the direction, the start and the length (0 and 0 without a call).
call_detail line_finish_call(line* l, PhoneCall* call);
// The far end ended the call: busy tone, "CALL END" and its record (classic UI); "REASON CALLEND"
// and a hang-up (old UI); the record alone (new UI).
void line_far_end_words(line* l, const call_detail& d);
// This side hung up: the idle screen, the waiting calls and the record (classic UI); the record
// and the waiting calls (new UI); nothing (old UI).
void line_hang_up_words(line* l, const call_detail& d);

// Multi-account modes only: "LINE%d %s %s" (with the console phone "LINE%d %s %s,%s" and the
// Call-ID) for the current call's account (mul-svr) or number (mul-num). 0.
int report_used_alias_state(line* l, const char* word, const std::string& user);

// The text of the line's last failure answer: "VACANT NUMBER" (404), "NO ANSWER" (408),
// "PARTIAL DIAL" (484), else "LINE BUSY".
const char* busy_display(const line* l);
