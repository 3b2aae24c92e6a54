// The To of a call that this side places or asks the far end to place: a dialled text or a
// transfer target read as an address, and a bare number put at a host.
#pragma once

#include <osipparser2/osip_parser.h>

#include <string>

// text as a To address. When it does not parse, "add \"sip:\"" is logged, mend (when given) may
// change text in place, and "sip:" followed by text is tried ("contact error!" when that fails
// as well). Null when neither parses and when the address has no host.
osip_to_t* dial_to_parse(std::string& text, void (*mend)(std::string& text) = nullptr);

// to names a bare number (its URI has no user part; the number stands as its host): the URI
// becomes "sip:<number>@<host>", or stays as it was when that text does not parse. With
// keep_headers the URI's headers (a Replaces) go over to the new URI. Returns the text.
std::string dial_to_number_at(osip_to_t* to, const std::string& host, bool keep_headers);
