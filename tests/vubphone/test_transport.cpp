// Receive filters: the spam pattern over whole messages, STUN answers taken only from the
// configured server for a request in flight, and the NAT rewrite of Via and Contact.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "vub/core/settings.h"
#include "vub/core/spam.h"
#include "framework/stun/stun.h"
#include "vub/phone/transport.h"
#include "vub/sipstack/message.h"

namespace {

sockaddr_in addr(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_aton(ip, &a.sin_addr);
    return a;
}

TEST(VubphoneTransport, SpamPattern) {
    const std::string dnd = "SIP/2.0 486 Do  not disturb\r\nVia: x\r\n";
    const struct {
        const char* what;
        std::string text;
        int spam;
    } cases[] = {
        {"486 with both agents",
         dnd + "User-Agent: RTC/1.2.4\r\nServer: SJLabs-SJPhone/1.0\r\n\r\n", 1},
        {"486 without server", dnd + "User-Agent: RTC/1.2\r\n\r\n", 0},
        {"486 busy",
         "SIP/2.0 486 Busy Here\r\nuser-agent: RTC/1.2\r\nServer: SJLabs-SJPhone/1.0\r\n", 0},
        {"bye from the agent", "BYE sip:a@b SIP/2.0\r\nUSER-AGENT: RTC/1.2\r\n\r\n", 1},
        {"bye from another agent", "BYE sip:a@b SIP/2.0\r\nUser-Agent: rtc/1.2\r\n\r\n", 0},
        {"cancel with both agents",
         "CANCEL sip:a@b SIP/2.0\r\nUser-Agent: RTC/1.2\r\nServer: SJLabs-SJPhone/1.0\r\n", 1},
        {"plain invite", "INVITE sip:a@b SIP/2.0\r\nUser-Agent: vub\r\n\r\n", 0},
    };
    gi_spam_filter = 1;
    ASSERT_TRUE(spam_compile());
    for (const auto& c : cases) EXPECT_EQ(transport_spam_filter(c.text.c_str()), c.spam) << c.what;
    gi_spam_filter = 0;
    EXPECT_EQ(transport_spam_filter(cases[0].text.c_str()), 0);
}

// A Binding Response for id with MAPPED-ADDRESS ip:port.
std::vector<char> answer(const unsigned char* id, uint32_t ip, uint16_t port) {
    StunMessage m{};
    m.msgHdr.msgType = BindResponseMsg;
    std::memcpy(m.msgHdr.id, id, 16);
    m.hasMappedAddress = 1;
    m.mappedAddress.ipv4.family = IPv4Family;
    m.mappedAddress.ipv4.addr = ip;
    m.mappedAddress.ipv4.port = port;
    StunAtrString none{};
    std::vector<char> buf(256);
    buf.resize(stunEncodeMessage(m, buf.data(), 256, none, false));
    return buf;
}

TEST(VubphoneTransport, StunAnswersOnlyFromServerForRequestInFlight) {
    StunProbe probe;
    const sockaddr_in server = addr("127.0.0.1", 3478);
    char req[64];
    bool first = false;
    std::vector<char> early =
        answer(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 0xC6336401, 40000);
    // Without a configured server nothing is taken.
    EXPECT_EQ(probe.filter(early.data(), early.size(), server, &first), -1);

    probe.set_server(server);
    ASSERT_EQ(probe.build_request(req, sizeof req), 28u);
    const auto* id = reinterpret_cast<const unsigned char*>(req + 4);
    std::vector<char> good = answer(id, 0xC6336401, 40000);  // 198.51.100.1:40000

    // From another port or address, or for an id never sent: ignored.
    EXPECT_EQ(probe.filter(good.data(), good.size(), addr("127.0.0.1", 3479), &first), -1);
    EXPECT_EQ(probe.filter(good.data(), good.size(), addr("127.0.0.2", 3478), &first), -1);
    EXPECT_EQ(probe.filter(early.data(), early.size(), server, &first), -1);
    // Cut short, or a SIP datagram: not a STUN answer.
    EXPECT_EQ(probe.filter(good.data(), good.size() - 1, server, &first), -1);
    const char sip[] = "SIP/2.0 200 OK\r\n\r\n....................";
    EXPECT_EQ(probe.filter(sip, sizeof sip - 1, server, &first), -1);
    EXPECT_FALSE(probe.stun_ok());
    EXPECT_TRUE(probe.public_addr().empty());

    EXPECT_EQ(probe.filter(good.data(), good.size(), server, &first), 0);
    EXPECT_TRUE(first);
    EXPECT_EQ(probe.public_addr(), "198.51.100.1:40000");
    EXPECT_EQ(probe.sip_port(), 40000);
    // The same answer again: its request is no longer in flight.
    EXPECT_EQ(probe.filter(good.data(), good.size(), server, &first), -1);

    ASSERT_EQ(probe.build_request(req, sizeof req), 28u);
    std::vector<char> second =
        answer(reinterpret_cast<const unsigned char*>(req + 4), 0xCB007105, 5060);
    EXPECT_EQ(probe.filter(second.data(), second.size(), server, &first), 0);
    EXPECT_FALSE(first);
    EXPECT_EQ(probe.public_addr(), "203.0.113.5");
    EXPECT_EQ(probe.sip_port(), 5060);
}

TEST(VubphoneTransport, OnlyTheLastRequestsStayInFlight) {
    StunProbe probe;
    const sockaddr_in server = addr("127.0.0.1", 3478);
    probe.set_server(server);
    char oldest[64], req[64];
    probe.build_request(oldest, sizeof oldest);
    for (size_t i = 0; i < StunProbe::kOutstanding; i++) probe.build_request(req, sizeof req);
    std::vector<char> stale = answer(reinterpret_cast<const unsigned char*>(oldest + 4), 1, 2);
    EXPECT_EQ(probe.filter(stale.data(), stale.size(), server, nullptr), -1);
    std::vector<char> last = answer(reinterpret_cast<const unsigned char*>(req + 4), 1, 2);
    EXPECT_EQ(probe.filter(last.data(), last.size(), server, nullptr), 0);
}

TEST(VubphoneTransport, SipSocketThatCannotBeBoundIsReported) {
    std::string error;
    // A port some other socket holds.
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = addr("127.0.0.1", 0);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    socklen_t len = sizeof any;
    getsockname(holder, reinterpret_cast<sockaddr*>(&any), &len);
    const int port = ntohs(any.sin_port);
    EXPECT_EQ(sip_socket_open("127.0.0.1", port, &error), -1);
    EXPECT_NE(error.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << error;
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    close(holder);
    int fd = sip_socket_open("127.0.0.1", port, &error);
    EXPECT_GE(fd, 0) << error;
    if (fd >= 0) close(fd);
    const std::pair<const char*, int> bad[] = {
        {"not-an-address", 5060}, {"127.0.0.1", 0}, {"127.0.0.1", 70000}};
    for (const auto& [addr, port] : bad) {
        error.clear();
        EXPECT_EQ(sip_socket_open(addr, port, &error), -1) << addr << ":" << port;
        EXPECT_FALSE(error.empty());
    }
}

osip_message_t* parse(const char* text) {
    sipstack::ensure_parser_table();
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    EXPECT_EQ(osip_message_parse(m, text), 0);
    return m;
}

std::string printed(osip_message_t* m) {
    char* s = nullptr;
    osip_message_to_str(m, &s);
    std::string out = s ? s : "";
    osip_free(s);
    return out;
}

TEST(VubphoneTransport, NatRewrite) {
    const char* head =
        " SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5:5070;branch=z9hG4bK7\r\nFrom: <sip:a@h>;tag=1\r\n"
        "To: <sip:b@h>\r\nCall-ID: n1\r\nCSeq: 1 OPTIONS\r\nContact: <sip:a@10.0.0.5:5070>\r\n"
        "Content-Length: 0\r\n\r\n";
    const sockaddr_in from = addr("198.51.100.7", 31000);

    osip_message_t* req = parse((std::string("OPTIONS sip:b@h") + head).c_str());
    EXPECT_EQ(transport_nat_rewrite(req, from), 0);
    std::string text = printed(req);
    EXPECT_NE(text.find("Via: SIP/2.0/UDP 198.51.100.7:31000;branch=z9hG4bK7"), std::string::npos)
        << text;
    EXPECT_NE(text.find("<sip:a@198.51.100.7:31000>"), std::string::npos) << text;
    osip_message_free(req);

    std::string resp = std::string("SIP/2.0 200 OK\r\n") + (std::strstr(head, "\r\n") + 2);
    osip_message_t* r = parse(resp.c_str());
    EXPECT_EQ(transport_nat_rewrite(r, from), 0);
    text = printed(r);
    EXPECT_NE(text.find("10.0.0.5:5070;branch"), std::string::npos) << text;
    EXPECT_NE(text.find("<sip:a@198.51.100.7:31000>"), std::string::npos) << text;
    osip_message_free(r);

    osip_message_t* bare = parse(
        "SIP/2.0 200 OK\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\nCall-ID: n1\r\n"
        "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(transport_nat_rewrite(bare, from), -1);
    osip_message_free(bare);
}

}  // namespace
