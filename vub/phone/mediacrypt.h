// The media scrambling attributes that match the signalling scrambling settings, and the
// credentials a call kept, put again into its next in-call request.
#pragma once

#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#include <string>
#include <utility>
#include <vector>

class qdcli;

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
