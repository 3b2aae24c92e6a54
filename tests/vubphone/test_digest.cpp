// Digest credentials: the reference arithmetic against RFC 2617's example and independently
// computed MD5-sess and auth-int values, and the credential put into a challenged request.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vub/phone/digest.h"
#include "vub/sipstack/message.h"

namespace {

struct Vector {
    const char* what;
    const char* alg;
    const char* qop;
    const char* entity;
    const char* ha1;
    const char* response;
};

// RFC 2617 section 3.5 (Mufasa) and its MD5-sess and no-qop variants. The MD5-sess HA1 hashes
// the raw 16 bytes of the first digest; the values were computed outside this code.
TEST(VubphoneDigest, ReferenceVectors) {
    const Vector vectors[] = {
        {"rfc 2617 3.5", "MD5", "auth", "", "939e7578ed9e3c518a452acee763bce9",
         "6629fae49393a05397450978507c4ef1"},
        {"md5-sess", "MD5-sess", "auth", "", "71f45625a6e5fcdd072ce44e8e101a01",
         "68c13aa36c0e5ab2e1e1e684dacc873b"},
        {"no qop", nullptr, "", "", "939e7578ed9e3c518a452acee763bce9",
         "670fd8c2df070c60b045671b8b24ff02"},
        {"auth-int", "md5", "auth-int", "205dc8801ee86156cbb8fb3feb7de588",
         "939e7578ed9e3c518a452acee763bce9", "b32d093410ec5d0c4034a97ca777ecb6"},
    };
    for (const auto& v : vectors) {
        HASHHEX ha1, response, entity;
        std::strcpy(entity, v.entity);
        DigestCalcHA1(v.alg, "Mufasa", "testrealm@host.com", "Circle Of Life",
                      "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", ha1);
        EXPECT_STREQ(ha1, v.ha1) << v.what;
        DigestCalcResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", v.qop,
                           "GET", "/dir/index.html", entity, response);
        EXPECT_STREQ(response, v.response) << v.what;
    }
}

TEST(VubphoneDigest, UnquoteAndQopChoice) {
    EXPECT_EQ(unq(nullptr), "");
    EXPECT_EQ(unq("plain"), "plain");
    EXPECT_EQ(unq("\"quoted\" rest"), "quoted");
    EXPECT_EQ(unq("x\"open"), "open");
    EXPECT_EQ(unq("\"\""), "");

    const std::pair<const char*, const char*> qops[] = {
        {"", ""},
        {"auth", "auth"},
        {"AUTH-INT", "auth-int"},
        {"auth,auth-int", "auth"},
        {"auth-int,auth", "auth-int"},
        {"token", ""},
    };
    for (const auto& [in, out] : qops) EXPECT_EQ(digest_select_qop(in), out) << in;
}

class VubphoneCredential : public ::testing::Test {
  protected:
    void SetUp() override {
        sipstack::ensure_parser_table();
        ASSERT_EQ(osip_message_init(&req), 0);
        osip_message_set_method(req, osip_strdup("REGISTER"));
        ASSERT_EQ(osip_message_set_to(req, "<sip:1001@example.org:5070;user=phone>"), 0);
    }
    void TearDown() override {
        osip_message_free(req);
        if (ch) osip_www_authenticate_free(ch);
        if (kept) osip_authorization_free(kept);
    }
    void challenge(const char* text) {
        ASSERT_EQ(osip_www_authenticate_init(&ch), 0);
        ASSERT_EQ(osip_www_authenticate_parse(ch, text), 0);
    }
    void method(const char* m) {
        osip_free(req->sip_method);
        req->sip_method = osip_strdup(m);
    }
    static std::string field(const char* s) { return s ? s : "(none)"; }

    osip_message_t* req = nullptr;
    osip_www_authenticate_t* ch = nullptr;
    osip_authorization_t* kept = nullptr;
    DigestIdentity who{"Mufasa", "Circle Of Life", "registrar.example.org"};
};

TEST_F(VubphoneCredential, RegisterWithQopAuth) {
    challenge(
        "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
        "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    osip_authorization_t* a = nullptr;
    ASSERT_EQ(create_auth_with_cnonce(ch, req, who, false, "0a4f113b", &a), 0);
    EXPECT_EQ(field(a->auth_type), "Digest");
    EXPECT_EQ(field(a->username), "\"Mufasa\"");
    EXPECT_EQ(field(a->uri), "\"sip:registrar.example.org\"");
    EXPECT_EQ(field(a->message_qop), "auth");
    EXPECT_EQ(field(a->nonce_count), "00000001");
    EXPECT_EQ(field(a->cnonce), "\"0a4f113b\"");
    EXPECT_EQ(field(a->opaque), "\"5ccc069c403ebaf9f0171e9517f40e41\"");
    EXPECT_EQ(field(a->algorithm), "(none)");
    // Independently: HA2 over "REGISTER:sip:registrar.example.org".
    EXPECT_EQ(field(a->response), "\"cf4358318e877cea28617fb3cbd7b63e\"");
    osip_authorization_free(a);
}

TEST_F(VubphoneCredential, InCallUsesToUserAndHostAndNoQopOmitsFields) {
    challenge("Digest realm=\"r\", nonce=\"n\", algorithm=MD5-Sess");
    method("INVITE");
    osip_authorization_t* a = nullptr;
    ASSERT_EQ(create_auth(ch, req, who, true, &a), 0);
    EXPECT_EQ(field(a->uri), "\"sip:1001@example.org\"");
    EXPECT_EQ(field(a->message_qop), "(none)");
    EXPECT_EQ(field(a->cnonce), "(none)");
    EXPECT_EQ(field(a->nonce_count), "(none)");
    EXPECT_EQ(field(a->opaque), "(none)");
    EXPECT_EQ(field(a->algorithm), "MD5-Sess");
    osip_authorization_free(a);
    EXPECT_EQ(create_auth(nullptr, req, who, true, &a), -1);
}

TEST_F(VubphoneCredential, AuthIntHashesTheWholeBody) {
    // A body with a zero byte inside: the entity hash covers its whole length.
    const char body[] = "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\n\0tail";
    ASSERT_EQ(osip_message_set_body(req, body, sizeof body - 1), 0);
    challenge(
        "Digest realm=\"testrealm@host.com\", qop=\"auth-int\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"");
    method("GET");
    who.server = "x";
    osip_authorization_t* a = nullptr;
    ASSERT_EQ(create_auth_with_cnonce(ch, req, who, false, "0a4f113b", &a), 0);
    HASHHEX ha1, resp, entity = "205dc8801ee86156cbb8fb3feb7de588";
    DigestCalcHA1("", "Mufasa", "testrealm@host.com", "Circle Of Life",
                  "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", ha1);
    DigestCalcResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b",
                       "auth-int", "GET", "sip:x", entity, resp);
    EXPECT_EQ(field(a->response), "\"" + std::string(resp) + "\"");
    osip_authorization_free(a);
}

TEST_F(VubphoneCredential, AddedFirstAndKeptCopyReplaced) {
    challenge("Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"");
    ASSERT_EQ(add_www_auth(req, who, false, ch, &kept), 0);
    ASSERT_EQ(add_www_auth(req, who, false, ch, &kept), 0);
    ASSERT_EQ(osip_list_size(&req->authorizations), 2);
    auto* first = static_cast<osip_authorization_t*>(osip_list_get(&req->authorizations, 0));
    ASSERT_NE(kept, nullptr);
    EXPECT_NE(kept, first);
    EXPECT_EQ(field(kept->cnonce), field(first->cnonce));
    EXPECT_EQ(field(kept->response), field(first->response));
    ASSERT_EQ(add_proxy_auth(req, who, false, ch, nullptr), 0);
    EXPECT_EQ(osip_list_size(&req->proxy_authorizations), 1);
    EXPECT_EQ(add_www_auth(req, who, false, nullptr, &kept), -1);

    // Fresh cnonces are eight lower-case hex digits and not repeated.
    std::string c1 = digest_cnonce(), c2 = digest_cnonce();
    EXPECT_EQ(c1.size(), 8u);
    EXPECT_EQ(c1.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(c1, c2);
}

}  // namespace
