// What every request the agent originates shares: the start line, the one Via with a fresh
// branch, Max-Forwards and User-Agent from the phone, the MAC header of fast scrambling, and the
// outbound-proxy Route of an account (put first).
#pragma once

#include <osipparser2/osip_parser.h>

#include <string>

#include "vub/phone/phone.h"
#include "vub/phone/registration.h"

// A new request of method: version "SIP/2.0", status 0. Null when no message can be made.
osip_message_t* request_new(const char* method);
// The local IP of Call-IDs: the phone's address text up to its first ':'.
std::string request_local_ip(const RegPhone& phone);
// A new Call-ID text: a fresh number, "@", the local IP.
std::string request_new_call_id(const RegPhone& phone);
// "SIP/2.0/UDP <addr>;branch=z9hG4bK<n>", with ";rport" before the branch when rport is set (INVITE
// and ACK), n a fresh number.
void request_set_via(osip_message_t* msg, const RegPhone& phone, bool rport);
// Max-Forwards from the phone; User-Agent the phone's text or "KOR SIP".
void request_set_identity(osip_message_t* msg, const RegPhone& phone);
// With fast scrambling on: "MAC" with the store's "MAC0%-" value (empty when absent), read
// each time.
void request_set_mac(osip_message_t* msg);
// The loose Route "<sip:%s;lr>" of the account's outbound proxy, first among the Routes.
// 0 when one was added; -1 for no account or no outbound proxy.
int set_route_by_alias(osip_message_t* msg, const RegAccount* account);
// The same for the account of the message's From user: the first group with an account holding a
// number with those dial digits, the first such account. When that finds nothing and ref is
// given, the user of ref's Request-URI is tried. 0 when a Route was added, else -1.
int set_route(osip_message_t* msg, const PhoneAccounts& accounts, const osip_message_t* ref);
