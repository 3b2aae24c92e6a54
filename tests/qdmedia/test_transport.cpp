// RTP transports: the rtp-port grammar, port choice, RC4, addresses, readiness and the factory.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/sockreg.h"
#include "qd/crypt/rc4.h"
#include "qd/rtp/transport.h"
#include "tests/qdmedia/helpers.h"
#include "tests/qdmedia/udp_peer.h"

namespace {

using namespace qdmedia_test;

std::vector<int> candidates(const char* list) {
    std::vector<int> out;
    const char* cursor = list;
    while (*cursor == ' ') ++cursor;
    int previous = 0;
    for (int i = 0; i < 1000; ++i) {
        int p = get_rtp_port_range(previous, &cursor);
        if (p < 0) break;
        out.push_back(p);
        if (p == 0) break;
        previous = p;
    }
    return out;
}

TEST(QdmediaTransport, PortListGrammar) {
    struct Case {
        const char* list;
        std::vector<int> ports;
    } cases[] = {
        {"10000-10010", {10000, 10002, 10004, 10006, 10008, 10010}},
        {"5004,6000", {5004, 6000}},
        {"  5004 ; 6000:7000", {5004, 6000, 7000}},
        {"10000-10003", {10000, 10002}},
        {"0x1388, 010", {5000, 8}},
        {"0", {0}},
        {"5000,0", {5000, 0}},
        {"abc", {}},
        {"", {}},
        {"5000,x,6000", {5000}},
        {"5000-", {5000}},
    };
    for (const Case& c : cases) EXPECT_EQ(candidates(c.list), c.ports) << c.list;
    std::vector<int> only_minus = candidates("-100");
    ASSERT_EQ(only_minus.size(), 50u);
    EXPECT_EQ(only_minus.front(), 2);
    EXPECT_EQ(only_minus.back(), 100);
}

// Loopback UDP ports [base, base + count) that are free now.
int free_even_base(int count) {
    for (int base = 40000 + (getpid() % 500) * 20; base < 65000; base += 20) {
        std::vector<int> fds;
        bool ok = true;
        for (int p = base; p < base + count; ++p) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(p));
            ok = ok && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            fds.push_back(fd);
        }
        for (int fd : fds) close(fd);
        if (ok) return base;
    }
    return -1;
}

int take_port(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

class QdmediaTransportTest : public testing::Test {
  protected:
    void TearDown() override { set_options({}); }
};

TEST_F(QdmediaTransportTest, ConfiguredRangeSkipsTakenPairsAndNeverFallsBack) {
    int base = free_even_base(6);
    ASSERT_GT(base, 0);
    std::string range = std::to_string(base) + "-" + std::to_string(base + 4);
    set_options({{"rtp-port", range.c_str()}});
    int busy0 = take_port(base), busy1 = take_port(base + 1);
    {
        rtp_transport t;
        ASSERT_EQ(t.open(0), 0);
        EXPECT_EQ(local_port(t.get_rtp_socket()), base + 2);
        EXPECT_EQ(local_port(t.get_rtcp_socket()), base + 3);
        EXPECT_TRUE(fcntl(t.get_rtp_socket(), F_GETFL) & O_NONBLOCK);
    }
    int busy3 = take_port(base + 3), busy4 = take_port(base + 4);
    {
        rtp_transport t;
        EXPECT_EQ(t.open(0), -EBUSY);
        EXPECT_EQ(t.get_rtp_socket(), -1);
    }
    for (int fd : {busy0, busy1, busy3, busy4}) close(fd);
}

TEST_F(QdmediaTransportTest, ImpossiblePortsEndARangeAtOnce) {
    set_options({{"rtp-port", "65536-2000000000,0"}});
    rtp_transport t;
    ASSERT_EQ(t.open(0), 0);
    EXPECT_EQ(local_port(t.get_rtp_socket()) % 2, 0);
    set_options({{"rtp-port", "70000"}});
    rtp_transport u;
    EXPECT_EQ(u.open(0), -EBUSY);
}

TEST_F(QdmediaTransportTest, RandomEvenPortsWhenTheListSaysZero) {
    for (const char* value : {static_cast<const char*>("0"), static_cast<const char*>(nullptr)}) {
        if (value)
            set_options({{"rtp-port", value}});
        else
            set_options({});
        rtp_transport t;
        ASSERT_EQ(t.open(0), 0);
        int p = local_port(t.get_rtp_socket());
        EXPECT_EQ(p % 2, 0);
        EXPECT_GE(p, 5000);
        EXPECT_EQ(local_port(t.get_rtcp_socket()), p + 1);
        // Media sockets never block the loop, random ports included.
        EXPECT_TRUE(fcntl(t.get_rtp_socket(), F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(t.get_rtcp_socket(), F_GETFL) & O_NONBLOCK);
    }
    int base = free_even_base(2);
    int busy = take_port(base + 1);
    std::string list = std::to_string(base) + ",0";
    set_options({{"rtp-port", list.c_str()}});
    rtp_transport t;
    ASSERT_EQ(t.open(0), 0);
    EXPECT_NE(local_port(t.get_rtp_socket()), base);
    close(busy);
}

TEST_F(QdmediaTransportTest, SocketOptions) {
    auto value = [](int fd, int level, int name) {
        int v = -1;
        socklen_t l = sizeof(v);
        getsockopt(fd, level, name, &v, &l);
        return v;
    };
    set_options({{"rtp-tos", "0xb8"}});
    rtp_transport t;
    ASSERT_EQ(t.open(0), 0);
    for (int fd : {t.get_rtp_socket(), t.get_rtcp_socket()}) {
        EXPECT_EQ(value(fd, SOL_SOCKET, SO_PRIORITY), 6);
        EXPECT_EQ(value(fd, IPPROTO_IP, IP_TOS), 0xb8);
    }
    set_options({{"rtp-tos", "high"}});
    rtp_transport u;
    testing::internal::CaptureStderr();
    ASSERT_EQ(u.open(0), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("rtp-tos"), std::string::npos);
    EXPECT_EQ(value(u.get_rtp_socket(), IPPROTO_IP, IP_TOS), 0);
}

struct Pair {
    rtp_transport a, b;
    Pair() {
        a.open(0);
        b.open(0);
        sockaddr_in ar = loopback(local_port(b.get_rtp_socket())),
                    ac = loopback(local_port(b.get_rtcp_socket()));
        sockaddr_in br = loopback(local_port(a.get_rtp_socket())),
                    bc = loopback(local_port(a.get_rtcp_socket()));
        a.set_remote_addr(&ar, &ac);
        b.set_remote_addr(&br, &bc);
    }
};

TEST_F(QdmediaTransportTest, Rc4KeyScramblesWholePacketsAlike) {
    set_options({{"rc4-key", "media key"}});
    Pair p;
    std::vector<uint8_t> plain = rtp_bytes(0, 1, 2, 3, 20), work = plain;
    ASSERT_EQ(p.a.send_rtp(work), 32);
    uint8_t buf[64];
    ASSERT_EQ(p.b.recv_rtp(buf, nullptr), 32);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 32), plain);
    // Every packet starts the key stream afresh.
    work = plain;
    ASSERT_EQ(p.a.send_rtcp(work), 32);
    ASSERT_EQ(p.b.recv_rtcp(buf, nullptr), 32);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 32), plain);
}

TEST_F(QdmediaTransportTest, Rc4OnTheWireAndTheEmptyKey) {
    for (const char* key : {"k", ""}) {
        set_options({{"rc4-key", key}});
        rtp_transport a;
        a.open(0);
        set_options({});
        UdpPeer peer;
        sockaddr_in to = peer.address();
        a.set_remote_addr(&to, nullptr);
        std::vector<uint8_t> plain(16, 0), work = plain;
        a.send_rtp(work);
        auto got = peer.drain();
        ASSERT_EQ(got.size(), 1u);
        std::vector<uint8_t> expect(16, 0);
        rc4_state st;
        rc4_setup(&st, reinterpret_cast<const uint8_t*>(key), strlen(key));
        rc4_crypt(&st, expect.data(), expect.size());
        EXPECT_EQ(got[0], expect) << "key \"" << key << "\"";
        // A datagram of 0 bytes is passed on as it is.
        peer.send_to(local_port(a.get_rtp_socket()), {});
        uint8_t buf[8];
        EXPECT_EQ(a.recv_rtp(buf, nullptr), 0);
    }
}

TEST_F(QdmediaTransportTest, ReceiveReportsTheSourceAndWouldBlock) {
    rtp_transport t;
    t.open(0);
    uint8_t buf[64];
    EXPECT_EQ(t.recv_rtp(buf, nullptr), -1);
    UdpPeer peer;
    peer.send_to(local_port(t.get_rtp_socket()), {1, 2, 3});
    sockaddr_in src{};
    EXPECT_EQ(t.recv_rtp(buf, &src), 3);
    EXPECT_EQ(ntohs(src.sin_port), local_port(peer.fd()));
    sockaddr_in remote{};
    t.get_remote_addr(&remote, nullptr);
    EXPECT_EQ(remote.sin_family, 0) << "receiving alone moves nothing";
}

TEST_F(QdmediaTransportTest, SymmetricLatchNeedsTheFlag) {
    sockaddr_in src = loopback(7000);
    rtp_transport plain;
    plain.open(0);
    plain.latch_rtp_source(src);
    sockaddr_in remote{};
    plain.get_remote_addr(&remote, nullptr);
    EXPECT_EQ(remote.sin_port, 0);
    rtp_transport sym;
    sym.open(RTP_FLAG_SYMMETRIC);
    sym.latch_rtp_source(src);
    sym.get_remote_addr(&remote, nullptr);
    EXPECT_EQ(ntohs(remote.sin_port), 7000);
}

TEST_F(QdmediaTransportTest, RemoteAddressesMustBeIpv4) {
    rtp_transport t;
    sockaddr_in good = loopback(6000), bad = loopback(6002);
    bad.sin_family = AF_INET6;
    EXPECT_EQ(t.set_remote_addr(&good, &bad), -EINVAL);
    sockaddr_in rtp{}, rtcp{};
    t.get_remote_addr(&rtp, &rtcp);
    EXPECT_EQ(rtp.sin_family, 0) << "nothing changed";
    EXPECT_EQ(t.set_remote_addr(&good, nullptr), 0);
    t.get_remote_addr(&rtp, &rtcp);
    EXPECT_EQ(ntohs(rtp.sin_port), 6000);
    EXPECT_EQ(rtcp.sin_family, 0);
}

TEST_F(QdmediaTransportTest, LocalAddressNeedsAReference) {
    rtp_transport closed;
    sockaddr_in a{};
    EXPECT_EQ(closed.get_local_addr(&a, nullptr), -EAGAIN);
    rtp_transport t;
    t.open(0);
    EXPECT_EQ(t.get_local_addr(&a, nullptr), -EAGAIN);
}

TEST_F(QdmediaTransportTest, PortForwardAdvertisesTheGateway) {
    set_options({{"portfwd-gwaddr", "192.0.2.7"}});
    ASSERT_EQ(rtp_transport_init(1, 0), 0);
    std::unique_ptr<rtp_transport> t = rtp_transport_factory->create(0, 0);
    ASSERT_EQ(t->open(0), 0);
    sockaddr_in rtp{}, rtcp{};
    ASSERT_EQ(t->get_local_addr(&rtp, &rtcp), 0);
    EXPECT_EQ(rtp.sin_addr.s_addr, inet_addr("192.0.2.7"));
    EXPECT_EQ(ntohs(rtp.sin_port), local_port(t->get_rtp_socket()));
    EXPECT_EQ(ntohs(rtcp.sin_port), local_port(t->get_rtcp_socket()));
    sockaddr_in lo = loopback(9000);
    t->set_remote_addr(&lo, nullptr);
    ASSERT_EQ(t->get_local_addr(&rtp, nullptr), 0);
    EXPECT_EQ(rtp.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    ASSERT_EQ(rtp_transport_init(0, 0), 0);
}

struct Seen {
    int calls = 0;
    int which = 0;
    rtp_transport* t = nullptr;
};
void note(void* arg, rtp_transport* t, int which) {
    auto* s = static_cast<Seen*>(arg);
    s->calls++;
    s->which |= which;
    s->t = t;
    uint8_t buf[64];
    if (which == RTP_EV_RTP_IN) t->recv_rtp(buf, nullptr);
}

TEST_F(QdmediaTransportTest, ReadinessCallbacks) {
    rtp_transport t;
    t.open(0);
    Seen seen;
    t.poll(RTP_EV_RTP_IN, &seen, note);
    UdpPeer peer;
    peer.send_to(local_port(t.get_rtp_socket()), {1});
    int ready = sockreg_poll(1000);
    ASSERT_GT(ready, 0);
    dispatch_sock_events(ready);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.which, RTP_EV_RTP_IN);
    EXPECT_EQ(seen.t, &t);
    t.poll(RTP_EV_RTP_IN, nullptr, nullptr);
    peer.send_to(local_port(t.get_rtp_socket()), {1});
    dispatch_sock_events(sockreg_poll(0));
    EXPECT_EQ(seen.calls, 1);
}

std::unique_ptr<rtp_transport> relay_stand_in(uint16_t, uint16_t) {
    return std::make_unique<rtp_transport>();
}
int g_prepared = -1;
int prepare(int count) {
    g_prepared = count;
    return 0;
}

TEST_F(QdmediaTransportTest, FactoryKinds) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(rtp_transport_init(4, 38), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown arg: 4"), std::string::npos);
    rtp_transport_provide(2, nullptr, nullptr);
    EXPECT_EQ(rtp_transport_init(2, 38), -1) << "no relay transport linked";
    ASSERT_EQ(rtp_transport_provide(2, prepare, relay_stand_in), 0);
    EXPECT_EQ(rtp_transport_init(2, 38), 0);
    EXPECT_EQ(g_prepared, 38);
    EXPECT_EQ(rtp_transport_factory->create, relay_stand_in);
    ASSERT_EQ(rtp_transport_init(0, 0), 0);
    EXPECT_EQ(rtp_transport_factory->create, rtpudp_create);
}

}  // namespace
