// Requests refused without a transaction: which ones, with what status, and where the refusal
// goes.
#include <gtest/gtest.h>

#include <string>

#include "vub/phone/refusal.h"
#include "vub/sipstack/message.h"

namespace {

std::string request(const std::string& start, const std::string& cseq,
                    const std::string& via = "Via: SIP/2.0/UDP 10.0.0.7:5070;branch=z9hG4bK1\r\n") {
    return start + "\r\n" + via +
           "From: <sip:a@example.com>;tag=f1\r\nTo: <sip:b@example.com>\r\n"
           "Call-ID: c1@example.com\r\nCSeq: " +
           cseq + "\r\nContent-Length: 0\r\n\r\n";
}

struct parsed {
    osip_message_t* m = nullptr;
    explicit parsed(const std::string& text) {
        osip_message_init(&m);
        if (osip_message_parse(m, text.data(), text.size()) != 0) {
            osip_message_free(m);
            m = nullptr;
        }
    }
    ~parsed() { osip_message_free(m); }
};

TEST(VubphoneRefusal, StatusByVersionAndCSeqMethod) {
    const struct {
        const char* what;
        std::string text;
        int status;
    } cases[] = {
        {"another version", request("OPTIONS sip:b@example.com SIP/7.0", "1 OPTIONS"), 505},
        {"another version, CSeq mismatch too",
         request("OPTIONS sip:b@example.com SIP/3.0", "1 INVITE"), 505},
        {"CSeq method of another request", request("OPTIONS sip:b@example.com SIP/2.0", "8 INVITE"),
         400},
        {"unknown method, CSeq INVITE", request("NEWMETHOD sip:b@example.com SIP/2.0", "8 INVITE"),
         400},
        {"methods compared with their case",
         request("INVITE sip:b@example.com SIP/2.0", "8 invite"), 400},
        {"consistent request", request("OPTIONS sip:b@example.com SIP/2.0", "1 OPTIONS"), 0},
        {"version in lower case", request("OPTIONS sip:b@example.com sip/2.0", "1 OPTIONS"), 0},
        {"ACK is never answered", request("ACK sip:b@example.com SIP/7.0", "1 INVITE"), 0},
        {"no Via to answer along", request("OPTIONS sip:b@example.com SIP/7.0", "1 OPTIONS", ""),
         0},
        {"a response",
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@h>;"
         "tag=1\r\nTo: <sip:b@h>\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\n\r\n",
         0},
    };
    for (const auto& c : cases) {
        parsed p(c.text);
        ASSERT_NE(p.m, nullptr) << c.what;
        EXPECT_EQ(refusal_status(p.m), c.status) << c.what;
    }
    EXPECT_EQ(refusal_status(nullptr), 0);
}

TEST(VubphoneRefusal, AnswerCopiesTheRequestAndGoesByTheTopVia) {
    const struct {
        const char* via;
        const char* host;
        int port;
    } cases[] = {
        {"Via: SIP/7.0/UDP 10.0.0.7:5070;branch=z9hG4bK1\r\n", "10.0.0.7", 5070},
        {"Via: SIP/7.0/UDP 10.0.0.7;branch=z9hG4bK1\r\n", "10.0.0.7", 5060},
        {"Via: SIP/7.0/UDP h.example.com:5070;received=10.1.1.1;rport=6000;branch=z9hG4bK1\r\n",
         "10.1.1.1", 6000},
        {"Via: SIP/7.0/UDP 10.0.0.7;maddr=10.2.2.2;branch=z9hG4bK1\r\n"
         "Via: SIP/2.0/UDP 10.3.3.3:7000;branch=z9hG4bK2\r\n",
         "10.2.2.2", 5060},
    };
    for (const auto& c : cases) {
        parsed p(request("OPTIONS sip:b@example.com SIP/7.0", "1 OPTIONS", c.via));
        ASSERT_NE(p.m, nullptr) << c.via;
        std::string text, host;
        int port = 0;
        ASSERT_TRUE(refusal_build(p.m, 505, "UA/1", &text, &host, &port)) << c.via;
        EXPECT_EQ(host, c.host) << c.via;
        EXPECT_EQ(port, c.port) << c.via;
        EXPECT_EQ(text.rfind("SIP/2.0 505 Version Not Supported\r\n", 0), 0u) << text;
        EXPECT_NE(text.find("CSeq: 1 OPTIONS\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Call-ID: c1@example.com\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("User-Agent: UA/1\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("To: <sip:b@example.com>;tag="), std::string::npos) << text;
        // Every Via of the request, the first one unchanged.
        EXPECT_NE(text.find(std::string(c.via).substr(0, std::string(c.via).find("\r\n"))),
                  std::string::npos)
            << text;
    }
}

}  // namespace
