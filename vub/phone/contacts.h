// Numbers of an account found by dial digits or gateway prefix, and trunk-gateway entries:
// peers (an address, or a network prefix such as 192.168.1.) accepted without registration.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vub/phone/phone.h"
#include "vub/phone/registration.h"

// The contact with exactly these dial digits, else the first whose gateway prefix begins number
// while the account can take a call (contact_gw_prefix_cmp), else the account's first contact;
// null for an account without contacts. group is the account's group.
RegContact* get_contact_by_dial_digits(const PhoneGroup& group, const RegAccount& account,
                                       const std::string& digits, int user_type);
// The contact has a gateway prefix and number begins with it.
bool contact_gw_prefix_match(const RegContact& contact, const std::string& number);

// The account can take a call: a line of its group is idle (enabled, and idle or idle with a call
// held, or dialling when user_type is 2), or the account has call waiting.
bool contact_idle(const PhoneGroup& group, const RegAccount& account, int user_type);
// A gateway-prefix match that also wants the account able to take the call.
bool contact_gw_prefix_cmp(const PhoneGroup& group, const RegAccount& account,
                           const RegContact& contact, const std::string& number, int user_type);

// A network pattern of three dots whose last group is empty or begins with 'x' / 'X' is cut
// after its last dot (10.0.0.x -> 10.0.0.); true then, false (text unchanged) otherwise.
bool trunk_gw_wildcard(std::string& text);
// An entry matches every key that begins with it.
bool trunk_gw_match(const std::string& entry, const std::string& key);
// Entries of a comma-separated list (at most 255 characters read): items trimmed, empty ones
// skipped, patterns cut, other items resolved with resolve (host[:port] to dotted[:port]); an
// item that resolves to nothing ends the list.
std::vector<std::string> parse_trunk_gws(
    const std::string& list, const std::function<std::string(const std::string&)>& resolve);
