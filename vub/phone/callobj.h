// The life of a call record and the compare callbacks with which lists of calls are searched.
#pragma once

#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#include "vub/phone/phonecall.h"

// Fills call for owner: every field at its start value, the telephone-event payload type from
// the setting.
void call_init(PhoneCall& call, line* owner);
// A new call of owner; null when memory runs out. Counts the call among the line's calls made
// and tells the line's UI "T_OB_DTMF 0" through the word sender (when one is set).
PhoneCall* call_create(line* owner);
// The sender of UI words to a line (line control's); null: no words are sent.
using call_ui_word_fn = int (*)(line* l, const char* text);
void call_set_ui_word_sender(call_ui_word_fn fn);
// Frees what the call owns (dialog, both SDPs, both credentials, the identity texts), clears the
// line's calling number and takes the call off its number's count. The record itself stays (a
// call held inside another object).
void call_release(PhoneCall& call);
// call_release, then the record (made by call_create). -1 for null, else 0. The call is not
// unlinked from any list.
int call_destroy(PhoneCall* call);

// Compare callbacks: 0 for a match, non-zero otherwise.
int call_simple_cmp(const PhoneCall* call, const PhoneCall* other);
int call_search_inv_trans_cmp(const PhoneCall* call, const void* tr);
int call_search_reinv_trans_cmp(const PhoneCall* call, const void* tr);
// The call's dialog matches the message with this side as UAS / as UAC; a call without a dialog
// never matches.
int call_dialog_uas_cmp(const PhoneCall* call, osip_message_t* msg);
int call_dialog_uac_cmp(const PhoneCall* call, osip_message_t* msg);
int call_contact_cmp(const PhoneCall* call, const RegContact* contact);
// Order of the calls list: 1, 0 or -1 as the Call-ID of a's dialog compares with b's; 0 when
// either is null. A call without a dialog has an empty Call-ID.
int call_cmp(const PhoneCall* a, const PhoneCall* b);

// 1 when the line takes T.38 and the SDP has an m= line of media "image" (any case); else 0.
int is_t38(const line& l, const sdp_message_t* sdp);
