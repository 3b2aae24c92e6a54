// A BYE or REFER of a call repeated with credentials after a 401 or 407 answer: the request made
// again from the challenged one, with the credential for the answer's first challenge (a proxy
// challenge before a server one). The caller sends what is made on a new non-INVITE client
// transaction (the BYE's is the account's bye_trans).
#pragma once

#include <osipparser2/osip_parser.h>

#include "vub/phone/callmsg.h"

// The number a challenged request speaks for: the account's number whose dial digits are the
// user of the message's From, or with cid-fw-mode the account's first number; null when none.
RegContact* call_contact_from_msg(const osip_message_t* msg, const RegAccount& account);

// The BYE again: Request-URI, To, From and Call-ID of orig, its CSeq number plus one; the
// account's running BYE transaction is forgotten. 0 with *out null (nothing to send) when no
// number of the account speaks for challenge; -1 when it cannot be made.
int build_bye_msg_with_auth(osip_message_t** out, const CallPhone& phone,
                            const osip_message_t* orig, osip_message_t* response,
                            const osip_message_t* challenge, RegAccount& account);
// The REFER again in the call's dialog for number contact: Request-URI, To, From and Call-ID of
// orig, the dialog's next CSeq, its Refer-to and Referred-by, Supported "replaces"; no Routes.
int build_refer_msg_with_auth(osip_message_t** out, const CallPhone& phone,
                              const osip_message_t* orig, osip_message_t* response,
                              RegContact& contact, PhoneCall* call);
