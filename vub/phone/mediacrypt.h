// The media scrambling attributes that match the signalling scrambling settings, and the
// credentials a call kept, put again into its next in-call request.
#pragma once

#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#include <string>
#include <utility>
#include <vector>

class qdcli;
struct line;
struct PhoneCall;

struct CryptSettings {
    int fast = 0, vos = 0, n2c = 0, ecm = 0, xor_ = 0;
};

// Session attributes (name, value) in sending order: fast, VOS2000, N2C, ECM, XOR.
std::vector<std::pair<std::string, std::string>> media_crypt_attributes(
    const CryptSettings& settings, sdp_message_t* remote_sdp, int vos_key);

// Sends them for session on client; -1 without a client.
int media_crypt_set_session_attrs(qdcli* client, int session, const CryptSettings& settings,
                                  sdp_message_t* remote_sdp, int vos_key);

// With auth_mode: a clone of the kept Proxy-Authorization, else of the kept Authorization, into
// message. At most one header is added.
void phone_copy_auth(int auth_mode, const osip_authorization_t* proxy_auth,
                     const osip_authorization_t* auth, osip_message_t* message);

// The scheme of each signalling scrambling setting (gi_fast_crypt, gi_vos_crypt, gi_n2c_crypt,
// gi_ecm_crypt, gi_xor_crypt) for the call's media session on the line's media client: nothing
// while the setting is 0; -1 without a client. The media operations call all five, in this order.
int fast_crypt_set_session_attr(line& l, const PhoneCall& call);
int vos_crypt_set_session_attr(line& l, const PhoneCall& call);
int n2c_crypt_set_session_attr(line& l, const PhoneCall& call);
int ecm_crypt_set_session_attr(line& l, const PhoneCall& call);
int xor_crypt_set_session_attr(line& l, const PhoneCall& call);

// With gi_auth_mode: the call's kept Proxy-Authorization, else its Authorization, into the
// in-call request message.
void phone_copy_auth(const PhoneCall* call, osip_message_t* message);
