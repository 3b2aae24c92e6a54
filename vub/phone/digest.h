// HTTP Digest credentials (RFC 2617: MD5 and MD5-sess, qop auth and auth-int) for requests
// challenged with 401 (WWW-Authenticate) or 407 (Proxy-Authenticate).
#pragma once

#include <osipparser2/osip_parser.h>

#include <string>
#include <string_view>

using HASHHEX = char[33];

// Who answers the challenge: the contact's login and password, and the account's server text
// (the digest URI of a REGISTER is "sip:" + server).
struct DigestIdentity {
    std::string login;
    std::string passwd;
    std::string server;
};

// The RFC's reference functions; texts may be null (counted as empty).
void CvtHex(const unsigned char bin[16], HASHHEX hex);
void DigestCalcHA1(const char* alg, const char* user, const char* realm, const char* password,
                   const char* nonce, const char* cnonce, HASHHEX sessionKey);
void DigestCalcResponse(const HASHHEX ha1, const char* nonce, const char* nonceCount,
                        const char* cnonce, const char* qop, const char* method,
                        const char* digestUri, const HASHHEX hEntity, HASHHEX response);

// The text inside the first pair of double quotes (to the end when unclosed); a text without a
// quote whole; null gives an empty text.
std::string unq(const char* text);

// The quality of protection chosen from a challenge's qop-options: "auth-int", "auth" or "".
std::string digest_select_qop(std::string_view qopOptions);

// Fresh client nonce: eight lower-case hexadecimal digits from the protocol-id generator.
std::string digest_cnonce();

// Builds the credential for request answering challenge. inCall false: digest URI
// "sip:<server>"; true: "sip:<To user>@<To host>". -1 when challenge is null.
int create_auth(const osip_www_authenticate_t* challenge, osip_message_t* request,
                const DigestIdentity& who, bool inCall, osip_authorization_t** credential);
// Same with a given cnonce (empty: a fresh one).
int create_auth_with_cnonce(const osip_www_authenticate_t* challenge, osip_message_t* request,
                            const DigestIdentity& who, bool inCall, const std::string& cnonce,
                            osip_authorization_t** credential);

// Computes the credential and puts it first in the request's Authorization (or
// Proxy-Authorization) list. When kept is given, a copy replaces *kept (the old one freed).
int add_www_auth(osip_message_t* request, const DigestIdentity& who, bool inCall,
                 const osip_www_authenticate_t* challenge, osip_authorization_t** kept);
int add_proxy_auth(osip_message_t* request, const DigestIdentity& who, bool inCall,
                   const osip_www_authenticate_t* challenge, osip_authorization_t** kept);
