// URI object, parameter lists and percent-escaping of the SIP stack.
//
// The functions declared by <osipparser2/osip_uri.h> are defined by this module under the
// message library's names, so that the library's own header parsers and printers (From, To,
// Contact, Route ...) reach them.
#pragma once

#include <osipparser2/osip_uri.h>

extern "C" {
// Process-wide: 1 once '#' counts as alphanumeric (printed as it stands, not as %23).
extern int osip_pound_as_alphanum;
void set_osip_pound_as_alphanum(int on);
int osip_is_alphanum(int c);
}

namespace sipstack {
// Characters that stay unescaped besides letters and digits.
inline constexpr const char* userinfo_def = "-_.!~*'()&=+$,;?/";
inline constexpr const char* password_def = "-_.!~*'()&=+$,";
inline constexpr const char* uri_param_def = "-_.!~*'()[]/:&+$";
inline constexpr const char* header_param_def = "-_.!~*'()[]/?:+$";
}  // namespace sipstack
