// The running phone's receive path: OPTIONS answered through a server transaction onto the SIP
// socket's send queue, repeats absorbed by that transaction, and hostile datagrams dropped
// without a transaction or an answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "vub/core/app.h"
#include "vub/phone/info.h"
#include "vub/phone/sipphone.h"

namespace {

int free_udp_port() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

std::string options(const std::string& call_id, int via_port) {
    return "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(via_port) +
           ";branch=z9hG4bKopt1\r\n"
           "Max-Forwards: 70\r\nFrom: <sip:probe@example.org>;tag=p1\r\n"
           "To: <sip:1001@example.org>\r\nCall-ID: " +
           call_id + "\r\nCSeq: 7 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

struct Sent {
    std::string text;
    int port = 0;
};

struct VubphoneSipPhone : ::testing::Test {
    void SetUp() override {
        ASSERT_EQ(ksock_list_init(&socks), 0);
        port = std::to_string(free_udp_port());
        cfg.server = "127.0.0.1:5999";
        cfg.domain = "example.org";
        cfg.lport = port.c_str();
        cfg.user[0] = "1001";
        for (int i = 0; i < 4; ++i) cfg.login[i] = cfg.passwd[i] = cfg.display[i] = "";
        ASSERT_EQ(phone.init(nullptr), 0);
        ASSERT_EQ(phone.set_config(cfg), 0);
        ASSERT_EQ(phone.set_addr(ast_app.res), 0);
        ASSERT_EQ(phone.create_socket(socks), 0);
    }
    void TearDown() override {
        phone.destroy();
        klist_destroy(&socks);
    }
    void feed(const std::string& datagram) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(40000);
        inet_aton("127.0.0.1", &from.sin_addr);
        phone.receive(datagram.data(), datagram.size(), from);
        phone.transaction_loop();
    }
    // Takes every datagram off the SIP socket's send queue.
    std::vector<Sent> take_sent() {
        std::vector<Sent> out;
        ksock* e = ksock_find(&socks, phone.sip_fd());
        if (e == nullptr) return out;
        while (auto* b = static_cast<send_buf*>(klist_pop(&e->send_queue))) {
            Sent s;
            s.text.assign(b->data.begin(), b->data.end());
            if (b->addr.size() >= sizeof(sockaddr_in)) {
                sockaddr_in a{};
                std::memcpy(&a, b->addr.data(), sizeof a);
                s.port = ntohs(a.sin_port);
            }
            out.push_back(s);
            send_buf_destroy(b);
        }
        return out;
    }
    int transactions() const {
        osip_t* o = phone.stack();
        return osip_list_size(&o->ict_transactions) + osip_list_size(&o->ist_transactions) +
               osip_list_size(&o->nict_transactions) + osip_list_size(&o->nist_transactions);
    }

    klist socks;
    cmd_cfg cfg;
    std::string port;
    SipPhone phone;
};

TEST_F(VubphoneSipPhone, OptionsIsAnsweredToItsViaAndItsRepeatByTheSameTransaction) {
    feed(options("opt-1@test", 41000));
    std::vector<Sent> sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 41000);
    const std::string t = sent[0].text;
    EXPECT_EQ(t.rfind("SIP/2.0 200 ", 0), 0u) << t;
    EXPECT_NE(t.find(std::string("Allow: ") + kAllowText + "\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Call-ID: opt-1@test\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("CSeq: 7 OPTIONS\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("<sip:1001@127.0.0.1:" + port + ">"), std::string::npos) << t;
    EXPECT_EQ(transactions(), 1);

    // The same request again: the answer is repeated, no new transaction is made.
    feed(options("opt-1@test", 41000));
    sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, t);
    EXPECT_EQ(transactions(), 1);
}

TEST_F(VubphoneSipPhone, HostileDatagramsAreDroppedWithoutTransactionOrAnswer) {
    const std::string ok = options("x@test", 41000);
    const std::vector<std::string> cases = {
        std::string("\0\xff\x01garbage", 10),
        "\r\n\r\n",
        "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\nVia:",
        ok.substr(0, ok.size() / 2),
        // A body shorter than Content-Length says.
        "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:41000;branch=z9hG4bKb\r\n"
        "From: <sip:p@e>;tag=1\r\nTo: <sip:1001@e>\r\nCall-ID: c1\r\nCSeq: 1 OPTIONS\r\n"
        "Content-Length: 99999\r\n\r\nabc",
        // No Via: there is nowhere to answer.
        "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\nFrom: <sip:p@e>;tag=1\r\nTo: <sip:1001@e>\r\n"
        "Call-ID: c2\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
        // A response to no transaction of ours.
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:" + port +
            ";branch=z9hG4bKnone\r\nFrom: <sip:1001@e>;tag=1\r\nTo: <sip:1001@e>;tag=2\r\n"
            "Call-ID: c3\r\nCSeq: 2 REGISTER\r\nContent-Length: 0\r\n\r\n",
        // An ACK makes no transaction.
        "ACK sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:41000;branch=z9hG4bKa\r\n"
        "From: <sip:p@e>;tag=1\r\nTo: <sip:1001@e>;tag=2\r\nCall-ID: c4\r\nCSeq: 1 ACK\r\n"
        "Content-Length: 0\r\n\r\n",
        // A STUN Binding Response header with an attribute length past the datagram.
        std::string("\x01\x01\x00\x40", 4) + std::string(16, 'i') +
            std::string("\x00\x01\x00\x08", 4),
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        feed(c);
        EXPECT_TRUE(take_sent().empty());
        EXPECT_EQ(transactions(), 0);
    }
    // The receive path still answers afterwards.
    feed(ok);
    EXPECT_EQ(take_sent().size(), 1u);
}

}  // namespace
