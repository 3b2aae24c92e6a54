// Media scrambling attributes for each signalling setting, and the kept in-call credentials.
#include <gtest/gtest.h>

#include <string>

#include "vub/core/qdcli.h"
#include "vub/core/settings.h"
#include "vub/phone/mediacrypt.h"
#include "vub/phone/phonecall.h"
#include "vub/phone/qdcall.h"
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

// A media client that records the session attributes it is asked to set and the channel
// operations that reach it.
struct RecordingClient : qdcli {
    void release() override {}
    int set_session_attr(int session, const char* name, const char* value) override {
        seen += std::to_string(session) + ":" + name + "=" + value + ";";
        return 0;
    }
    int close_channel(int session, uint32_t channel) override {
        seen += "close " + std::to_string(session) + "/" + std::to_string(channel) + ";";
        return 7;
    }
    std::string seen;
};

TEST(VubphoneMediaCrypt, EachSettingSendsItsSchemeForTheCallsSession) {
    settings_reset_defaults();
    RecordingClient client;
    line l;
    l.client = &client;
    PhoneCall call;
    call.owner = &l;
    call.media_session = 3;
    call.vos_key = 53;
    const auto all = [&] {
        client.seen.clear();
        fast_crypt_set_session_attr(l, call);
        vos_crypt_set_session_attr(l, call);
        n2c_crypt_set_session_attr(l, call);
        ecm_crypt_set_session_attr(l, call);
        xor_crypt_set_session_attr(l, call);
        return client.seen;
    };
    EXPECT_EQ(all(), "");
    gi_vos_crypt = gi_ecm_crypt = 1;
    EXPECT_EQ(all(), "3:callReferenceValue=53;3:crypt=VOS2000;3:crypt=ECM;");
    gi_vos_crypt = gi_ecm_crypt = 0;
    gi_fast_crypt = gi_n2c_crypt = gi_xor_crypt = 1;
    call.remote_sdp = sdp("k=X-ACrypt:secret\r\n");
    EXPECT_EQ(all(), "3:crypt=X-ACrypt;3:crypt=N2C;3:crypt=XOR;");
    sdp_message_free(call.remote_sdp);
    call.remote_sdp = nullptr;
    // A line without media client: nothing is sent.
    l.client = nullptr;
    client.seen.clear();
    EXPECT_EQ(n2c_crypt_set_session_attr(l, call), -1);
    EXPECT_EQ(client.seen, "");
    settings_reset_defaults();
}

TEST(VubphoneMediaCrypt, CallsKeptCredentialsFollowTheAuthMode) {
    settings_reset_defaults();
    PhoneCall call;
    osip_authorization_init(&call.proxy_authorization);
    osip_authorization_set_auth_type(call.proxy_authorization, osip_strdup("Digest"));
    osip_authorization_init(&call.authorization);
    osip_authorization_set_auth_type(call.authorization, osip_strdup("Digest"));
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    phone_copy_auth(&call, m);  // auth-mode defaults to 1: the Proxy-Authorization only
    EXPECT_EQ(osip_list_size(&m->proxy_authorizations), 1);
    EXPECT_EQ(osip_list_size(&m->authorizations), 0);
    gi_auth_mode = 0;
    phone_copy_auth(&call, m);
    EXPECT_EQ(osip_list_size(&m->proxy_authorizations), 1);
    phone_copy_auth(nullptr, m);
    osip_message_free(m);
    osip_authorization_free(call.proxy_authorization);
    osip_authorization_free(call.authorization);
    settings_reset_defaults();
}

TEST(VubphoneQdCall, WrappersNeedAClient) {
    RecordingClient client;
    EXPECT_EQ(qdcli_call_close_channel(&client, 2, 9), 7);
    EXPECT_EQ(client.seen, "close 2/9;");
    qdproto::channel_info info{};
    EXPECT_EQ(qdcli_call_create_session(nullptr, nullptr), -1);
    EXPECT_EQ(qdcli_call_close_session(nullptr, 0), -1);
    EXPECT_EQ(qdcli_call_open_channel(nullptr, 0, info, nullptr), -1);
    EXPECT_EQ(qdcli_call_close_channel(nullptr, 0, 0), -1);
    EXPECT_EQ(qdcli_call_set_channel_info(nullptr, 0, 0, info), -1);
    EXPECT_EQ(qdcli_call_set_channel_enable(nullptr, 0, 0, 1), -1);
    EXPECT_EQ(qdcli_call_send_event(nullptr, qdcli_event{}), -1);
}

}  // namespace
