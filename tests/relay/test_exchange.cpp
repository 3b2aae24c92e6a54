// The relay client's command exchange against a scripted server: methods, refusals, the reply's
// address type, the server list, the modes (ext1, bind ext1, method 219 scrambling) and the
// datagram path.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "qd/relay/relay.h"
#include "qd/relay/udpconn.h"
#include "tests/relay/loop.h"
#include "tests/relay/standin.h"

namespace {

using namespace relay_test;

struct Client {
    relay* r = nullptr;
    explicit Client(const sockaddr_in& server) {
        r = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        relay_setopt(r, RELAY_OPT_SERVER, &server);
        int32_t t = 2;
        relay_setopt(r, RELAY_OPT_TIMEOUT, &t);
        relay_setopt(r, RELAY_OPT_USER, "alice");
        relay_setopt(r, RELAY_OPT_PASSWORD, "secret");
    }
    ~Client() {
        relay_close(r);
        for (int i = 0; i < 4; ++i) pump();
    }
    int bind() {
        sockaddr_in a = any_port0();
        return relay_bind(r, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // Makes the exchange non-blocking; what it reports through its entries goes to events.
    std::vector<int> events;
    void nonblocking() {
        int32_t one = 1;
        relay_setopt(r, RELAY_OPT_NONBLOCK, &one);
        relay_async_select(r, RELAY_EV_ERROR | RELAY_EV_CMD, &events, [](void* arg, int ev, int) {
            static_cast<std::vector<int>*>(arg)->push_back(ev);
        });
    }
};

TEST(RelayExchange, UserPasswordAssociation) {
    standin s;
    s.serve({});
    Client c(s.address());
    ASSERT_EQ(c.bind(), 0) << relay_get_last_error(c.r);
    s.join();
    EXPECT_EQ(s.got().offer, (bytes{5, 1, 2}));
    EXPECT_EQ(s.got().auth,
              (bytes{1, 5, 'a', 'l', 'i', 'c', 'e', 6, 's', 'e', 'c', 'r', 'e', 't'}));
    // The request names the local UDP port the datagrams come from.
    ASSERT_EQ(s.got().request.size(), 10u);
    EXPECT_EQ(bytes(s.got().request.begin(), s.got().request.begin() + 4), (bytes{5, 3, 0, 1}));
    int local = port_of(relay_socket_no(c.r));
    EXPECT_EQ((s.got().request[8] << 8) | s.got().request[9], local);
    // The advertised address: the server's IP with the local port.
    sockaddr_in pub{};
    socklen_t l = sizeof(pub);
    ASSERT_EQ(relay_getsockname(c.r, reinterpret_cast<sockaddr*>(&pub), &l), 0);
    EXPECT_EQ(pub.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(pub.sin_port), local);
    // The exchange sends one UDP keepalive request at once.
    bytes k = read_some(s.udp(), 10, 1000);
    EXPECT_EQ(k, (bytes{0xDB, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(RelayExchange, Refusals) {
    struct Case {
        script s;
        bool encrypt;
        int error;
        const char* why;
    } cases[] = {
        {{.method = 0xFF}, false, EACCES, "no acceptable method"},
        {{.method = 2, .auth_status = 1}, false, EACCES, "password refused"},
        {{.method = 2}, true, EACCES, "clear password offered to an encrypting client"},
        {{.rep = 5}, false, 5, "REP 5"},
        {{.atyp = 4}, false, EDOM, "IPv6 reply"},
    };
    for (const Case& k : cases) {
        standin s;
        s.serve(k.s);
        Client c(s.address());
        c.r->want_encrypt = k.encrypt;
        EXPECT_EQ(c.bind(), -1) << k.why;
        EXPECT_EQ(relay_get_last_error(c.r), k.error) << k.why;
        EXPECT_NE(relay_get_state(c.r), 4) << k.why;
        s.join();
        if (k.encrypt) {
            EXPECT_EQ(s.got().offer, (bytes{5, 1, 219}));
            EXPECT_TRUE(s.got().auth.empty()) << "the password must not be sent";
        }
    }
}

TEST(RelayExchange, MethodKorScramblesAndChannelIdentifier) {
    standin s;
    s.serve({.method = 219, .bnd_zero = true, .extra = {0x12, 0x34, 0x56, 0x7B}});
    Client c(s.address());
    c.r->want_encrypt = 1;
    c.r->want_udp_ext1 = 1;
    ASSERT_EQ(c.bind(), 0) << relay_get_last_error(c.r);
    s.join();
    EXPECT_EQ(s.got().offer, (bytes{5, 1, 219}));
    ASSERT_EQ(s.got().auth.size(), 5u + 22u);
    uint8_t k = s.got().auth[7];
    EXPECT_NE(k, 0);
    EXPECT_EQ(s.got().request[1], 4);
    read_some(s.udp(), 10, 1000);  // the first keepalive

    // Out: the identifier with 01 in byte 3's low bits, the payload XORed with k. BND 0.0.0.0
    // means the server's own address.
    sockaddr_in peer = loopback(4000);
    ASSERT_EQ(relay_sendto(c.r, "abc", 3, 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)), 3);
    bytes d = read_some(s.udp(), 13, 1000);
    ASSERT_EQ(d.size(), 13u);
    EXPECT_EQ(bytes(d.begin(), d.begin() + 4), (bytes{0x12, 0x34, 0x56, 0x79}));
    EXPECT_EQ(d[10], 'a' ^ k);
    EXPECT_EQ(d[12], 'c' ^ k);

    // In: unscrambled, with the header's source.
    sockaddr_in client = loopback(port_of(relay_socket_no(c.r)));
    uint8_t in[12] = {0,
                      0,
                      0,
                      1,
                      10,
                      9,
                      8,
                      7,
                      0x13,
                      0x88,
                      static_cast<uint8_t>('h' ^ k),
                      static_cast<uint8_t>('i' ^ k)};
    sendto(s.udp(), in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
    char buf[64];
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    ASSERT_EQ(relay_wait_socket(c.r, POLLIN, 1000), 1);
    ASSERT_EQ(relay_recvfrom(c.r, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");
    EXPECT_STREQ(inet_ntoa(from.sin_addr), "10.9.8.7");
    EXPECT_EQ(ntohs(from.sin_port), 5000);
}

TEST(RelayExchange, BindExt1TakesThePublicPortFromTheServer) {
    standin s;
    s.serve({.extra = {0x9C, 0x40}});
    Client c(s.address());
    c.r->want_bind_ext1 = 1;
    ASSERT_EQ(c.bind(), 0) << relay_get_last_error(c.r);
    s.join();
    EXPECT_EQ(s.got().request[8], 0);  // port 0 asked for
    EXPECT_EQ(s.got().request[9], 0);
    sockaddr_in pub{};
    socklen_t l = sizeof(pub);
    ASSERT_EQ(relay_getsockname(c.r, reinterpret_cast<sockaddr*>(&pub), &l), 0);
    EXPECT_EQ(ntohs(pub.sin_port), 40000);
}

TEST(RelayExchange, ServerListMovesOnWhenTheServerIsDown) {
    standin up;
    sockaddr_in down = loopback(port_of(up.udp()));  // a UDP port: nothing listens on TCP there
    std::string list_down = std::string("127.0.0.1:") + std::to_string(ntohs(down.sin_port));
    std::string list_up = std::string("127.0.0.1:") + std::to_string(ntohs(up.address().sin_port));
    ASSERT_EQ(relay_server_list_set({list_down, list_up}, 1080), 0);
    relay* first = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    relay_setopt(first, RELAY_OPT_USER, "alice");
    relay_setopt(first, RELAY_OPT_PASSWORD, "secret");
    sockaddr_in a = any_port0();
    EXPECT_EQ(relay_bind(first, reinterpret_cast<sockaddr*>(&a), sizeof(a)), -1);
    EXPECT_EQ(relay_get_last_error(first), ECONNREFUSED);
    EXPECT_EQ(relay_current_server().sin_port, up.address().sin_port);
    relay_close(first);

    up.serve({});
    relay* second = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    relay_setopt(second, RELAY_OPT_USER, "alice");
    relay_setopt(second, RELAY_OPT_PASSWORD, "secret");
    EXPECT_EQ(relay_bind(second, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    up.join();
    relay_close(second);
    relay_server_list_set({}, 1080);
    for (int i = 0; i < 4; ++i) pump();
}

TEST(RelayExchange, ANonBlockingExchangeWithoutTimeOutWaitsForTheChannelIdentifierASecond) {
    standin s;
    s.serve({});  // the reply, and no channel identifier after it
    Client c(s.address());
    c.r->want_udp_ext1 = 1;
    int32_t zero = 0;
    relay_setopt(c.r, RELAY_OPT_TIMEOUT, &zero);
    c.nonblocking();
    const std::vector<int>& got = c.events;
    ASSERT_EQ(c.bind(), -1);
    // Should the client wait on, the relay gives up on it after 4 s.
    std::atomic<bool> over{false};
    std::thread closer([&] {
        s.join();
        for (int i = 0; i < 40 && !over; ++i) usleep(100000);
        if (!over) s.close_ctrl();
    });
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 600 && got.empty(); ++i) pump(10);
    const auto waited = std::chrono::steady_clock::now() - started;
    over = true;
    closer.join();
    EXPECT_EQ(got, (std::vector<int>{520}));
    EXPECT_EQ(relay_get_last_error(c.r), ETIMEDOUT);
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

// The bytes after the reply are read by the exchange like the rest: the loop goes on while the
// relay holds them back, and they are taken whole when they come. (A client that waited for them
// inside the loop would hold the only thread that can release them, and fail at its time-out.)
TEST(RelayExchange, TheLoopRunsWhileTheRelayHoldsBackWhatFollowsTheReply) {
    standin s;
    s.serve({.extra = {0x9C, 0x41, 0x12, 0x34, 0x56, 0x7B}, .extra_held = 5});
    Client c(s.address());
    c.r->want_udp_ext1 = 1;
    c.r->want_bind_ext1 = 1;
    c.nonblocking();
    const std::vector<int>& got = c.events;
    ASSERT_EQ(c.bind(), -1);
    ASSERT_EQ(relay_get_last_error(c.r), EINPROGRESS);
    for (int i = 0; i < 500 && !s.replied(); ++i) pump(10);
    ASSERT_TRUE(s.replied());
    for (int i = 0; i < 10; ++i) pump(10);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(relay_get_state(c.r), 3);
    s.release();
    for (int i = 0; i < 500 && got.empty(); ++i) pump(10);
    ASSERT_EQ(got, (std::vector<int>{RELAY_EV_CMD}));
    EXPECT_EQ(relay_get_state(c.r), 4);
    sockaddr_in pub{};
    socklen_t l = sizeof(pub);
    ASSERT_EQ(relay_getsockname(c.r, reinterpret_cast<sockaddr*>(&pub), &l), 0);
    EXPECT_EQ(ntohs(pub.sin_port), 0x9C41);
    EXPECT_EQ(bytes(c.r->channel_id, c.r->channel_id + 4), (bytes{0x12, 0x34, 0x56, 0x7B}));
}

TEST(RelayExchange, ASilentServerMovesTheListOnAlsoWhenTheOwnerClosesAtTheFailure) {
    fake_time clock;
    standin silent;  // takes the connection and never answers
    standin other;
    auto text = [](const sockaddr_in& a) {
        return std::string("127.0.0.1:") + std::to_string(ntohs(a.sin_port));
    };
    ASSERT_EQ(relay_server_list_set({text(silent.address()), text(other.address())}, 1080), 0);
    relay* r = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int32_t one = 1;
    relay_setopt(r, RELAY_OPT_NONBLOCK, &one);
    relay_setopt(r, RELAY_OPT_TIMEOUT, &one);
    relay_setopt(r, RELAY_OPT_USER, "alice");
    relay_setopt(r, RELAY_OPT_PASSWORD, "secret");
    // The owner closes the socket when it hears of the failure, as qd's relay transport does.
    struct Owner {
        relay* r;
        std::vector<int> got;
        static void cb(void* arg, int events, int) {
            auto* o = static_cast<Owner*>(arg);
            o->got.push_back(events);
            relay_close(o->r);
        }
    } owner{r, {}};
    relay_async_select(r, RELAY_EV_ERROR, &owner, Owner::cb);
    sockaddr_in a = any_port0();
    EXPECT_EQ(relay_bind(r, reinterpret_cast<sockaddr*>(&a), sizeof(a)), -1);
    EXPECT_EQ(relay_get_last_error(r), EINPROGRESS);
    clock.advance_to(900, 5);
    EXPECT_TRUE(owner.got.empty());
    clock.advance_to(1200, 5);
    EXPECT_EQ(owner.got, (std::vector<int>{520}));
    EXPECT_EQ(relay_current_server().sin_port, other.address().sin_port);
    relay_server_list_set({}, 1080);
    for (int i = 0; i < 4; ++i) pump();
}

TEST(RelayExchange, ServerValuesWithABadPortTakeNoSlot) {
    EXPECT_EQ(relay_server_list_set(
                  {"127.0.0.1:99999", "127.0.0.1:12ab", "127.0.0.1:", "127.0.0.1:0"}, 1080),
              -1);
    EXPECT_EQ(relay_current_server().sin_family, 0);
    ASSERT_EQ(relay_server_list_set({"127.0.0.1:70000", "127.0.0.2:2000", "127.0.0.3"}, 1080), 0);
    EXPECT_STREQ(inet_ntoa(relay_current_server().sin_addr), "127.0.0.2");
    EXPECT_EQ(ntohs(relay_current_server().sin_port), 2000);
    relay_server_list_set({}, 1080);
}

TEST(RelayDatagrams, WhatArrivesInPlaceOfData) {
    standin s;
    s.serve({});
    Client c(s.address());
    ASSERT_EQ(c.bind(), 0);
    s.join();
    read_some(s.udp(), 10, 1000);
    sockaddr_in client = loopback(port_of(relay_socket_no(c.r)));
    auto from_relay = [&](bytes d) {
        sendto(s.udp(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client),
               sizeof(client));
        relay_wait_socket(c.r, POLLIN, 1000);
    };
    char buf[64];
    // A keepalive request: answered, no data; the next datagram is read next.
    from_relay({0xDB, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    from_relay({0, 0, 0, 1, 1, 2, 3, 4, 0, 9, 'o', 'k'});
    EXPECT_EQ(relay_recv(c.r, buf, sizeof(buf), 0), -1);
    EXPECT_EQ(relay_get_last_error(c.r), EINTR);
    EXPECT_EQ(read_some(s.udp(), 10, 1000), (bytes{0xDB, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(relay_recv(c.r, buf, sizeof(buf), 0), 2);
    // A keepalive of neither kind: no data, not answered, and no sign of life either.
    c.r->unanswered = 3;
    from_relay({0xDB, 2, 0, 1, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(relay_recv(c.r, buf, sizeof(buf), 0), -1);
    EXPECT_EQ(relay_get_last_error(c.r), EINTR);
    EXPECT_EQ(c.r->unanswered, 3);
    EXPECT_TRUE(read_some(s.udp(), 10, 100).empty());

    // Refused headers, a bare header, and a datagram from anyone but the relay.
    struct Case {
        bytes d;
        int result, error;
    } cases[] = {
        {{0, 4, 0, 1, 0, 0, 0, 0, 0, 0, 'x'}, -1, 4},
        {{0, 0, 0, 1, 0, 0, 0, 0, 0}, -1, EDOM},
        {{0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, 0, 0},
    };
    for (const Case& k : cases) {
        from_relay(k.d);
        c.r->last_error = 0;
        c.r->unanswered = 3;
        EXPECT_EQ(relay_recv(c.r, buf, sizeof(buf), 0), k.result) << k.d.size();
        EXPECT_EQ(relay_get_last_error(c.r), k.error);
        // Only data is a sign of life; a refused header is not (nor an answer).
        EXPECT_EQ(c.r->unanswered, k.result < 0 ? 3 : 0) << k.d.size();
    }
    int stranger = socket(AF_INET, SOCK_DGRAM, 0);
    uint8_t forged[12] = {0, 0, 0, 1, 1, 2, 3, 4, 0, 9, 'n', 'o'};
    sendto(stranger, forged, sizeof(forged), 0, reinterpret_cast<sockaddr*>(&client),
           sizeof(client));
    relay_wait_socket(c.r, POLLIN, 1000);
    EXPECT_EQ(relay_recv(c.r, buf, sizeof(buf), 0), -1);
    EXPECT_EQ(relay_get_last_error(c.r), EINTR);
    close(stranger);

    // A length that no datagram holds is refused before anything is made of it.
    sockaddr_in peer = loopback(4000);
    for (size_t len : {size_t{65526}, SIZE_MAX / 2}) {
        EXPECT_EQ(relay_sendto(c.r, buf, len, 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)),
                  -1);
        EXPECT_EQ(relay_get_last_error(c.r), EMSGSIZE);
    }
    EXPECT_TRUE(read_some(s.udp(), 10, 100).empty());
}

// vub's form: a keepalive in place of data is EAGAIN, a refused header its own error, and data
// leaves the unanswered count to the caller's rounds.
TEST(RelayDatagrams, TheOlderFormReadsTheSameHeaders) {
    standin s;
    s.serve({});
    relay* r = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    relay_use_caller_keepalive(r, false, false, false);
    sockaddr_in srv = s.address();
    relay_setopt(r, RELAY_OPT_SERVER, &srv);
    relay_setopt(r, RELAY_OPT_USER, "alice");
    relay_setopt(r, RELAY_OPT_PASSWORD, "secret");
    sockaddr_in any = any_port0();
    ASSERT_EQ(relay_bind(r, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    s.join();
    sockaddr_in client = loopback(port_of(relay_socket_no(r)));
    struct Case {
        bytes d;
        int result, error;
        bool answered;
    } cases[] = {
        {{0xDB, 0, 0, 1, 0, 0, 0, 0, 0, 0}, -1, EAGAIN, true},
        {{0, 4, 0, 1, 0, 0, 0, 0, 0, 0, 'x'}, -1, 4, false},
        {{0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 'x'}, -1, EDOM, false},
        {{0, 0, 0, 1, 1, 2, 3, 4, 0, 9, 'o', 'k'}, 2, 0, false},
    };
    char buf[64];
    for (const Case& k : cases) {
        sendto(s.udp(), k.d.data(), k.d.size(), 0, reinterpret_cast<sockaddr*>(&client),
               sizeof(client));
        ASSERT_EQ(relay_wait_socket(r, POLLIN, 1000), 1);
        r->last_error = 0;
        r->unanswered = 3;
        EXPECT_EQ(relay_recv(r, buf, sizeof(buf), 0), k.result) << k.d.size();
        EXPECT_EQ(relay_get_last_error(r), k.error) << k.d.size();
        EXPECT_EQ(r->unanswered, 3) << k.d.size();
        const bytes answer = {0xDB, 1, 0, 1, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(read_some(s.udp(), 10, k.answered ? 1000 : 50), k.answered ? answer : bytes{})
            << k.d.size();
    }
    relay_close(r);  // vub's form frees at once
}

TEST(RelayExchange, NonBlockingExchangeReportsThroughCallbacks) {
    struct Events {
        std::vector<int> got;
        static void cb(void* arg, int events, int) {
            static_cast<Events*>(arg)->got.push_back(events);
        }
    };
    for (uint8_t rep : {uint8_t{0}, uint8_t{1}}) {
        standin s;
        s.serve({.rep = rep});
        Client c(s.address());
        int32_t one = 1;
        relay_setopt(c.r, RELAY_OPT_NONBLOCK, &one);
        Events ev;
        relay_async_select(c.r, RELAY_EV_ERROR, &ev, Events::cb);
        relay_async_select(c.r, RELAY_EV_CMD, &ev, Events::cb);
        EXPECT_EQ(c.bind(), -1);
        EXPECT_EQ(relay_get_last_error(c.r), EINPROGRESS);
        for (int i = 0; i < 200 && ev.got.empty(); ++i) pump(10);
        s.join();
        ASSERT_FALSE(ev.got.empty());
        if (rep == 0) {
            EXPECT_EQ(ev.got.front(), 512);
            EXPECT_EQ(relay_get_state(c.r), 4);
        } else {
            EXPECT_EQ(ev.got.front(), 520);
            EXPECT_EQ(relay_get_last_error(c.r), 1);
        }
    }
}

}  // namespace

namespace {

using namespace relay_test;

// Accepts one connection within a second; -1 when none came.
int accept_within(int listener, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        pump();
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) return accept(listener, nullptr, nullptr);
    }
    return -1;
}

void send_bytes(int fd, const bytes& b) {
    ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

// The relay's UDP endpoint, which also takes TCP connections (command 5).
int tcp_endpoint(const standin& s) {
    int data = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in da = loopback(port_of(s.udp()));
    if (bind(data, reinterpret_cast<sockaddr*>(&da), sizeof(da)) != 0) ADD_FAILURE() << "bind";
    listen(data, 8);
    return data;
}

// Associates with command 5 and takes the 3 connections with their hellos.
void associate_over_tcp(standin& s, Client& c, int data, std::vector<int>* conns) {
    c.r->want_udp_over_tcp = 1;
    ASSERT_EQ(c.bind(), 0) << relay_get_last_error(c.r);
    s.join();
    EXPECT_EQ(s.got().request[1], 5);
    EXPECT_EQ(c.r->conn_count, 3);
    for (int i = 0; i < 3; ++i) {
        int fd = accept_within(data, 1000);
        ASSERT_GE(fd, 0);
        for (int k = 0; k < 5; ++k) pump(5);
        EXPECT_EQ(read_some(fd, 6, 1000), (bytes{0xDB, 0, 0, 0, 0, 0x2C}));
        conns->push_back(fd);
    }
}

// Reads what reaches the relay socket's receive path within a second; -1 when nothing came.
int receive_within(Client& c, char* buf, size_t len, sockaddr_in* from) {
    socklen_t fl = sizeof(*from);
    int got = -1;
    for (int i = 0; i < 100 && got < 0; ++i) {
        pump(5);
        if (relay_wait_socket(c.r, POLLIN, 0) > 0)
            got = relay_recvfrom(c.r, buf, len, 0, reinterpret_cast<sockaddr*>(from), &fl);
    }
    return got;
}

// A relay socket associated with command 5, with the relay's ends of its 3 connections.
struct over_tcp {
    standin s;
    int data = tcp_endpoint(s);
    Client c{(s.serve({.extra = {0, 0, 0, 0x2C}}), s.address())};
    std::vector<int> conns;
    over_tcp() { associate_over_tcp(s, c, data, &conns); }
    ~over_tcp() {
        for (int fd : conns) close(fd);
        close(data);
    }
};

TEST(RelayDatagramsOverTcp, FramesBothWaysAndABrokenFrameReconnects) {
    over_tcp t;
    auto& [s, data, c, conns] = t;
    ASSERT_EQ(conns.size(), 3u);
    // Out: one frame on one of the connections.
    sockaddr_in peer = loopback(4000);
    ASSERT_EQ(relay_sendto(c.r, "abc", 3, 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)), 3);
    bytes frame;
    for (int fd : conns)
        if (frame.empty()) frame = read_some(fd, 13, 100);
    EXPECT_EQ(frame, (bytes{0, 13, 0, 1, 127, 0, 0, 1, 0x0F, 0xA0, 'a', 'b', 'c'}));

    // In: a frame reaches the relay socket's own receive path.
    uint8_t in[12] = {0, 12, 0, 1, 10, 0, 0, 5, 0x13, 0x88, 'h', 'i'};
    send(conns[0], in, sizeof(in), MSG_NOSIGNAL);
    char buf[32];
    sockaddr_in from{};
    ASSERT_EQ(receive_within(c, buf, sizeof(buf), &from), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");
    EXPECT_STREQ(inet_ntoa(from.sin_addr), "10.0.0.5");

    // A frame length below 3: the connection is dropped and made again, with a new hello.
    uint8_t bad[2] = {0, 1};
    send(conns[1], bad, 2, MSG_NOSIGNAL);
    int again = accept_within(data, 2000);
    ASSERT_GE(again, 0);
    for (int k = 0; k < 5; ++k) pump(5);
    EXPECT_EQ(read_some(again, 6, 1000), (bytes{0xDB, 0, 0, 0, 0, 0x2C}));
    EXPECT_EQ(c.r->conn_count, 3);
    close(again);
}

TEST(RelayDatagramsOverTcp, ARefusedConnectionIsMadeAgainOnceASecond) {
    standin s;  // its UDP endpoint takes no TCP connections yet
    s.serve({.extra = {0, 0, 0, 0x2C}});
    Client c(s.address());
    c.r->want_udp_over_tcp = 1;
    ASSERT_EQ(c.bind(), 0) << relay_get_last_error(c.r);
    s.join();
    // About a second of the loop: each of the 3 connections is refused once or twice, not at
    // every turn.
    int busy = 0;
    for (int i = 0; i < 100; ++i) {
        int ready = sockreg_poll(10);
        if (ready > 0) {
            ++busy;
            dispatch_sock_events(ready);
        }
        pfd_defragment();
        timer_check_timeout();
    }
    EXPECT_LE(busy, 12);
    // Once the endpoint takes connections, each arrives with its hello.
    int data = tcp_endpoint(s);
    for (int i = 0; i < 3; ++i) {
        int fd = accept_within(data, 2000);
        ASSERT_GE(fd, 0) << i;
        for (int k = 0; k < 5; ++k) pump(5);
        EXPECT_EQ(read_some(fd, 6, 1000), (bytes{0xDB, 0, 0, 0, 0, 0x2C}));
        close(fd);
    }
    close(data);
}

TEST(RelayDatagramsOverTcp, WhileAConnectionWaitsToBeMadeAgainItsInjectorPortIsNobodys) {
    over_tcp t;
    auto& [s, data, c, conns] = t;
    ASSERT_EQ(conns.size(), 3u);
    std::vector<uint16_t> ports;
    for (const udpconn* k = c.r->conns; k; k = k->next) ports.push_back(k->inject_addr.sin_port);
    uint8_t bad[2] = {0, 1};
    send(conns[0], bad, 2, MSG_NOSIGNAL);
    for (int k = 0; k < 5; ++k) pump(5);
    // The broken connection's injection socket is closed; its port is free for anyone.
    int taken = -1;
    for (uint16_t port : ports) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(ntohs(port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            taken = fd;
            break;
        }
        close(fd);
    }
    ASSERT_GE(taken, 0);
    sockaddr_in local = loopback(port_of(relay_socket_no(c.r)));
    uint8_t forged[12] = {0, 0, 0, 1, 10, 0, 0, 9, 0, 9, 'n', 'o'};
    sendto(taken, forged, sizeof(forged), 0, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    ASSERT_EQ(relay_wait_socket(c.r, POLLIN, 1000), 1);
    char buf[16];
    EXPECT_EQ(relay_recv(c.r, buf, sizeof(buf), 0), -1);
    EXPECT_EQ(relay_get_last_error(c.r), EINTR);
    close(taken);
}

TEST(RelayDatagramsOverTcp, AFrameThatComesByteByByteIsTakenWhole) {
    over_tcp t;
    auto& [s, data, c, conns] = t;
    ASSERT_EQ(conns.size(), 3u);
    for (int k = 0; k < 5; ++k) pump(5);
    ASSERT_EQ(sockreg_poll(0), 0) << "a socket is ready before anything was sent";
    const bytes in = {0, 13, 0, 1, 10, 0, 0, 7, 0x13, 0x89, 'o', 'n', 'e'};
    char buf[32];
    sockaddr_in from{};
    for (size_t i = 0; i + 1 < in.size(); ++i) {
        send_bytes(conns[2], {in[i]});
        for (int k = 0; k < 3; ++k) pump(5);
        // Each byte is taken as it comes: nothing stays readable while the rest is awaited.
        EXPECT_EQ(sockreg_poll(0), 0) << "after byte " << i;
        EXPECT_EQ(relay_wait_socket(c.r, POLLIN, 0), 0) << "after byte " << i;
    }
    send_bytes(conns[2], {in.back()});
    ASSERT_EQ(receive_within(c, buf, sizeof(buf), &from), 3);
    EXPECT_EQ(std::string(buf, 3), "one");
    EXPECT_STREQ(inet_ntoa(from.sin_addr), "10.0.0.7");
    EXPECT_EQ(ntohs(from.sin_port), 5001);
}

}  // namespace

namespace {

using namespace relay_test;

TEST(RelaySocket, CallsRefusedBeforeAnythingIsSent) {
    relay* d = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int32_t one = 1;
    sockaddr_in other = loopback(5);
    other.sin_addr.s_addr = htonl(0x0A000001);  // neither 0.0.0.0 nor the server's address
    sockaddr_in six{};
    six.sin_family = AF_INET6;
    sockaddr_in out{};
    socklen_t ol = sizeof(out);
    char buf[8];
    struct Case {
        const char* what;
        relay* on;
        std::function<int()> call;
        int error;
    } cases[] = {
        {"unknown option", d, [&] { return relay_setopt(d, 99, &one); }, EINVAL},
        {"server of another family", d, [&] { return relay_setopt(d, RELAY_OPT_SERVER, &six); },
         EINVAL},
        {"address before establishment", d,
         [&] { return relay_getsockname(d, reinterpret_cast<sockaddr*>(&out), &ol); }, EINVAL},
        {"bind to a foreign address", d,
         [&] { return relay_bind(d, reinterpret_cast<sockaddr*>(&other), sizeof(other)); }, EINVAL},
        {"short address", d, [&] { return relay_bind(d, reinterpret_cast<sockaddr*>(&other), 8); },
         EINVAL},
        {"send before establishment", d,
         [&] {
             return relay_sendto(d, "x", 1, 0, reinterpret_cast<sockaddr*>(&other), sizeof(other));
         },
         ENOTTY},
        {"receive before establishment", d, [&] { return relay_recv(d, buf, sizeof(buf), 0); },
         ENOTTY},
    };
    for (const Case& c : cases) {
        c.on->last_error = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(relay_get_last_error(c.on), c.error) << c.what;
    }
    EXPECT_EQ(relay_socket(AF_INET6, SOCK_DGRAM, 0), nullptr);
    EXPECT_EQ(relay_socket(AF_INET, SOCK_STREAM, 0), nullptr);  // only UDP is carried
    EXPECT_EQ(relay_setopt(d, RELAY_OPT_TIMEOUT, &one), 0);
    EXPECT_EQ(relay_get_last_error(d), 0);
    relay_close(d);
    for (int i = 0; i < 4; ++i) pump();
}

}  // namespace
