// The STUN RTP transport and its pool on loopback: the address advertised, the probes toward a
// new peer and the media held back meanwhile, what a packet from the peer or from the STUN
// server does, close and re-open, the pool's start-up learning with its 30 s refresh, and what
// datagrams from anyone do to start-up and to the log.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/log.h"
#include "framework/options.h"
#include "framework/sockreg.h"
#include "qd/rtp/stuntp.h"
#include "tests/qdmedia/helpers.h"
#include "tests/qdmedia/udp_peer.h"

namespace {

using namespace qdmedia_test;
using bytes = std::vector<uint8_t>;

const app_option kStunOptions[] = {
    {"stun-server", 0, nullptr, OPT_TEXT, "stun server"},
    {nullptr, 0, nullptr, OPT_FLAG, nullptr},
};

sockaddr_in at(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_aton(ip, &a.sin_addr);
    return a;
}

int udp_on(const char* ip) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = at(ip, 0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

void put16(bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// A Binding Response to the request (its transaction id at bytes 4-19) mapping ip:port.
bytes answer(const bytes& request, uint32_t ip, uint16_t port) {
    bytes m;
    put16(m, 0x0101);
    put16(m, 12);
    m.insert(m.end(), request.begin() + 4, request.begin() + 20);
    put16(m, 0x0001);
    put16(m, 8);
    m.insert(m.end(), {0, 1});
    put16(m, port);
    for (int s = 24; s >= 0; s -= 8) m.push_back(static_cast<uint8_t>(ip >> s));
    return m;
}

bytes recv_one(int fd, int ms, sockaddr_in* from = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    bytes b(2048);
    sockaddr_in f{};
    socklen_t fl = sizeof(f);
    ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&f), &fl);
    if (from) *from = f;
    b.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return b;
}

std::vector<bytes> drain(int fd) {
    std::vector<bytes> out;
    for (bytes b = recv_one(fd, 0); !b.empty(); b = recv_one(fd, 0)) out.push_back(b);
    return out;
}

size_t count_of(const std::vector<bytes>& got, const bytes& what) {
    size_t n = 0;
    for (const bytes& b : got) n += b == what;
    return n;
}

const bytes kProbe = {'h', 'a'};

// The STUN server on 127.0.0.3 (which the transport tells apart by its IP), a pool of one session
// made by hand whose public addresses are given, and the peer on 127.0.0.2.
class StunTransport : public testing::Test {
  protected:
    void SetUp() override {
        use_fake_clock();
        server = udp_on("127.0.0.3");
        app_options() = Options(kStunOptions);
        std::string text = "127.0.0.3:" + std::to_string(local_port(server));
        app_options().store(kStunOptions[0], text.c_str());
        ASSERT_EQ(resolve_stun_addr(), 0);
        peer = udp_on("127.0.0.2");
        session = new rtpstun_session;
        stun_handler_init(&session->rtp);
        stun_handler_init(&session->rtcp);
        set_udp_socket(&session->rtp, udp_on("0.0.0.0"));
        set_udp_socket(&session->rtcp, udp_on("0.0.0.0"));
        socklen_t l = sizeof(sockaddr_in);
        set_stun_servaddr(&session->rtp, &rtpstun_server(), &l);
        set_stun_servaddr(&session->rtcp, &rtpstun_server(), &l);
        session->rtp.public_addr = at("192.0.2.7", 40000);
        session->rtcp.public_addr = at("192.0.2.7", 40001);
        pool.head = session;
        rtpstun_session_manager = &pool;
    }
    void TearDown() override {
        t.close();
        rtpstun_session_manager = nullptr;
        if (pool.head == session) rtpstun_session_manager_alloc(&pool);  // idle receivers off
        close(session->rtp.udp);
        close(session->rtcp.udp);
        if (session->rtp_probe) destroy_timer(session->rtp_probe);
        if (session->rtcp_probe) destroy_timer(session->rtcp_probe);
        delete session;
        close(server);
        close(peer);
        for (int i = 0; i < 4; ++i) pfd_defragment();
        app_options() = Options(kStunOptions);
        timer_set_clock(nullptr);
    }
    uint16_t peer_port() const { return local_port(peer); }
    sockaddr_in peer_addr() const { return at("127.0.0.2", peer_port()); }
    int send_media() {
        bytes rtp(20, 0x80);
        return t.send_rtp(rtp);
    }
    void tick(int n) {
        for (int i = 0; i < n; ++i) advance_ms(50);
    }

    int server = -1;
    int peer = -1;
    rtpstun_pool pool;
    rtpstun_session* session = nullptr;
    rtp_stun_transport t;
};

TEST_F(StunTransport, AdvertisesThePublicAddressesAndNothingWithoutThem) {
    ASSERT_EQ(t.open(RTP_FLAG_SYMMETRIC), 0);
    EXPECT_EQ(t.flags(), 0u);  // the STUN receive path always learns the source
    EXPECT_EQ(t.get_rtp_socket(), session->rtp.udp);
    sockaddr_in rtp{}, rtcp{};
    ASSERT_EQ(t.get_local_addr(&rtp, &rtcp), 0);
    EXPECT_STREQ(inet_ntoa(rtp.sin_addr), "192.0.2.7");
    EXPECT_EQ(ntohs(rtp.sin_port), 40000);
    EXPECT_EQ(ntohs(rtcp.sin_port), 40001);
    t.close();
    EXPECT_EQ(pool.head, session);
    // A socket the server never answered for has no public address to advertise.
    session->rtp.public_addr = sockaddr_in{};
    ASSERT_EQ(t.open(0), 0);
    sockaddr_in p = peer_addr();
    ASSERT_EQ(t.set_remote_addr(&p, &p), 0);
    EXPECT_EQ(t.get_local_addr(&rtp, nullptr), -EAGAIN);
    EXPECT_EQ(t.get_local_addr(nullptr, &rtcp), 0);
}

TEST_F(StunTransport, ProbesHoldMediaBackUntilThe30thAndStopAfterThe41st) {
    ASSERT_EQ(t.open(0), 0);
    sockaddr_in p = peer_addr();
    ASSERT_EQ(t.set_remote_addr(&p, nullptr), 0);
    EXPECT_TRUE(session->rtp_probing);
    EXPECT_FALSE(session->rtcp_probing);
    // Each probe: "ha" with TTL 4.
    int on = 1;
    setsockopt(peer, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
    tick(1);
    char buf[8];
    int ttl = 0;
    ASSERT_EQ(recv_with_ttl(peer, buf, sizeof(buf), MSG_DONTWAIT, &ttl), 2);
    EXPECT_EQ(ttl, 4);
    tick(28);
    EXPECT_EQ(send_media(), 0);  // 29 probes so far: held back
    tick(1);
    EXPECT_EQ(send_media(), 20);
    std::vector<bytes> got = drain(peer);
    EXPECT_EQ(count_of(got, kProbe), 29u);
    EXPECT_EQ(got.size(), 30u);
    // The same address again only starts the count afresh.
    ASSERT_EQ(t.set_remote_addr(&p, nullptr), 0);
    EXPECT_EQ(send_media(), 0);
    tick(60);
    got = drain(peer);
    EXPECT_EQ(count_of(got, kProbe), 41u);
    EXPECT_FALSE(session->rtp_probing);
    EXPECT_EQ(send_media(), 20);
}

TEST_F(StunTransport, APacketFromThePeerEndsTheProbesAndBecomesTheDestination) {
    ASSERT_EQ(t.open(0), 0);
    sockaddr_in p = peer_addr();
    ASSERT_EQ(t.set_remote_addr(&p, nullptr), 0);
    tick(3);
    // The peer's NAT maps it elsewhere: its packet comes from another port.
    int moved = udp_on("127.0.0.2");
    sockaddr_in to = at("127.0.0.1", local_port(session->rtp.udp));
    sendto(moved, kProbe.data(), kProbe.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    bytes in(64);
    pollfd w{session->rtp.udp, POLLIN, 0};
    ASSERT_EQ(poll(&w, 1, 1000), 1);
    EXPECT_EQ(t.recv_rtp(in, nullptr), 2);
    EXPECT_FALSE(session->rtp_probing);
    EXPECT_EQ(send_media(), 20);
    EXPECT_EQ(recv_one(moved, 1000).size(), 20u);
    tick(5);
    EXPECT_EQ(count_of(drain(peer), kProbe), 3u);
    close(moved);
}

TEST_F(StunTransport, DatagramsFromTheServerAreNoPeer) {
    ASSERT_EQ(t.open(0), 0);
    sockaddr_in p = peer_addr();
    ASSERT_EQ(t.set_remote_addr(&p, nullptr), 0);
    sockaddr_in to = at("127.0.0.1", local_port(session->rtp.udp));
    auto from_server = [&](const bytes& d) {
        sendto(server, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        pollfd w{session->rtp.udp, POLLIN, 0};
        EXPECT_EQ(poll(&w, 1, 1000), 1);
        bytes in(2048);
        return t.recv_rtp(in, nullptr);
    };
    // Anything else from the server's IP is handed on, and changes neither destination nor
    // probing.
    EXPECT_EQ(from_server(bytes(24, 0x80)), 24);
    EXPECT_TRUE(session->rtp_probing);
    sockaddr_in remote{};
    t.get_remote_addr(&remote, nullptr);
    EXPECT_EQ(remote.sin_port, p.sin_port);
    // The binding timer's answer refreshes the public address and is no media.
    ASSERT_GT(send_bindingreq(&session->rtp), 0);
    bytes request = recv_one(server, 1000);
    ASSERT_GE(request.size(), 20u);
    EXPECT_EQ(from_server(answer(request, 0xC0000209, 41000)), -1);
    EXPECT_EQ(ntohs(session->rtp.public_addr.sin_port), 41000);
    EXPECT_TRUE(session->rtp_probing);
}

TEST_F(StunTransport, LoopbackOrZeroPeersAreNotProbedAndGetTheRealLocalAddress) {
    for (const char* ip : {"127.0.0.1", "0.0.0.0"}) {
        ASSERT_EQ(t.open(0), 0) << ip;
        sockaddr_in p = at(ip, 5004);
        ASSERT_EQ(t.set_remote_addr(&p, &p), 0);
        EXPECT_FALSE(session->rtp_probing);
        EXPECT_FALSE(session->rtcp_probing);
        sockaddr_in rtp{};
        // The interface toward the peer, with the socket's own port.
        int r = t.get_local_addr(&rtp, nullptr);
        if (std::string(ip) == "127.0.0.1") {
            ASSERT_EQ(r, 0);
        }
        if (r == 0) {
            EXPECT_EQ(ntohs(rtp.sin_port), local_port(session->rtp.udp)) << ip;
            EXPECT_STRNE(inet_ntoa(rtp.sin_addr), "192.0.2.7") << ip;
        }
        tick(3);
        EXPECT_EQ(count_of(drain(peer), kProbe), 0u) << ip;
        t.close();
    }
}

TEST_F(StunTransport, CloseStopsTheProbesAndGivesTheSocketsBackOpen) {
    ASSERT_EQ(t.open(0), 0);
    sockaddr_in p = peer_addr();
    ASSERT_EQ(t.set_remote_addr(&p, &p), 0);
    tick(2);
    t.close();
    EXPECT_EQ(t.get_rtp_socket(), -1);
    EXPECT_FALSE(session->rtp_probing);
    EXPECT_EQ(session->rtp_probes, 0);
    EXPECT_EQ(pool.head, session);
    tick(10);
    EXPECT_EQ(count_of(drain(peer), kProbe), 4u);  // two ticks, RTP and RTCP
    EXPECT_NE(fcntl(session->rtp.udp, F_GETFD), -1);
    EXPECT_NE(fcntl(session->rtcp.udp, F_GETFD), -1);
    // The remote address kept by the transport starts the probes again at the next open.
    ASSERT_EQ(t.open(0), 0);
    EXPECT_TRUE(session->rtp_probing);
    // Opening an open transport gives its session back first; the pool's sockets stay open.
    ASSERT_EQ(t.open(0), 0);
    EXPECT_EQ(pool.head, nullptr);
    EXPECT_NE(fcntl(session->rtp.udp, F_GETFD), -1);
    t.close();
    EXPECT_EQ(pool.head, session);
    rtp_stun_transport other;
    ASSERT_EQ(other.open(0), 0);
    EXPECT_EQ(t.open(0), -EBUSY);
    other.close();
}

TEST_F(StunTransport, StunServerOption) {
    struct Case {
        const char* value;
        int result;
        int port;
    } cases[] = {
        {"127.0.0.9", 0, 3478},     {"127.0.0.9:5000", 0, 5000}, {"", -1, 0},
        {"127.0.0.9:", -1, 0},      {"127.0.0.9:x", -1, 0},      {"127.0.0.9:0", -1, 0},
        {"127.0.0.9:65536", -1, 0}, {"127.0.0.9:12ab", -1, 0},   {"127.0.0.9:-1", -1, 0},
    };
    for (const Case& c : cases) {
        app_options() = Options(kStunOptions);
        app_options().store(kStunOptions[0], c.value);
        ASSERT_EQ(resolve_stun_addr(), c.result) << c.value;
        if (c.result == 0) {
            EXPECT_STREQ(inet_ntoa(rtpstun_server().sin_addr), "127.0.0.9");
            EXPECT_EQ(ntohs(rtpstun_server().sin_port), c.port) << c.value;
        }
    }
    app_options() = Options(kStunOptions);
    EXPECT_EQ(resolve_stun_addr(), -1);  // absent
}

// --- Start-up: learning the public addresses ---

struct ServerThread {
    explicit ServerThread(int fd, bool answering) : fd(fd) {
        worker = std::thread([this, answering] {
            while (!stop) {
                sockaddr_in from{};
                bytes req = recv_one(this->fd, 50, &from);
                if (req.size() < 20) continue;
                ++requests;
                if (!answering) continue;
                bytes a = answer(req, 0xC0000201, static_cast<uint16_t>(ntohs(from.sin_port) + 1));
                sendto(this->fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       sizeof(from));
            }
        });
    }
    ~ServerThread() {
        stop = true;
        worker.join();
    }
    int fd;
    std::atomic<bool> stop{false};
    std::atomic<int> requests{0};
    std::thread worker;
};

TEST_F(StunTransport, StartUpLearnsEachSocketsMappingAndRefreshesItEvery30s) {
    ServerThread srv(server, true);
    rtpstun_pool* saved = rtpstun_session_manager;
    ASSERT_EQ(rtpstun_session_manager_init(1), 0);
    rtpstun_session* s = rtpstun_session_manager->head;
    ASSERT_NE(s, nullptr);
    int port = local_port(s->rtp.udp);
    EXPECT_EQ(port % 2, 0);
    EXPECT_GE(port, 5000);
    EXPECT_EQ(local_port(s->rtcp.udp), port + 1);
    EXPECT_STREQ(inet_ntoa(s->rtp.public_addr.sin_addr), "192.0.2.1");
    EXPECT_EQ(ntohs(s->rtp.public_addr.sin_port), port + 1);
    EXPECT_EQ(ntohs(s->rtcp.public_addr.sin_port), port + 2);
    int before = srv.requests;
    advance_ms(29999);
    EXPECT_EQ(srv.requests, before);
    advance_ms(1);
    for (int i = 0; i < 100 && srv.requests < before + 2; ++i) usleep(10000);
    EXPECT_EQ(srv.requests, before + 2);
    destroy_timer(s->rtp_binding);
    destroy_timer(s->rtcp_binding);
    ASSERT_EQ(rtpstun_session_manager_alloc(rtpstun_session_manager), s);  // idle receivers off
    close(s->rtp.udp);
    close(s->rtcp.udp);
    delete s;
    delete rtpstun_session_manager;
    rtpstun_session_manager = saved;
}

TEST_F(StunTransport, ASilentServerGetsTenRequestsWhateverElseArrives) {
    ServerThread srv(server, false);
    stun_handler h;
    stun_handler_init(&h);
    set_udp_socket(&h, udp_on("127.0.0.1"));
    // Someone sends junk every 50 ms: it must not hold the requests back.
    std::atomic<bool> stop{false};
    std::thread junk([&] {
        sockaddr_in to = at("127.0.0.1", local_port(h.udp));
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
        while (!stop && std::chrono::steady_clock::now() < end) {
            sendto(peer, "junk", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            usleep(50000);
        }
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get_nat_addr(&h), -1);
    auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    junk.join();
    EXPECT_LT(took, std::chrono::seconds(5));
    for (int i = 0; i < 50 && srv.requests < 10; ++i) usleep(10000);
    EXPECT_EQ(srv.requests, 10);
    EXPECT_EQ(h.public_addr.sin_family, 0);
    close(h.udp);
}

TEST_F(StunTransport, DatagramsFromAnyoneOnAnIdleSessionAddFewLogLines) {
    char path[] = "/tmp/qdmedia-stunlog-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(set_log_file(path), 0);
    rtpstun_session_manager_free(&pool, rtpstun_session_manager_alloc(&pool));  // idle receivers
    sockaddr_in to = at("127.0.0.1", local_port(session->rtp.udp));
    for (int i = 0; i < 200; ++i) {
        sendto(peer, "junk", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        int ready = sockreg_poll(100);
        if (ready > 0) dispatch_sock_events(ready);
    }
    EXPECT_EQ(recv_one(session->rtp.udp, 0).size(), 0u);  // every one was read
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    size_t lines = 0;
    for (size_t at = text.str().find("recvfrom remote_rtpaddr"); at != std::string::npos;
         at = text.str().find("recvfrom remote_rtpaddr", at + 1))
        ++lines;
    EXPECT_LE(lines, 10u);
    set_log_file("/dev/stderr");
    unlink(path);
}

}  // namespace
