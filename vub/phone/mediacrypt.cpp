#include "vub/phone/mediacrypt.h"

#include <string>

#include "vub/core/qdcli.h"
#include "vub/core/settings.h"
#include "vub/phone/phonecall.h"

std::vector<std::pair<std::string, std::string>> media_crypt_attributes(
    const CryptSettings& settings, sdp_message_t* remote_sdp, int vos_key) {
    std::vector<std::pair<std::string, std::string>> out;
    if (settings.fast && remote_sdp) {
        const char* type = sdp_message_k_keytype_get(remote_sdp, 0);
        if (type) out.emplace_back("crypt", std::string(type) == "X-ACrypt" ? "X-ACrypt" : "");
    }
    if (settings.vos) {
        out.emplace_back("callReferenceValue", std::to_string(vos_key));
        out.emplace_back("crypt", "VOS2000");
    }
    if (settings.n2c) out.emplace_back("crypt", "N2C");
    if (settings.ecm) out.emplace_back("crypt", "ECM");
    if (settings.xor_) out.emplace_back("crypt", "XOR");
    return out;
}

int media_crypt_set_session_attrs(qdcli* client, int session, const CryptSettings& settings,
                                  sdp_message_t* remote_sdp, int vos_key) {
    if (!client) return -1;
    for (const auto& [name, value] : media_crypt_attributes(settings, remote_sdp, vos_key))
        qdcli_call_set_session_attr(client, session, name.c_str(), value.c_str());
    return 0;
}

void phone_copy_auth(int auth_mode, const osip_authorization_t* proxy_auth,
                     const osip_authorization_t* auth, osip_message_t* message) {
    if (!auth_mode || !message) return;
    osip_authorization_t* copy = nullptr;
    if (proxy_auth) {
        if (osip_authorization_clone(proxy_auth, &copy) == 0)
            osip_list_add(&message->proxy_authorizations, copy, -1);
    } else if (auth) {
        if (osip_authorization_clone(auth, &copy) == 0)
            osip_list_add(&message->authorizations, copy, -1);
    }
}

namespace {

int set_one(line& l, const PhoneCall& call, int setting, CryptSettings settings) {
    if (setting == 0) return 0;
    return media_crypt_set_session_attrs(l.client, call.media_session, settings, call.remote_sdp,
                                         call.vos_key);
}

}  // namespace

int fast_crypt_set_session_attr(line& l, const PhoneCall& call) {
    return set_one(l, call, gi_fast_crypt, CryptSettings{.fast = 1});
}

int vos_crypt_set_session_attr(line& l, const PhoneCall& call) {
    return set_one(l, call, gi_vos_crypt, CryptSettings{.vos = 1});
}

int n2c_crypt_set_session_attr(line& l, const PhoneCall& call) {
    return set_one(l, call, gi_n2c_crypt, CryptSettings{.n2c = 1});
}

int ecm_crypt_set_session_attr(line& l, const PhoneCall& call) {
    return set_one(l, call, gi_ecm_crypt, CryptSettings{.ecm = 1});
}

int xor_crypt_set_session_attr(line& l, const PhoneCall& call) {
    return set_one(l, call, gi_xor_crypt, CryptSettings{.xor_ = 1});
}

void phone_copy_auth(const PhoneCall* call, osip_message_t* message) {
    if (call == nullptr) return;
    phone_copy_auth(gi_auth_mode, call->proxy_authorization, call->authorization, message);
}
