// The requests of a call: the first INVITE, the re-INVITE in the dialog (two forms), the ACK to a
// 2xx, CANCEL of a pending INVITE, BYE, REFER, the NOTIFY of a transfer's progress and INFO. Each
// builder makes one new message into *out (owned by the caller) and gives 0, or -1 with nothing
// made. The caller adds bodies (SDP, INFO texts), credentials and sends.
#pragma once

#include <osipparser2/osip_parser.h>

#include <string>

#include "vub/phone/phone.h"
#include "vub/phone/phonecall.h"
#include "vub/phone/registration.h"

// What the call builders take from the phone.
struct CallPhone {
    const RegPhone* reg = nullptr;            // public_addr, user_agent, max_forwards
    std::string domain;                       // the phone's home domain (REFER to a target)
    const PhoneAccounts* accounts = nullptr;  // groups, their lines and accounts
};

// The group holding the line; null when none does.
PhoneGroup* call_group_of_line(const PhoneAccounts& accounts, const line& l);
// The account a line's requests use: the line's own, else the group's first registered one (with
// p2p 2 the group's first); with first_fallback and p2p on, the group's first in the end.
RegAccount* call_account_of_line(const PhoneAccounts& accounts, const line& l, bool first_fallback);

// INVITE to `to` (only its URI's scheme, user, password, host and port are kept; a "Replaces"
// URI header becomes a header). call_id and from are null for a new call, or those of a
// challenged INVITE to reuse. anonymous withholds the caller. No body. Takes the number the UI
// chose for this one call (gs_dial_digits).
int build_invite_msg(osip_message_t** out, const CallPhone& phone, line& l, const osip_to_t* to,
                     const osip_call_id_t* call_id, const osip_from_t* from, int anonymous);
// re-INVITE in the dialog of the line's current call, with the line's calling number as
// Remote-Party-ID; the second form for a given call and without it. No body.
int build_reinvite_msg(osip_message_t** out, const CallPhone& phone, line& l, RegAccount* account);
int build_reinvite_msg2(osip_message_t** out, const CallPhone& phone, PhoneCall* call,
                        RegAccount* account);
// ACK of a 2xx to the call's INVITE; uses up the call's ack_cseq.
int build_ack_msg(osip_message_t** out, const CallPhone& phone, PhoneCall* call);
// CANCEL of the call's INVITE: its Request-URI, To, From, Call-ID, CSeq number, first Via and
// Routes.
int build_cancel_msg(osip_message_t** out, const CallPhone& phone, const PhoneCall* call);
int build_bye_msg(osip_message_t** out, const CallPhone& phone, PhoneCall* call);
// REFER in the call's dialog; target (may be null) is a host text that becomes the Request-URI.
int build_refer_msg(osip_message_t** out, const CallPhone& phone, PhoneCall* call,
                    const osip_to_t* refer_to, const char* target);
// NOTIFY in the call's dialog; body (may be null) a message/sipfrag text.
int build_notify_msg(osip_message_t** out, const CallPhone& phone, PhoneCall* call,
                     const char* event, const char* subscription_state, const char* body);
// INFO in the dialog of the line's current call; content_type null: "application/dtmf-relay".
// Body and Content-Length are the caller's.
int build_info_msg(osip_message_t** out, const CallPhone& phone, line& l, const char* content_type);
