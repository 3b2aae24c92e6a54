// Host names of the phone's own configuration as dotted IPv4 addresses: the registrar, proxy and
// outbound proxy with "non-domain", the trunk gateways, and the REGISTER To/From host with
// "reg-mode" 1.
#pragma once

#include <string>

struct resolver;

// An address (as inet_aton reads it) is taken as it is written; else the resolver's cached answer, else a blocking look-up
// of at most 10 s (without a resolver, the system's look-up). Empty when the name is not found.
std::string dotted_address(resolver* res, const std::string& host);

// "host[:port]" (white space around it taken off, at most 43 characters read) as the dotted
// address, with ":port" when the text had a port part; at most 31 characters. Empty when the
// host cannot be found.
std::string resolve_domain(resolver* res, const std::string& text);
