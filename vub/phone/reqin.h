// Answers to the requests the phone receives on server transactions: building an answer from
// the phone's response builder and queueing it on the request's transaction, and the group a
// request's number belongs to.
#pragma once

#include <string>

#include "vub/phone/phone.h"
#include "vub/sipstack/osip.h"

// Line control's numbers the handlers post and test (vub/line/line_events.h, whose event names
// the registration code declares too).
enum { REQIN_LNE_REFRESH = 23, REQIN_LNE_CALL_END = 27, REQIN_LS_HOLDING = 12 };

// The answer status to request: build_response_msg (with the outbound-proxy Route of the account
// whose number the request is for), then a new random To tag when to_tag is set and the
// request's To has none. Null (fail_log in the debug log) when it cannot be built.
osip_message_t* reqin_build(const PhoneAccounts& accounts, const osip_message_t* request,
                            int status, bool to_tag, const std::string& user_agent,
                            const char* fail_log);
// Queues answer on tr (taking it); false, with "something wrong!" logged and the answer freed,
// when its event cannot be made.
bool reqin_queue(osip_transaction_t* tr, osip_message_t* answer);
// reqin_build and reqin_queue in one; false when nothing was queued.
bool reqin_reply(const PhoneAccounts& accounts, osip_transaction_t* tr,
                 const osip_message_t* request, int status, bool to_tag,
                 const std::string& user_agent, const char* fail_log);
// The user of the request's Request-URI; empty when there is none.
std::string reqin_uri_user(const osip_message_t* request);
// The value of the first header of that name (no case), or null.
const char* reqin_header(const osip_message_t* msg, const char* name);
// The first group holding an account with a number of these dial digits, with that account in
// *account (when account is given); null when none.
PhoneGroup* reqin_group_by_alias(const PhoneAccounts& accounts, const std::string& user,
                                 RegAccount** account = nullptr);
// The group's account with a number of these dial digits; null when none.
RegAccount* reqin_alias_by_dial_digits(const PhoneGroup& group, const std::string& user);
