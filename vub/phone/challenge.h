// A request sent again after a 401 or 407: the credential for the challenge of the answer.
#pragma once

#include <osipparser2/osip_parser.h>

#include "vub/phone/digest.h"

// Adds to msg the credential for the first challenge of response: its first Proxy-Authenticate,
// else its first WWW-Authenticate (with neither nothing is added), the digest URI made from the
// To of msg. When kept_proxy (or kept_www) is given, a copy of the credential replaces the one
// kept there. 0, or -1 ("add proxy auth error!" or "add www auth error!") when the credential
// cannot be made.
int add_challenge_answer(osip_message_t* msg, osip_message_t* response, const DigestIdentity& who,
                         osip_authorization_t** kept_proxy = nullptr,
                         osip_authorization_t** kept_www = nullptr);
