// Transfers of a call: the REFER this side sends (blind, or attended with a Replaces value
// naming the consultation dialog), the INVITE with Replaces it places for a REFER the far end
// sent, the exact matching of a Replaces value against a call's dialog, and the events of the
// call-transfer sessions (vub/line/line_ctsession.h) that the SIP answers give (phone_refer and
// phone_transfer_invite are declared with the other call operations, vub/phone/callops.h).
#pragma once

#include <osipparser2/osip_parser.h>

#include <string>

#include "vub/phone/callout.h"
#include "vub/phone/phone.h"

// A Replaces value ("call-id;to-tag=X;from-tag=Y", RFC 3891) split up; ok is false when the
// Call-ID or either tag is missing.
struct ReplacesValue {
    std::string call_id, to_tag, from_tag;
    bool early_only = false;
    bool ok = false;
};
ReplacesValue replaces_parse(const char* value);
// 0 when value names the call's dialog: the same Call-ID, its to-tag this side's tag and its
// from-tag the far end's (each compared whole); non-zero otherwise or without a dialog.
int replaces_match(const PhoneCall* call, const char* value);
// The call of the group that value names: each line's current call, then its other calls.
PhoneCall* phone_search_call_by_replaces(const PhoneGroup& group, const char* value);

// The Replaces value that names call's dialog from the far end's side (RFC 3891: to-tag the
// far end's tag, from-tag this side's), for the Refer-To of an attended transfer; empty
// without a dialog.
std::string replaces_value_of(const PhoneCall& call);

// What a REFER's final answer means for the sessions: CTE_REFER_SUCCESS for a 2xx to the
// REFER of a kind-0 session whose first call's dialog it answers, CTE_REFER_FAILED for a 4xx,
// 5xx or 6xx. Returns true when a session took it.
bool ct_refer_answered(PhoneAccounts& accounts, osip_message_t* response);
// The same, and without a session LNE_SUCCESS (a 2xx to the conference REFER of the line's
// current call in mode 2) or LNE_FAIL (4xx, 5xx, 6xx) to the call's line.
void refer_answer_received(PhoneAccounts& accounts, osip_message_t* response);
// A NOTIFY of event "refer" in a session's first call: its sipfrag status 200 posts
// CTE_NOTIFY_SUCCESS, 400-499 CTE_NOTIFY_FAILED, anything else nothing.
void ct_notify_received(PhoneAccounts& accounts, osip_message_t* notify);
// The status code of a message/sipfrag body ("SIP/2.0 200 OK"); -1 when it has none.
int sipfrag_status(const char* body, size_t length);
