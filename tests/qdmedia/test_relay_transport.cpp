// The relay RTP transport against the scripted relay server: a pool session whose two relay
// sockets finish their exchanges, media through the relay with the relay header or straight to a
// peer on 127.0.0.1, open, re-open and close; and the idle drain of a session that a call gives
// back while one of its sockets is still in its exchange.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qd/relay/relay.h"
#include "qd/rtp/relaytp.h"
#include "tests/relay/loop.h"
#include "tests/relay/standin.h"

namespace {

using relay_test::bytes;
using relay_test::loopback;
using relay_test::port_of;
using relay_test::pump;
using relay_test::standin;

bytes recv_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    bytes b(2048);
    ssize_t n = recv(fd, b.data(), b.size(), 0);
    b.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return b;
}

// A server that asks for no authentication.
relay_test::script plain() {
    relay_test::script s;
    s.method = 0;
    return s;
}

class RelayTransport : public testing::Test {
  protected:
    void TearDown() override {
        if (rtprelay_session_manager) {
            for (rtprelay_session* s = rtprelay_session_manager->head; s;) {
                rtprelay_session* next = s->next;
                rtprelay_session_release(s);
                s = next;
            }
            delete rtprelay_session_manager;
            rtprelay_session_manager = nullptr;
        }
        relay_server_list_set({}, 1080);
        for (int i = 0; i < 8; ++i) pump();
    }
};

TEST_F(RelayTransport, MediaGoThroughTheRelayOrStraightToLoopback) {
    standin server;
    ASSERT_EQ(relay_server_list_set(
                  {"127.0.0.1:" + std::to_string(ntohs(server.address().sin_port))}, 1080),
              0);
    // The server takes the two exchanges one after the other.
    server.serve(plain());
    ASSERT_EQ(rtprelay_session_manager_init(1), 0);
    rtprelay_session* s = rtprelay_session_manager->head;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->rtp_port % 2, 0);
    EXPECT_GE(s->rtp_port, 2000);
    EXPECT_EQ(s->rtcp_port, s->rtp_port + 1);
    rtp_relay_transport t;
    EXPECT_EQ(t.open(0), -EBUSY);  // not ready yet
    for (int i = 0; i < 300 && s->state < 1; ++i) pump(10);
    server.join();
    ASSERT_EQ(s->state, 1);
    server.serve(plain());
    for (int i = 0; i < 300 && s->state < 2; ++i) pump(10);
    server.join();
    ASSERT_EQ(s->state, 2);
    EXPECT_EQ(s->errors, 0);

    ASSERT_EQ(t.open(RTP_FLAG_SYMMETRIC), 0);
    EXPECT_EQ(s->state, 3);
    EXPECT_EQ(t.session(), s);
    EXPECT_EQ(t.flags(), RTP_FLAG_SYMMETRIC);
    EXPECT_NE(t.get_rtp_socket(), relay_get_sock(s->rtp));  // a duplicate
    // The addresses advertised are the relay's.
    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(5004);
    inet_aton("192.0.2.9", &far.sin_addr);
    ASSERT_EQ(t.set_remote_addr(&far, &far), 0);
    sockaddr_in rtp{};
    ASSERT_EQ(t.get_local_addr(&rtp, nullptr), 0);
    EXPECT_STREQ(inet_ntoa(rtp.sin_addr), "127.0.0.1");
    sockaddr_in bound{};
    socklen_t bl = sizeof(bound);
    relay_getsockname(s->rtp, reinterpret_cast<sockaddr*>(&bound), &bl);
    EXPECT_EQ(rtp.sin_port, bound.sin_port);
    // Through the relay: the header names the far end.
    bytes media(20, 0x80);
    EXPECT_EQ(t.send_rtp(media), 20);
    bytes got = recv_within(server.udp(), 1000);
    while (got.size() == 10 && got[0] == 219) got = recv_within(server.udp(), 1000);  // keepalives
    ASSERT_EQ(got.size(), 30u);
    EXPECT_EQ(bytes(got.begin(), got.begin() + 10), (bytes{0, 0, 0, 1, 192, 0, 2, 9, 0x13, 0x8C}));

    // Opening again gives the session back first: the pool keeps it and it is taken again.
    ASSERT_EQ(t.open(0), 0);
    EXPECT_EQ(t.session(), s);
    EXPECT_EQ(s->state, 3);
    rtp_relay_transport other;
    EXPECT_EQ(other.open(0), -EBUSY);

    // A peer on 127.0.0.1 gets the media straight from the socket, without a header.
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    sockaddr_in near = loopback(static_cast<int>(port_of(peer)));
    ASSERT_EQ(t.set_remote_addr(&near, nullptr), 0);
    EXPECT_EQ(t.send_rtp(media), 20);
    EXPECT_EQ(recv_within(peer, 1000).size(), 20u);
    sendto(peer, media.data(), media.size(), 0, reinterpret_cast<sockaddr*>(&rtp), sizeof(rtp));
    sockaddr_in own = loopback(0);
    socklen_t ol = sizeof(own);
    getsockname(relay_get_sock(s->rtp), reinterpret_cast<sockaddr*>(&own), &ol);
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(peer, media.data(), media.size(), 0, reinterpret_cast<sockaddr*>(&own), sizeof(own));
    bytes in(64);
    pollfd w{t.get_rtp_socket(), POLLIN, 0};
    ASSERT_EQ(poll(&w, 1, 1000), 1);
    sockaddr_in from{};
    EXPECT_EQ(t.recv_rtp(in, &from), 20);
    EXPECT_EQ(from.sin_port, near.sin_port);
    close(peer);

    t.close();
    EXPECT_EQ(s->state, 2);
    EXPECT_EQ(t.session(), nullptr);
    EXPECT_EQ(t.get_rtp_socket(), -1);
    EXPECT_GE(relay_get_sock(s->rtp), 0);  // the relay sockets stay with the session
    ASSERT_EQ(other.open(0), 0);
    other.close();
}

TEST_F(RelayTransport, AGivenBackSessionDrainsOnlyItsEstablishedSockets) {
    rtprelay_session_manager = new rtprelay_pool;
    auto* s = new rtprelay_session;
    rtprelay_session_manager->head = s;
    s->rtp = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    s->rtcp = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a = loopback(0);
    bind(relay_get_sock(s->rtcp), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // The relay failed during the call; the retry has finished the RTP socket's exchange only.
    s->rtp->state = 4;
    s->held = true;
    s->state = 1;
    rtprelay_session_manager_free(rtprelay_session_manager, s);
    EXPECT_FALSE(s->held);
    // A datagram waiting on the socket still in its exchange leaves the loop idle.
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = loopback(static_cast<int>(port_of(relay_get_sock(s->rtcp))));
    sendto(peer, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    close(peer);
    usleep(10000);
    int ready = 0;
    for (int i = 0; i < 3; ++i) {
        ready = sockreg_poll(0);
        if (ready > 0) dispatch_sock_events(ready);
    }
    EXPECT_EQ(ready, 0);
}

}  // namespace
