// INFO body words, the telephone-event digit cycle, OPTIONS answers and the built-in
// registrar's records on a stepped clock.
#include <gtest/gtest.h>

#include <string>

#include "vub/phone/cliregistrar.h"
#include "vub/phone/info.h"
#include "vub/phone/resend.h"
#include "vub/sipstack/message.h"

namespace {

TEST(VubphoneInfo, BodyWords) {
    const struct {
        const char* body;
        const char* word;  // null: none
    } cases[] = {
        {"SiGnAl=5\r\nDuration=160\r\n", "DTMF 5"},
        {"signal= 5\r\n", "DTMF 5"},
        {"signal=\r\nsignal=7\r\n", "DTMF 7"},
        {"Signal=1", "DTMF 1"},
        {"Duration=160\r\nSignal=1", nullptr},
        {"Duration=160\r\nSignal=2\r\n", "DTMF 2"},
        {"PTT=pressed\r\n", "PTT pressed"},
        {"calling-number: 1001\r\n", "SCRI 1001 pending"},
        {"stop CallWaitingTone\r\n", "SCRI"},
        {" signal=5\r\n", nullptr},
        {"signal 5\r\n", nullptr},
        {"", nullptr},
        {"\r\n\r\n", nullptr},
        {"x\r\n\r\nsignal=9 \r\n", "DTMF 9 "},
    };
    for (const auto& c : cases) {
        auto w = parse_sip_body(c.body);
        if (c.word) {
            ASSERT_TRUE(w.has_value()) << c.body;
            EXPECT_EQ(*w, c.word) << c.body;
        } else {
            EXPECT_FALSE(w.has_value()) << c.body << " gave " << w.value_or("");
        }
    }
}

TEST(VubphoneInfo, TelephoneEventDigitsCycle) {
    std::string words;
    for (int i = 0; i < 11; i++) words += info_telephone_event_word() + ",";
    EXPECT_EQ(words,
              "DTMF 0,DTMF 1,DTMF 2,DTMF 3,DTMF 4,DTMF 5,DTMF 6,DTMF 7,DTMF 8,DTMF 9,DTMF 0,");
}

// The message as printed; empty when it cannot be printed.
std::string text_of(osip_message_t* m) {
    char* s = nullptr;
    if (osip_message_to_str(m, &s) != 0 || s == nullptr) return {};
    std::string text = s;
    osip_free(s);
    return text;
}

message_ptr parse(const char* text) {
    sipstack::ensure_parser_table();
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    EXPECT_EQ(osip_message_parse(m, text), 0);
    return message_ptr(m);
}

const char* kOptions =
    "OPTIONS sip:1001@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bK5\r\n"
    "From: <sip:p@192.0.2.9>;tag=a\r\nTo: <sip:1001@192.0.2.1>\r\nCall-ID: o1@192.0.2.9\r\n"
    "CSeq: 7 OPTIONS\r\nContent-Length: 0\r\n\r\n";

TEST(VubphoneInfo, OptionsAnswer) {
    auto req = parse(kOptions);
    osip_message_t* a = nullptr;
    ASSERT_EQ(build_answer(&a, req.get(), 200, "<sip:1001@192.0.2.1:5060>", true), 0);
    message_ptr g(a);
    const std::string text = text_of(a);
    EXPECT_EQ(text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("Allow: " + std::string(kAllowText) + "\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("To: <sip:1001@192.0.2.1>;tag="), std::string::npos);
    EXPECT_NE(text.find("CSeq: 7 OPTIONS\r\n"), std::string::npos);
    EXPECT_NE(text.find("branch=z9hG4bK5"), std::string::npos);
    EXPECT_NE(text.find("Contact: <sip:1001@192.0.2.1:5060>\r\n"), std::string::npos);

    osip_message_t* nf = nullptr;
    ASSERT_EQ(build_answer(&nf, req.get(), 404, "", false), 0);
    message_ptr g2(nf);
    EXPECT_EQ(nf->status_code, 404);
    EXPECT_EQ(osip_list_size(&nf->allows), 0);
}

TEST(VubphoneInfo, ReasonPhrasesAreTheAgentsOwn) {
    const struct {
        int code;
        const char* phrase;
    } cases[] = {
        {183, "Ringing"},
        {404, "Not Found"},
        {481, "Call/Transaction Does Not Exist"},
        {480, "Temporarily Unavailable"},
        {606, "Not Acceptable"},
        {501, "Not Implemented"},
        {505, "Version Not Supported"},
        {488, "Unknown"},
        {0, "Unknown"},
    };
    for (const auto& c : cases) EXPECT_STREQ(get_reason(c.code), c.phrase) << c.code;
}

TEST(VubphoneInfo, ResponseKeepsViasAndRecordRoutesAddsAgentAndProxyRoute) {
    const char* request =
        "OPTIONS sip:1001@192.0.2.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 198.51.100.2;branch=z9hG4bKp2\r\n"
        "Via: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bK5\r\n"
        "Record-Route: <sip:198.51.100.2;lr>\r\nRecord-Route: <sip:198.51.100.3;lr>\r\n"
        "From: <sip:p@192.0.2.9>;tag=a\r\nTo: <sip:1001@192.0.2.1>\r\n"
        "Call-ID: o2@192.0.2.9\r\nCSeq: 8 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    auto req = parse(request);
    const struct {
        std::string agent, proxy, ua_line, route_line;
    } cases[] = {
        {"", "", "User-Agent: KOR SIP\r\n", ""},
        {"Box 1.0", "10.1.1.1:5070", "User-Agent: Box 1.0\r\n",
         "Route: <sip:10.1.1.1:5070;lr>\r\n"},
    };
    for (const auto& c : cases) {
        osip_message_t* a = nullptr;
        ASSERT_EQ(build_response_msg(&a, req.get(), c.agent, c.proxy, 200), 0);
        message_ptr g(a);
        const std::string text = text_of(a);
        EXPECT_EQ(text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << text;
        const size_t v1 = text.find("branch=z9hG4bKp2"), v2 = text.find("branch=z9hG4bK5");
        ASSERT_NE(v2, std::string::npos) << text;
        EXPECT_LT(v1, v2);
        const size_t r1 = text.find("<sip:198.51.100.2;lr>"),
                     r2 = text.find("<sip:198.51.100.3;lr>");
        ASSERT_NE(r2, std::string::npos) << text;
        EXPECT_LT(r1, r2);
        // The caller adds the To tag.
        EXPECT_NE(text.find("To: <sip:1001@192.0.2.1>\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find(c.ua_line), std::string::npos) << text;
        if (c.route_line.empty())
            EXPECT_EQ(osip_list_size(&a->routes), 0);
        else
            EXPECT_NE(text.find(c.route_line), std::string::npos) << text;
    }
}

TEST(VubphoneInfo, ResponseWithLooseRouteGoesToItsHost) {
    const struct {
        const char* route;  // Route header line, or empty
        bool moved;
        const char* host;
        int port;
    } cases[] = {
        {"Route: <sip:10.1.1.1:5070;lr>\r\n", true, "10.1.1.1", 5070},
        {"Route: <sip:proxy.example.org;lr>\r\n", true, "proxy.example.org", 5060},
        {"Route: <sip:10.1.1.1:5070>\r\n", false, "192.0.2.9", 5080},  // strict: the Via
        {"", false, "192.0.2.9", 5080},
    };
    for (const auto& c : cases) {
        const std::string text =
            "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.9:5080;branch=z9hG4bK1\r\n" +
            std::string(c.route) +
            "From: <sip:p@e>;tag=a\r\nTo: <sip:1001@e>;tag=b\r\nCall-ID: r1\r\n"
            "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
        auto m = parse(text.c_str());
        std::string host = "192.0.2.9";
        int port = 5080;
        EXPECT_EQ(response_route_destination(m.get(), &host, &port), c.moved) << c.route;
        EXPECT_EQ(host, c.host) << c.route;
        EXPECT_EQ(port, c.port) << c.route;
    }
}

TEST(VubphoneCli, RecordsPerNumberWithExpiry) {
    CliTable t;
    EXPECT_EQ(t.handle_number("100", "10.0.0.5:5060", 0), 0);
    EXPECT_EQ(t.handle_number("100", "10.0.0.6:5062", 1000), 0);
    EXPECT_EQ(t.handle_number("200", "10.0.0.6:5062", 1000), 0);
    EXPECT_EQ(t.size(), 2u);
    ASSERT_NE(t.get_cli_addr("100", 300999), nullptr);
    EXPECT_EQ(*t.get_cli_addr("100", 300999), "10.0.0.6:5062");
    EXPECT_EQ(t.get_cli_addr("100", 301000), nullptr);
    EXPECT_EQ(t.get_cli_addr("300", 0), nullptr);
    t.expire(301000);
    EXPECT_EQ(t.size(), 0u);

    auto req = parse(
        "REGISTER sip:192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.7;branch=z9hG4bK1\r\n"
        "From: <sip:192.0.2.1>;tag=a\r\nTo: <sip:192.0.2.1>\r\nCall-ID: r@x\r\n"
        "CSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(t.handle_register(req.get(), "10.0.0.7:5060", 0), -1);
}

TEST(VubphoneCli, TableIsBounded) {
    CliTable t;
    for (size_t i = 0; i < CliTable::kMaxRecords + 100; i++)
        t.handle_number(std::to_string(i), "10.0.0.1:5060", 0);
    EXPECT_EQ(t.size(), CliTable::kMaxRecords);
    // Known numbers still refresh; once records expire new ones fit again.
    EXPECT_NE(t.get_cli_addr("5", 10), nullptr);
    t.handle_number("new", "10.0.0.2:5060", CliTable::kExpiryMs);
    ASSERT_NE(t.get_cli_addr("new", CliTable::kExpiryMs), nullptr);
    EXPECT_EQ(t.size(), 1u);
}

}  // namespace
