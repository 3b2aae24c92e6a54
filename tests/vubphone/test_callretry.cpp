// BYE and REFER repeated with credentials after a challenge, printed and parsed back.
#include <gtest/gtest.h>

#include <string>

#include "call_fixture.h"
#include "vub/phone/callretry.h"

using namespace calltest;

namespace {

message_ptr parse_text(const std::string& text) {
    sipstack::ensure_parser_table();
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    EXPECT_EQ(osip_message_parse(m, text.c_str()), 0) << text;
    return message_ptr(m);
}

std::string challenge(int status, const char* method) {
    const char* hdr = status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate";
    return "SIP/2.0 " + std::to_string(status) +
           " Auth\r\nVia: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1\r\n"
           "From: <sip:1001@example.org>;tag=lt1\r\nTo: <sip:2002@peer.example.org>;tag=rt1\r\n"
           "Call-ID: c1@192.0.2.10\r\nCSeq: 5 " +
           method + "\r\n" + hdr +
           ": Digest realm=\"example.org\", nonce=\"abc\"\r\nContent-Length: 0\r\n\r\n";
}

class CallRetryTest : public CallFixture {
  protected:
    void SetUp() override {
        CallFixture::SetUp();
        number->login = "1001";
        number->passwd = "secret";
        account->outbound_proxy = "obp.example.org";
        make_dialog(CALLER, 5, 1);
        add_route("<sip:p1.example.org;lr>");
    }
};

}  // namespace

TEST_F(CallRetryTest, ByeRepeatedWithCredentialOfTheChallenge) {
    osip_message_t* first = nullptr;
    ASSERT_EQ(build_bye_msg(&first, phone, &call), 0);
    message_ptr orig(first);
    for (int status : {407, 401}) {
        SCOPED_TRACE(status);
        message_ptr resp = parse_text(challenge(status, "BYE"));
        int tr = 0;
        account->bye_trans = &tr;
        osip_message_t* m = nullptr;
        ASSERT_EQ(build_bye_msg_with_auth(&m, phone, first, resp.get(), resp.get(), *account), 0);
        ASSERT_NE(m, nullptr);
        message_ptr built(m);
        message_ptr b = wire(m);
        EXPECT_EQ(account->bye_trans, nullptr);
        EXPECT_EQ(cseq_text(b.get()), "7 BYE");  // the challenged one was 6
        EXPECT_EQ(uri_text(b->req_uri), uri_text(first->req_uri));
        EXPECT_EQ(to_text(b->to), to_text(first->to));
        EXPECT_EQ(from_text(b->from), from_text(first->from));
        EXPECT_NE(via_text(b.get()), via_text(first));
        EXPECT_EQ(via_text(b.get()).find(";rport"), std::string::npos);
        // Outbound proxy only: the dialog's route set is not repeated.
        ASSERT_EQ(osip_list_size(&b->routes), 1);
        EXPECT_EQ(route_text(b.get(), 0), "<sip:obp.example.org;lr>");
        EXPECT_EQ(osip_list_size(&b->proxy_authorizations), status == 407 ? 1 : 0);
        EXPECT_EQ(osip_list_size(&b->authorizations), status == 401 ? 1 : 0);
        osip_authorization_t* a = static_cast<osip_authorization_t*>(
            osip_list_get(status == 407 ? &b->proxy_authorizations : &b->authorizations, 0));
        ASSERT_NE(a, nullptr);
        EXPECT_STREQ(a->uri, "\"sip:2002@peer.example.org\"");
    }
}

TEST_F(CallRetryTest, ByeWithoutMatchingNumberIsNotRepeated) {
    osip_message_t* first = nullptr;
    ASSERT_EQ(build_bye_msg(&first, phone, &call), 0);
    message_ptr orig(first);
    message_ptr resp = parse_text(challenge(407, "BYE"));
    number->dial_digits = "1009";
    int tr = 0;
    account->bye_trans = &tr;
    osip_message_t* m = reinterpret_cast<osip_message_t*>(1);
    EXPECT_EQ(build_bye_msg_with_auth(&m, phone, first, resp.get(), resp.get(), *account), 0);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(account->bye_trans, &tr);
}

TEST_F(CallRetryTest, ReferRepeatedWithReferHeadersAndNoRoutes) {
    osip_to_t* refer_to = nullptr;
    osip_to_init(&refer_to);
    ASSERT_EQ(osip_to_parse(refer_to, "<sip:3003@example.org>"), 0);
    osip_message_t* first = nullptr;
    ASSERT_EQ(build_refer_msg(&first, phone, &call, refer_to, nullptr), 0);
    osip_to_free(refer_to);
    message_ptr orig(first);
    message_ptr resp = parse_text(challenge(401, "REFER"));
    osip_message_t* m = nullptr;
    ASSERT_EQ(build_refer_msg_with_auth(&m, phone, first, resp.get(), *number, &call), 0);
    message_ptr built(m);
    message_ptr r = wire(m);
    EXPECT_EQ(cseq_text(r.get()), "7 REFER");
    EXPECT_EQ(header(r.get(), "refer-to"), "<sip:3003@example.org>");
    EXPECT_EQ(header(r.get(), "referred-by"), "sip:1001@example.org");
    EXPECT_EQ(header(r.get(), "supported"), "replaces");
    EXPECT_EQ(osip_list_size(&r->routes), 0);
    EXPECT_EQ(osip_list_size(&r->authorizations), 1);
    EXPECT_EQ(uri_text(r->req_uri), uri_text(first->req_uri));
    call.dialog->local_cseq = 5;
    osip_dialog_t* kept = call.dialog;
    call.dialog = nullptr;
    EXPECT_EQ(build_refer_msg_with_auth(&m, phone, first, resp.get(), *number, &call), -1);
    call.dialog = kept;
}
