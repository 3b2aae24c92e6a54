// REGISTER building and the decisions on each outcome: granted expiries (with zero and junk
// grants), challenge retry delays, 423, the kept credentials and the Date clock value.
#include <gtest/gtest.h>

#include <string>

#include "vub/phone/registration.h"
#include "vub/sipstack/message.h"

namespace {

std::string crlf(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

message_ptr parse(const std::string& text) {
    sipstack::ensure_parser_table();
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    EXPECT_EQ(osip_message_parse(m, crlf(text).c_str()), 0) << text;
    return message_ptr(m);
}

std::string print(osip_message_t* m) {
    char* s = nullptr;
    osip_message_to_str(m, &s);
    std::string out = s ? s : "";
    osip_free(s);
    return out;
}

message_ptr reply(const std::string& status, const std::string& extra) {
    return parse("SIP/2.0 " + status +
                 "\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1\n"
                 "From: <sip:1001@example.org>;tag=ft9\nTo: <sip:1001@example.org>;tag=x\n"
                 "Call-ID: 1@192.0.2.1\nCSeq: 2 REGISTER\n" +
                 extra + "Content-Length: 0\n\n");
}

class VubphoneRegister : public ::testing::Test {
  protected:
    void SetUp() override {
        account.server = "registrar.example.org:5070";
        account.domain = "example.org";
        account.expires = account.cur_expires = 300;
        auto c = std::make_unique<RegContact>();
        c->dial_digits = "1001";
        c->login = "1001";
        c->passwd = "secret";
        account.contacts.push_back(std::move(c));
        phone.public_addr = "192.0.2.1:5060";
    }
    RegContact& contact() { return *account.contacts[0]; }
    std::string next_register() {
        osip_message_t* m = nullptr;
        EXPECT_EQ(prepare_register(&m, account, phone, contact()), 0);
        message_ptr g(m);
        return m ? print(m) : "";
    }

    RegAccount account;
    RegPhone phone;
};

TEST_F(VubphoneRegister, RequestHeaders) {
    std::string first = next_register();
    EXPECT_EQ(first.rfind("REGISTER sip:registrar.example.org:5070 SIP/2.0\r\n", 0), 0u) << first;
    EXPECT_NE(first.find("To: <sip:1001@example.org>\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("From: <sip:1001@example.org>;tag="), std::string::npos);
    EXPECT_NE(first.find("Call-ID: " + contact().reg_call_id + "@192.0.2.1\r\n"),
              std::string::npos);
    EXPECT_NE(first.find("CSeq: 2 REGISTER\r\n"), std::string::npos);
    EXPECT_NE(first.find("Contact: <sip:1001@192.0.2.1:5060>;expires=300\r\n"), std::string::npos);
    EXPECT_NE(first.find("Expires: 300\r\n"), std::string::npos);
    EXPECT_NE(first.find("User-Agent: KOR SIP\r\n"), std::string::npos);
    EXPECT_NE(first.find("Max-Forwards: 30\r\n"), std::string::npos);

    // Un-registering: same Call-ID, next CSeq, expiry 0 in both places.
    account.reg_state = REG_UNREGISTERING;
    account.cur_expires = 0;
    std::string un = next_register();
    EXPECT_NE(un.find("Call-ID: " + contact().reg_call_id + "@"), std::string::npos);
    EXPECT_NE(un.find("CSeq: 3 REGISTER\r\n"), std::string::npos);
    EXPECT_NE(un.find(";expires=0\r\n"), std::string::npos);
    EXPECT_NE(un.find("Expires: 0\r\n"), std::string::npos);

    // Star form: Contact * and Expires 0 until a challenge is answered.
    account.reg_state = REG_NONE;
    account.cur_expires = 300;
    phone.reg_send_star = 1;
    std::string star = next_register();
    EXPECT_NE(star.find("Contact: *\r\n"), std::string::npos) << star;
    EXPECT_NE(star.find("Expires: 0\r\n"), std::string::npos);

    account.server.clear();
    osip_message_t* m = nullptr;
    EXPECT_EQ(prepare_register(&m, account, phone, contact()), -1);
    EXPECT_EQ(m, nullptr);
}

TEST_F(VubphoneRegister, ChallengeAnsweredInSameCallWithKeptFromTag) {
    std::string first = next_register();
    auto challenge = reply("401 Unauthorized",
                           "WWW-Authenticate: Digest realm=\"example.org\", nonce=\"abc\", "
                           "qop=\"auth\"\n");
    RegDecision d = register_on_challenge(account, contact(), phone, challenge.get());
    EXPECT_EQ(d.timer, RegTimer::contact);
    EXPECT_EQ(d.delay_ms, 0);
    std::string second = next_register();
    EXPECT_NE(second.find("From: <sip:1001@example.org>;tag=ft9\r\n"), std::string::npos) << second;
    EXPECT_NE(second.find("CSeq: 3 REGISTER\r\n"), std::string::npos);
    EXPECT_NE(second.find("Authorization: Digest username=\"1001\", realm=\"example.org\""),
              std::string::npos)
        << second;
    EXPECT_NE(second.find("uri=\"sip:registrar.example.org:5070\""), std::string::npos);
    EXPECT_NE(second.find(", nc=00000001"), std::string::npos);

    // Kept credentials are sent again unchanged (auth mode); without it they are dropped.
    auto response_of = [](const std::string& text) {
        size_t p = text.find("response=\"");
        return p == std::string::npos ? std::string() : text.substr(p, 44);
    };
    std::string third = next_register();
    EXPECT_EQ(response_of(third), response_of(second));
    phone.auth_mode = 0;
    next_register();
    EXPECT_EQ(contact().www_challenge, nullptr);
    EXPECT_EQ(next_register().find("Authorization:"), std::string::npos);
}

TEST_F(VubphoneRegister, ChallengeRetryDelays) {
    auto challenge = reply("407 Proxy Authentication Required",
                           "Proxy-Authenticate: Digest realm=\"p\", nonce=\"n\"\n");
    const long expect[] = {0, 4000, 4000, 4000, 4000, 10000, 10000};
    for (long e : expect) {
        RegDecision d = register_on_challenge(account, contact(), phone, challenge.get());
        EXPECT_EQ(d.delay_ms, e);
        EXPECT_NE(contact().proxy_challenge, nullptr);
    }
    RegDecision ok = register_on_200(account, &contact(), phone, reply("200 OK", "").get());
    EXPECT_TRUE(ok.registered);
    EXPECT_EQ(register_on_challenge(account, contact(), phone, challenge.get()).delay_ms, 0);
}

TEST_F(VubphoneRegister, GrantedExpiryAndRefresh) {
    const struct {
        const char* what;
        std::string extra;
        int exp_mode, expires, min_expires;
        int want_expires;
        long want_delay;
    } cases[] = {
        {"header", "Expires: 120\n", 0, 300, 0, 120, 60000},
        {"zero grant", "Expires: 0\n", 0, 300, 0, 300, 150000},
        {"junk grant", "Expires: soon\n", 0, 300, 0, 300, 150000},
        {"huge grant", "Expires: 99999999999\n", 0, 300, 0, 300, 150000},
        {"below min-expires", "Expires: 600\n", 0, 1800, 1800, 1800, 900000},
        {"exp mode caps", "Expires: 7200\n", 1, 3600, 0, 3600, 3600L * 300},
        {"our contact",
         "Contact: <sip:1001@192.0.2.1:5062>;expires=30\n"
         "Contact: <sip:1001@192.0.2.1:5060>;expires=90\n",
         0, 300, 0, 90, 45000},
        {"none", "", 0, 300, 0, 300, 150000},
    };
    for (const auto& c : cases) {
        account.reg_state = REG_NONE;
        account.expires = account.cur_expires = c.expires;
        account.min_expires = c.min_expires;
        phone.exp_mode = c.exp_mode;
        RegDecision d = register_on_200(account, &contact(), phone, reply("200 OK", c.extra).get());
        EXPECT_EQ(account.expires, c.want_expires) << c.what;
        EXPECT_EQ(d.delay_ms, c.want_delay) << c.what;
        EXPECT_EQ(d.timer, RegTimer::account) << c.what;
        EXPECT_EQ(account.reg_state, REG_REGISTERED) << c.what;
    }

    // A Contact without port counts as 5060, as does our address without port.
    phone.public_addr = "192.0.2.1";
    phone.exp_mode = 0;
    auto r = reply("200 OK", "Contact: <sip:1001@192.0.2.1>;expires=45\n");
    EXPECT_EQ(get_expires_in_response(phone, r.get(), 300), 45);

    // The answer to an un-registration leaves the account unregistered, no refresh.
    account.reg_state = REG_UNREGISTERING;
    RegDecision d = register_on_200(account, &contact(), phone, reply("200 OK", "").get());
    EXPECT_TRUE(d.unregistered);
    EXPECT_EQ(d.timer, RegTimer::none);
    EXPECT_EQ(account.reg_state, REG_NONE);
}

TEST_F(VubphoneRegister, IntervalTooBriefTakesTheLargerExpiryOnce) {
    RegDecision d =
        register_on_423(account, reply("423 Interval Too Brief", "Min-Expires: 1800\n").get());
    EXPECT_EQ(d.timer, RegTimer::account);
    EXPECT_EQ(d.delay_ms, 0);
    EXPECT_EQ(account.cur_expires, 1800);
    EXPECT_NE(next_register().find("Expires: 1800\r\n"), std::string::npos);
    register_on_200(account, &contact(), phone, reply("200 OK", "Expires: 600\n").get());
    EXPECT_EQ(account.expires, 1800);

    // Asking for no more than was sent, or junk: no immediate retry.
    const char* useless[] = {"Min-Expires: 1800\n", "Min-Expires: 0\n", "Min-Expires: x\n", ""};
    for (const char* extra : useless) {
        RegDecision n = register_on_423(account, reply("423 Interval Too Brief", extra).get());
        EXPECT_EQ(n.timer, RegTimer::none) << extra;
    }
}

TEST_F(VubphoneRegister, ForbiddenConflictAndOtherRefusals) {
    // Three 403s in the login modes: the event on the third, then the count starts again.
    int count = 0;
    EXPECT_EQ(register_on_403(&count, contact()), 0);
    EXPECT_EQ(register_on_403(&count, contact()), 0);
    EXPECT_EQ(register_on_403(&count, contact()), 48);
    contact().reg_challenges = 1;
    EXPECT_EQ(register_on_403(&count, contact()), 0);
    EXPECT_EQ(register_on_403(&count, contact()), 0);
    EXPECT_EQ(register_on_403(&count, contact()), 47);

    std::string word;
    RegDecision ignored = register_on_409(account, 1, &word);
    EXPECT_EQ(ignored.timer, RegTimer::account);
    EXPECT_EQ(ignored.delay_ms, 150000);
    EXPECT_TRUE(word.empty());
    RegDecision told = register_on_409(account, 0, &word);
    EXPECT_EQ(told.timer, RegTimer::none);
    EXPECT_EQ(word, "LOGOUT");

    auto challenge =
        reply("401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\n");
    register_on_challenge(account, contact(), phone, challenge.get());
    ASSERT_NE(contact().www_challenge, nullptr);
    register_on_other_4xx(contact());
    EXPECT_EQ(contact().www_challenge, nullptr);
    EXPECT_EQ(next_register().find("Authorization:"), std::string::npos);
}

TEST_F(VubphoneRegister, AccountRequestsShareCounterAndCallId) {
    std::string reg = next_register();  // CSeq 2
    account.subscribe_remote_tag = std::string(40, 'r');
    account.subscribe_local_tag = std::string(40, 'l');
    osip_message_t* m = nullptr;
    ASSERT_EQ(build_subscribe_msg(&m, account, phone, "message-summary", ""), 0);
    message_ptr sub(m);
    std::string text = print(m);
    EXPECT_NE(text.find("CSeq: 3 SUBSCRIBE\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Call-ID: " + contact().reg_call_id + "@192.0.2.1\r\n"), std::string::npos);
    EXPECT_NE(text.find("To: <sip:1001@example.org>;tag=" + std::string(32, 'r') + "\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(";tag=" + std::string(32, 'l') + "\r\n"), std::string::npos);
    EXPECT_NE(text.find("Event: message-summary\r\n"), std::string::npos);
    EXPECT_NE(text.find("Expires: 3600\r\n"), std::string::npos);
    EXPECT_NE(text.find("Accept: application/simple-message-summary\r\n"), std::string::npos);

    ASSERT_EQ(build_message_msg(&m, account, phone, nullptr, "2002", std::string(1500, 'x')), 0);
    message_ptr msg(m);
    text = print(m);
    EXPECT_NE(text.find("CSeq: 4 MESSAGE\r\n"), std::string::npos);
    // The printer pads the length to a fixed width.
    size_t cl = text.find("Content-Length:");
    ASSERT_NE(cl, std::string::npos);
    EXPECT_EQ(text.substr(text.find_first_not_of(' ', cl + 15), 8), "1023\r\n\r\n");
    EXPECT_EQ(text.size() - text.find("\r\n\r\n") - 4, 1023u);
    EXPECT_NE(text.find("To: <sip:2002@example.org>\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("MESSAGE sip:2002@registrar.example.org:5070 SIP/2.0", 0), 0u);

    phone.link_test = 1;
    ASSERT_EQ(build_options_msg(&m, account, phone, nullptr), 0);
    message_ptr opt(m);
    text = print(m);
    EXPECT_EQ(text.rfind("OPTIONS sip:registrar.example.org:5070 SIP/2.0", 0), 0u) << text;
    EXPECT_NE(text.find("CSeq: 5 OPTIONS\r\n"), std::string::npos);

    ASSERT_EQ(build_notify_msg2(&m, account, phone, nullptr, "2002", "message-status",
                                "application/simple-message-status",
                                "Messages-Read: yes\r\nMessage-ID: 7"),
              0);
    message_ptr notify(m);
    text = print(m);
    EXPECT_NE(text.find("Event: message-status\r\n"), std::string::npos);
    EXPECT_NE(text.find("Content-Type: application/simple-message-status\r\n"), std::string::npos);

    account.server.clear();
    EXPECT_EQ(build_options_msg(&m, account, phone, nullptr), -1);
    EXPECT_EQ(build_subscribe_msg(&m, account, phone, "message-summary", ""), -1);
    EXPECT_EQ(m, nullptr);
}

TEST_F(VubphoneRegister, SubscribeRepeatedWithCredentials) {
    osip_message_t* m = nullptr;
    ASSERT_EQ(build_subscribe_msg(&m, account, phone, "message-summary", ""), 0);
    message_ptr first(m);
    auto challenge = reply("407 Proxy Authentication Required",
                           "Proxy-Authenticate: Digest realm=\"p\", nonce=\"n\"\n"
                           "WWW-Authenticate: Digest realm=\"w\", nonce=\"n\"\n");
    ASSERT_EQ(build_subscribe_msg_with_auth(&m, first.get(), challenge.get(), account, phone), 0);
    message_ptr again(m);
    std::string text = print(m);
    EXPECT_NE(text.find("Proxy-Authorization: Digest username=\"1001\", realm=\"p\""),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("\r\nAuthorization:"), std::string::npos);
    EXPECT_NE(text.find("uri=\"sip:1001@example.org\""), std::string::npos);
    EXPECT_NE(text.find("CSeq: 3 SUBSCRIBE\r\n"), std::string::npos);
    EXPECT_EQ(print(first.get()).find("Call-ID: " + contact().reg_call_id),
              print(first.get()).find("Call-ID: "));
}

time_t g_clock = 0;
int fake_clock(time_t t) {
    g_clock = t;
    return 0;
}

TEST(VubphoneRegisterDate, ClockSetFromRegistrarDate) {
    auto ok = reply("200 OK", "Date: Tue, 15 Nov 1994 08:12:31 GMT\n");
    EXPECT_FALSE(register_clock_from_date(ok.get(), 0, &fake_clock));
    EXPECT_EQ(g_clock, 0);
    EXPECT_TRUE(register_clock_from_date(ok.get(), 1, &fake_clock));
    EXPECT_EQ(g_clock, 784887151);
    g_clock = 0;
    auto junk = reply("200 OK", "Date: someday\n");
    EXPECT_FALSE(register_clock_from_date(junk.get(), 1, &fake_clock));
    EXPECT_FALSE(register_clock_from_date(reply("200 OK", "").get(), 1, &fake_clock));
    EXPECT_EQ(g_clock, 0);
}

TEST(VubphoneRegisterDate, ClockValueFromDate) {
    EXPECT_EQ(parse_sip_date("Tue, 15 Nov 1994 08:12:31 GMT"), 784887151);
    EXPECT_EQ(parse_sip_date("yesterday"), -1);
    EXPECT_EQ(parse_sip_date(nullptr), -1);
    const std::pair<const char*, int> expiries[] = {
        {"0", 0},
        {"3600", 3600},
        {" 60 ", 60},
        {"", -1},
        {"-5", -1},
        {"12a", -1},
        {"99999999999999999999", -1},
    };
    for (const auto& [text, v] : expiries) EXPECT_EQ(parse_expiry(text), v) << text;
}

}  // namespace
