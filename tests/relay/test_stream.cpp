// Listening stream relay sockets against a scripted server: the calls refused before a socket
// listens, the keepalives that come before the peer (taken by the readiness dispatch, or read by
// relay_accept in place of the second reply), a refused second reply, the accept that hands the
// peer's stream to a new socket, and the rebind that repeats the BIND on a new connection.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "qd/relay/relay.h"
#include "tests/relay/loop.h"
#include "tests/relay/standin.h"

namespace {

using namespace relay_test;

relay* client(int type, const sockaddr_in& server) {
    relay* r = relay_socket(AF_INET, type, 0);
    relay_setopt(r, RELAY_OPT_SERVER, &server);
    int32_t t = 2;
    relay_setopt(r, RELAY_OPT_TIMEOUT, &t);
    relay_setopt(r, RELAY_OPT_USER, "alice");
    relay_setopt(r, RELAY_OPT_PASSWORD, "secret");
    return r;
}

int bind_any(relay* r) {
    sockaddr_in a = any_port0();
    return relay_bind(r, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

// A stream socket bound through the scripted server and listening; null when either step failed.
relay* listening(standin& s) {
    s.serve({});
    relay* r = client(SOCK_STREAM, s.address());
    const int bound = bind_any(r);
    s.join();
    if (bound != 0 || relay_listen(r) != 0) {
        ADD_FAILURE() << "bind or listen failed: " << relay_get_last_error(r);
        relay_close(r);
        return nullptr;
    }
    return r;
}

void close_all(std::initializer_list<relay*> rs) {
    for (relay* r : rs)
        if (r) relay_close(r);
    for (int i = 0; i < 4; ++i) pump();
}

TEST(RelayListening, CallsRefusedOutsideTheirState) {
    standin dgram_server;
    dgram_server.serve({});
    relay* dgram = client(SOCK_DGRAM, dgram_server.address());
    ASSERT_EQ(bind_any(dgram), 0) << relay_get_last_error(dgram);
    dgram_server.join();
    relay* fresh = relay_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in out{};
    socklen_t ol = sizeof(out);
    struct Case {
        const char* what;
        relay* on;
        std::function<int()> call;
    } cases[] = {
        {"listen on an established datagram socket", dgram, [&] { return relay_listen(dgram); }},
        {"listen before the BIND", fresh, [&] { return relay_listen(fresh); }},
        {"address before the BIND", fresh,
         [&] { return relay_getsockname(fresh, reinterpret_cast<sockaddr*>(&out), &ol); }},
        {"accept on a socket that does not listen", dgram,
         [&] { return relay_accept(dgram, reinterpret_cast<sockaddr*>(&out), &ol) ? 0 : -1; }},
    };
    for (const Case& c : cases) {
        c.on->last_error = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(relay_get_last_error(c.on), EINVAL) << c.what;
    }
    EXPECT_EQ(dgram->listening, 0);
    close_all({dgram, fresh});
}

// What the readiness callback of a listening socket saw: the events, and what relay_accept gave
// on each readable event.
struct Listener {
    relay* r = nullptr;
    std::vector<int> events;
    relay* accepted = nullptr;
    sockaddr_in peer{};
    std::vector<int> accept_errors;
    int sock_after_accept = 0;
    static void cb(void* arg, int events, int) {
        auto* l = static_cast<Listener*>(arg);
        l->events.push_back(events);
        if (!(events & RELAY_EV_READ)) return;
        socklen_t pl = sizeof(l->peer);
        relay* a = relay_accept(l->r, reinterpret_cast<sockaddr*>(&l->peer), &pl);
        l->sock_after_accept = relay_get_sock(l->r);
        if (a)
            l->accepted = a;
        else
            l->accept_errors.push_back(relay_get_last_error(l->r));
    }
};

void send_bytes(int fd, const bytes& b) {
    ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

const bytes kRequest = {0xDB, 0, 0, 1, 0, 0, 0, 0, 0, 0};
const bytes kAnswer = {0xDB, 1, 0, 1, 0, 0, 0, 0, 0, 0};

TEST(RelayListening, KeepalivesRefusalAcceptAndRebind) {
    fake_time clock;
    standin s;
    s.serve({.method = 219});
    relay* r = client(SOCK_STREAM, s.address());
    r->want_encrypt = 1;
    ASSERT_EQ(bind_any(r), 0) << relay_get_last_error(r);
    s.join();
    EXPECT_EQ(bytes(s.got().request.begin(), s.got().request.begin() + 4), (bytes{5, 2, 0, 1}));
    const uint8_t k = s.got().auth[7];
    const int ctrl = s.ctrl();
    sockaddr_in pub{};
    socklen_t pl = sizeof(pub);
    ASSERT_EQ(relay_getsockname(r, reinterpret_cast<sockaddr*>(&pub), &pl), 0);
    EXPECT_EQ(pub.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(pub.sin_port), port_of(s.udp()));  // the scripted BND port

    ASSERT_EQ(relay_listen(r), 0);
    Listener l;
    l.r = r;
    relay_async_select(r, RELAY_EV_READ | RELAY_EV_CMD, &l, Listener::cb);
    auto pump_until = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 300 && !done(); ++i) pump(10);
    };

    // Waiting keepalives are the dispatch's own: a request is answered, an answer recorded;
    // neither reaches the callback.
    send_bytes(ctrl, kRequest);
    bytes answer;
    pump_until([&] { return !(answer = read_some(ctrl, 10, 0)).empty(); });
    EXPECT_EQ(answer, kAnswer);
    r->unanswered = 1;
    send_bytes(ctrl, kAnswer);
    pump_until([&] { return r->tcp_answer_seen != 0; });
    EXPECT_EQ(r->tcp_answer_seen, 1);
    EXPECT_EQ(r->unanswered, 0);
    EXPECT_TRUE(l.events.empty());
    // A keepalive of another kind goes to the callback, whose accept takes it.
    send_bytes(ctrl, {0xDB, 7, 0, 1, 0, 0, 0, 0, 0, 0});
    pump_until([&] { return !l.accept_errors.empty(); });
    EXPECT_EQ(l.accept_errors, (std::vector<int>{EINTR}));
    EXPECT_EQ(l.events, (std::vector<int>{RELAY_EV_READ}));
    EXPECT_TRUE(read_some(ctrl, 10, 0).empty());

    // relay_accept reading a keepalive in place of the second reply: answered, null, EINTR.
    send_bytes(ctrl, kRequest);
    socklen_t short_len = 8;
    EXPECT_EQ(relay_accept(r, reinterpret_cast<sockaddr*>(&l.peer), &short_len), nullptr);
    EXPECT_EQ(relay_get_last_error(r), EINVAL);
    pl = sizeof(l.peer);
    EXPECT_EQ(relay_accept(r, reinterpret_cast<sockaddr*>(&l.peer), &pl), nullptr);
    EXPECT_EQ(relay_get_last_error(r), EINTR);
    EXPECT_EQ(read_some(ctrl, 10, 1000), kAnswer);
    // A refused second reply: its REP.
    send_bytes(ctrl, {5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(relay_accept(r, reinterpret_cast<sockaddr*>(&l.peer), &pl), nullptr);
    EXPECT_EQ(relay_get_last_error(r), 3);
    EXPECT_EQ(r->listening, 1);

    // The peer connects: the accept takes the connection, the listening socket binds again.
    // A keepalive was out on the old connection when the peer came: it is never answered there.
    r->unanswered = 1;
    s.serve({.method = 219});
    send_bytes(ctrl, {5, 0, 0, 1, 10, 1, 2, 3, 0x12, 0x34});
    pump_until([&] { return l.accepted != nullptr; });
    ASSERT_NE(l.accepted, nullptr);
    relay* a = l.accepted;
    EXPECT_STREQ(inet_ntoa(l.peer.sin_addr), "10.1.2.3");
    EXPECT_EQ(ntohs(l.peer.sin_port), 0x1234);
    EXPECT_EQ(relay_get_state(a), 4);
    EXPECT_EQ(l.sock_after_accept, -1);  // the listening socket forgot the connection
    sockaddr_in apub{};
    socklen_t al = sizeof(apub);
    ASSERT_EQ(relay_getsockname(a, reinterpret_cast<sockaddr*>(&apub), &al), 0);
    EXPECT_EQ(apub.sin_port, pub.sin_port);

    // The peer's stream, scrambled with the key both ways.
    ASSERT_EQ(relay_send(a, "ping", 4, 0), 4);
    bytes got = read_some(ctrl, 4, 1000);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], 'p' ^ k);
    EXPECT_EQ(got[3], 'g' ^ k);
    send_bytes(ctrl, {static_cast<uint8_t>('o' ^ k), static_cast<uint8_t>('k' ^ k)});
    ASSERT_EQ(relay_wait_socket(a, POLLIN, 1000), 1);
    char in[8] = {};
    ASSERT_EQ(relay_recv(a, in, sizeof(in), 0), 2);
    EXPECT_EQ(std::string(in, 2), "ok");

    // The rebind: a new connection repeats the BIND with the public address, reported as 512.
    pump_until([&] { return !l.events.empty() && l.events.back() == RELAY_EV_CMD; });
    s.join();
    ASSERT_EQ(l.events.back(), RELAY_EV_CMD);
    EXPECT_EQ(relay_get_state(r), 4);
    EXPECT_EQ(s.got().request,
              (bytes{5, 2, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port_of(s.udp()) >> 8),
                     static_cast<uint8_t>(port_of(s.udp()) & 0xFF)}));
    EXPECT_NE(s.ctrl(), ctrl);
    EXPECT_GE(relay_get_sock(r), 0);
    ASSERT_EQ(relay_getsockname(r, reinterpret_cast<sockaddr*>(&pub), &pl), 0);
    EXPECT_EQ(r->listening, 1);

    // The first check on the new connection 2 s on sends a request; it does not fail the socket
    // for the keepalive left unanswered on the old one.
    size_t before = l.events.size();
    clock.advance_to(2500);
    EXPECT_EQ(read_some(s.ctrl(), 10, 1000), kRequest);
    for (size_t i = before; i < l.events.size(); ++i) EXPECT_FALSE(l.events[i] & RELAY_EV_ERROR);

    // A second peer comes through the new connection.
    send_bytes(s.ctrl(), {5, 0, 0, 1, 10, 1, 2, 4, 0, 80});
    l.accepted = nullptr;
    pump_until([&] { return l.accepted != nullptr; });
    ASSERT_NE(l.accepted, nullptr);
    EXPECT_STREQ(inet_ntoa(l.peer.sin_addr), "10.1.2.4");
    relay* b = l.accepted;
    ::close(ctrl);
    close_all({a, b, r});
}

TEST(RelayListening, AcceptKeepaliveAnswerAndClosedConnection) {
    standin s;
    relay* r = listening(s);
    ASSERT_NE(r, nullptr);
    Listener l;
    l.r = r;
    relay_async_select(r, RELAY_EV_ERROR, &l, Listener::cb);
    sockaddr_in peer{};
    socklen_t pl = sizeof(peer);
    // A keepalive answer read by relay_accept is recorded.
    r->unanswered = 2;
    send_bytes(s.ctrl(), kAnswer);
    EXPECT_EQ(relay_accept(r, reinterpret_cast<sockaddr*>(&peer), &pl), nullptr);
    EXPECT_EQ(relay_get_last_error(r), EINTR);
    EXPECT_EQ(r->unanswered, 0);
    EXPECT_EQ(r->tcp_answer_seen, 1);
    // A reply that stops halfway: the rest is due within the time-out (here 1 s).
    int32_t one = 1;
    relay_setopt(r, RELAY_OPT_TIMEOUT, &one);
    send_bytes(s.ctrl(), {5, 0, 0, 1, 10});
    EXPECT_EQ(relay_accept(r, reinterpret_cast<sockaddr*>(&peer), &pl), nullptr);
    EXPECT_EQ(relay_get_last_error(r), ETIMEDOUT);
    ASSERT_EQ(l.events.size(), 1u);
    EXPECT_EQ(l.events[0], RELAY_EV_ERROR);
    // The relay closes the connection: the read fails with EPIPE and the entries hear of it.
    s.close_ctrl();
    EXPECT_EQ(relay_accept(r, reinterpret_cast<sockaddr*>(&peer), &pl), nullptr);
    EXPECT_EQ(relay_get_last_error(r), EPIPE);
    ASSERT_EQ(l.events.size(), 2u);
    EXPECT_EQ(l.events[1], RELAY_EV_ERROR);
    close_all({r});
}

TEST(RelayRebind, ADatagramSocketRepeatsItsAssociationOnANewControlConnection) {
    standin s;
    s.serve({});
    relay* r = client(SOCK_DGRAM, s.address());
    ASSERT_EQ(bind_any(r), 0) << relay_get_last_error(r);
    s.join();
    const int local = port_of(relay_socket_no(r));
    const int old_server_side = s.ctrl();
    read_some(s.udp(), 10, 1000);  // the first keepalive
    Listener l;
    relay_async_select(r, RELAY_EV_CMD, &l, Listener::cb);
    s.serve({});
    relay_rebind(r);
    for (int i = 0; i < 300 && l.events.empty(); ++i) pump(10);
    s.join();
    ASSERT_EQ(l.events, (std::vector<int>{RELAY_EV_CMD}));
    EXPECT_EQ(relay_get_state(r), 4);
    // The request names the advertised address: the server's IP and the same local port.
    EXPECT_EQ(s.got().request, (bytes{5, 3, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(local >> 8),
                                      static_cast<uint8_t>(local & 0xFF)}));
    EXPECT_EQ(port_of(relay_socket_no(r)), local);
    EXPECT_GE(r->ctrl, 0);
    // The old control connection was closed.
    pollfd p{old_server_side, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    char c;
    EXPECT_EQ(recv(old_server_side, &c, 1, 0), 0);
    close(old_server_side);
    EXPECT_EQ(read_some(s.udp(), 10, 1000), kRequest);  // the new association's keepalive
    close_all({r});
}

TEST(RelayRebind, AFailedConnectIsReportedAs520) {
    standin s;
    relay* r = listening(s);
    ASSERT_NE(r, nullptr);
    Listener l;
    l.r = r;
    relay_async_select(r, RELAY_EV_ERROR | RELAY_EV_CMD, &l, Listener::cb);
    // The relay has gone: nothing listens on a port that the UDP socket holds.
    sockaddr_in gone = loopback(port_of(s.udp()));
    relay_setopt(r, RELAY_OPT_SERVER, &gone);
    const int fd = relay_get_sock(r);
    relay_rebind(r);
    EXPECT_EQ(relay_get_sock(r), fd);  // the new socket took the old descriptor number
    for (int i = 0; i < 300 && l.events.empty(); ++i) pump(10);
    ASSERT_EQ(l.events, (std::vector<int>{RELAY_EV_ERROR | RELAY_EV_CMD}));
    EXPECT_EQ(relay_get_last_error(r), ECONNREFUSED);
    EXPECT_NE(relay_get_state(r), 4);
    sockaddr_in peer{};
    socklen_t pl = sizeof(peer);
    EXPECT_EQ(relay_accept(r, reinterpret_cast<sockaddr*>(&peer), &pl), nullptr);
    close_all({r});
}

}  // namespace
