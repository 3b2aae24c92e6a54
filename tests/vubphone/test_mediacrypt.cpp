// Media scrambling attributes for each signalling setting, and the kept in-call credentials.
#include <gtest/gtest.h>

#include <string>

#include "vub/phone/mediacrypt.h"
#include "vub/sipstack/message.h"

namespace {

sdp_message_t* sdp(const char* k_line) {
    std::string text =
        "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
        "m=audio 4000 RTP/AVP 0\r\n" +
        std::string(k_line);
    sdp_message_t* s = nullptr;
    sdp_message_init(&s);
    EXPECT_EQ(sdp_message_parse(s, text.c_str()), 0) << text;
    return s;
}

std::string show(const std::vector<std::pair<std::string, std::string>>& attrs) {
    std::string out;
    for (const auto& [n, v] : attrs) out += n + "=" + v + ";";
    return out;
}

TEST(VubphoneMediaCrypt, Attributes) {
    sdp_message_t* acrypt = sdp("k=X-ACrypt:secret\r\n");
    sdp_message_t* other = sdp("k=prompt\r\n");
    sdp_message_t* none = sdp("");
    const struct {
        const char* what;
        CryptSettings settings;
        sdp_message_t* remote;
        const char* attrs;
    } cases[] = {
        {"fast, X-ACrypt", {.fast = 1}, acrypt, "crypt=X-ACrypt;"},
        {"fast, other key", {.fast = 1}, other, "crypt=;"},
        {"fast, no key", {.fast = 1}, none, ""},
        {"fast, no sdp", {.fast = 1}, nullptr, ""},
        {"vos", {.vos = 1}, nullptr, "callReferenceValue=53;crypt=VOS2000;"},
        {"n2c and ecm", {.n2c = 1, .ecm = 1}, nullptr, "crypt=N2C;crypt=ECM;"},
        {"xor", {.xor_ = 1}, nullptr, "crypt=XOR;"},
        {"none", {}, acrypt, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(media_crypt_attributes(c.settings, c.remote, 53)), c.attrs) << c.what;
    EXPECT_EQ(media_crypt_set_session_attrs(nullptr, 0, {.n2c = 1}, nullptr, 0), -1);
    sdp_message_free(acrypt);
    sdp_message_free(other);
    sdp_message_free(none);
}

TEST(VubphoneMediaCrypt, KeptCredentialsCopied) {
    osip_authorization_t *proxy = nullptr, *www = nullptr;
    osip_authorization_init(&proxy);
    osip_authorization_set_auth_type(proxy, osip_strdup("Digest"));
    osip_authorization_set_realm(proxy, osip_strdup("\"p\""));
    osip_authorization_init(&www);
    osip_authorization_set_auth_type(www, osip_strdup("Digest"));
    osip_authorization_set_realm(www, osip_strdup("\"w\""));
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    phone_copy_auth(1, proxy, www, m);
    EXPECT_EQ(osip_list_size(&m->proxy_authorizations), 1);
    EXPECT_EQ(osip_list_size(&m->authorizations), 0);
    phone_copy_auth(1, nullptr, www, m);
    EXPECT_EQ(osip_list_size(&m->authorizations), 1);
    phone_copy_auth(0, proxy, www, m);
    EXPECT_EQ(osip_list_size(&m->proxy_authorizations), 1);
    osip_message_free(m);
    osip_authorization_free(proxy);
    osip_authorization_free(www);
}

}  // namespace
