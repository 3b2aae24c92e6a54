// qd's STUN client driver: which answers change the public address (only a whole Binding
// Response from the server for an outstanding request) and the probes' TTL.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qd/rtp/stunlib.h"
#include "tests/qdmedia/udp_peer.h"
#include "tests/relay/standin.h"

namespace {

using relay_test::bytes;
using relay_test::loopback;
using relay_test::port_of;

// Writes the high byte first, the network order that STUN uses: 40000 is 0x9C40 and goes out as
// 0x9C, 0x40. The second cast keeps just the low 8 bits.
void put16(bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// A Binding Response with MAPPED-ADDRESS 192.0.2.1:40000; length_delta lies in the header,
// attr_delta in the attribute.
bytes response(const unsigned char id[16], uint16_t type = 0x0101, int length_delta = 0,
               int attr_delta = 0, bool mapped = true) {
    // The attribute is built before the header because the header carries its size. With the
    // defaults it takes 12 bytes: type, length, a zero byte, family 1, port and address.
    bytes attr;
    if (mapped) {
        put16(attr, 0x0001);
        // The length covers the 8 bytes after the attribute's own type and length. An attr_delta
        // of 4 declares 12 while 8 follow, so the attribute claims to run past the end of the
        // message.
        put16(attr, static_cast<uint16_t>(8 + attr_delta));
        attr.insert(attr.end(), {0, 1});
        put16(attr, 40000);
        attr.insert(attr.end(), {192, 0, 2, 1});
    }
    bytes m;
    put16(m, type);
    // The header length leaves out the 20 header bytes: 12 for a normal answer, 0 when mapped is
    // false. A length_delta of -4 makes it 8 although 12 bytes follow.
    put16(m, static_cast<uint16_t>(attr.size() + length_delta));
    m.insert(m.end(), id, id + 16);
    m.insert(m.end(), attr.begin(), attr.end());
    return m;
}

// Plays the server by hand: a plain UDP socket on loopback receives what the driver sends, and
// each test composes the answers itself with response(). Nothing answers on its own, so a test
// decides which requests stay outstanding.
struct Driver : ::testing::Test {
    stun_handler h;
    int server = -1;
    void SetUp() override {
        stun_handler_init(&h);
        server = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        bind(server, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        // The socket was bound with port 0, so the kernel picked the port. It has to be read back
        // after bind before the driver can be told where its server is.
        sockaddr_in s = loopback(port_of(server));
        socklen_t l = sizeof(s);
        set_stun_servaddr(&h, &s, &l);
    }
    void TearDown() override {
        close(server);
        // The driver's socket is made by the first request, so a test that sent none has no
        // descriptor to close here.
        if (h.udp >= 0) close(h.udp);
    }
    // Sends one request and returns its transaction id as the server saw it.
    std::vector<unsigned char> request() {
        EXPECT_GT(send_bindingreq(&h), 0);
        pollfd p{server, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 1000), 1);
        bytes got(2048);
        ssize_t n = recv(server, got.data(), got.size(), 0);
        EXPECT_GE(n, 20);
        // Pads a short or failed receive to 20 bytes so that the slice below stays in range. The
        // function returns a value, which rules out gtest's ASSERT macros, so execution goes on
        // after a failed EXPECT.
        got.resize(n < 20 ? 20 : static_cast<size_t>(n));
        // The id is bytes 4 to 19 of the header, after the 2-byte type and the 2-byte length.
        return std::vector<unsigned char>(got.begin() + 4, got.begin() + 20);
    }
};

TEST_F(Driver, OnlyAWholeAnswerFromTheServerToAnOutstandingRequestCounts) {
    std::vector<unsigned char> id = request();  // the first request makes the socket
    ASSERT_GE(h.udp, 0);
    unsigned char other[16] = {9};
    sockaddr_in from = h.server;
    sockaddr_in stranger = h.server;
    stranger.sin_addr.s_addr = htonl(0x7F000002);
    sockaddr_in other_port = h.server;
    other_port.sin_port = htons(static_cast<uint16_t>(ntohs(h.server.sin_port) + 1));
    // Each row spoils one property of an otherwise good answer, so a refusal points to the check
    // named in why.
    struct Case {
        bytes datagram;
        sockaddr_in from;
        const char* why;
    } refused[] = {
        {response(id.data()), stranger, "another address"},
        {response(id.data()), other_port, "another port"},
        {response(other), from, "no outstanding request has this id"},
        {response(id.data(), 0x0101, 8), from, "header length longer than the datagram"},
        {response(id.data(), 0x0101, -4), from, "header length shorter than the datagram"},
        {response(id.data(), 0x0101, 0, 4), from, "attribute length past the message"},
        {response(id.data(), 0x0001), from, "a request, not a response"},
        {response(id.data(), 0x0101, 0, 0, false), from, "no mapped address"},
        {bytes(19, 0), from, "shorter than a header"},
    };
    // A refusal must also leave the request outstanding: the good answer after this loop uses the
    // same id and would be turned down if one of these rows had used it up.
    for (const Case& c : refused) {
        EXPECT_EQ(stun_take_binding_response(&h, c.datagram, c.from), 0) << c.why;
        EXPECT_EQ(h.public_addr.sin_family, 0) << c.why;
    }
    bytes good = response(id.data());
    EXPECT_EQ(stun_take_binding_response(&h, good, from), static_cast<int>(good.size()));
    EXPECT_STREQ(inet_ntoa(h.public_addr.sin_addr), "192.0.2.1");
    EXPECT_EQ(ntohs(h.public_addr.sin_port), 40000);
    // The answered request is no longer outstanding: a replay changes nothing.
    h.public_addr = sockaddr_in{};
    EXPECT_EQ(stun_take_binding_response(&h, good, from), 0);
}

TEST_F(Driver, OnlyTheLastFewRequestsAreOutstanding) {
    std::vector<std::vector<unsigned char>> ids;
    // One request more than the driver remembers, which pushes out the oldest id. The first answer
    // is then refused while the latest is still taken.
    for (size_t i = 0; i < STUN_OUTSTANDING + 1; ++i) ids.push_back(request());
    EXPECT_EQ(stun_take_binding_response(&h, response(ids[0].data()), h.server), 0);
    EXPECT_GT(stun_take_binding_response(&h, response(ids.back().data()), h.server), 0);
}

TEST_F(Driver, ReadFromTheSocket) {
    std::vector<unsigned char> id = request();
    sockaddr_in client = loopback(port_of(h.udp));
    // 40 bytes of 0x80 read as message type 0x8080, which is no Binding Response. The read returns
    // 0 but still takes the datagram off the socket, so the next read gets the good answer.
    bytes rtp(40, 0x80);
    sendto(server, rtp.data(), rtp.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
    usleep(20000);
    EXPECT_EQ(recv_bindingresp(&h), 0);  // not an answer
    bytes good = response(id.data());
    sendto(server, good.data(), good.size(), 0, reinterpret_cast<sockaddr*>(&client),
           sizeof(client));
    usleep(20000);
    EXPECT_EQ(recv_bindingresp(&h), static_cast<int>(good.size()));
}

// Every cut and every one-byte change of a good answer, and answers of any length on the
// socket: each is taken whole or refused, never read past its end.
TEST_F(Driver, AnyBytesFromTheServerAreSafe) {
    std::vector<unsigned char> id = request();
    bytes good = response(id.data());
    good.insert(good.end(), {0x80, 0x22, 0, 4, 'a', 'b', 'c', 'd'});  // optional attribute
    // The message is now 40 bytes, so the header length becomes 20. Setting the low byte is enough
    // because the value stays under 256.
    good[3] = static_cast<uint8_t>(good.size() - 20);
    auto take = [&](const bytes& d) {
        // A fresh copy on the heap of exactly its size, so that a read past it is seen.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[d.size() + 1]);
        // An empty vector may give a null data(), which memcpy must not be passed even for a size
        // of 0.
        if (!d.empty()) std::memcpy(copy.get(), d.data(), d.size());
        int r = stun_take_binding_response(&h, {copy.get(), d.size()}, h.server);
        EXPECT_TRUE(r == 0 || r == static_cast<int>(d.size())) << r;
        if (r > 0) {
            // An accepted answer uses up its request. Putting the id back lets the next variant be
            // judged on its bytes and not refused for a missing request.
            h.outstanding.push_back({});
            std::memcpy(h.outstanding.back().data(), id.data(), 16);
        }
        return r;
    };
    // A cut at 32 keeps the whole mapped address, yet it is refused too: the header still
    // announces 20 bytes and 12 are left.
    for (size_t cut = 0; cut < good.size(); ++cut)
        EXPECT_EQ(take(bytes(good.begin(), good.begin() + cut)), 0) << cut;
    // The result is not compared here because some changes leave a valid answer, such as another
    // value in a port byte. What must hold for each variant is the check inside take: 0 or the
    // full size.
    for (size_t at = 0; at < good.size(); ++at)
        for (uint8_t v : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
            bytes d = good;
            d[at] = v;
            take(d);
        }
    EXPECT_EQ(take(good), static_cast<int>(good.size()));
    sockaddr_in client = loopback(port_of(h.udp));
    // The sizes sit on both sides of the 20-byte header and of the 2048-byte limit. Filled with
    // 0x01, the longer ones carry the Binding Response type 0x0101 but a header length of 257,
    // which matches none of these sizes.
    for (size_t n :
         {size_t{0}, size_t{1}, size_t{19}, size_t{20}, size_t{2047}, size_t{2048}, size_t{4000}}) {
        bytes d(n, 0x01);
        sendto(server, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
        pollfd p{h.udp, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
        int r = recv_bindingresp(&h);
        // A datagram of 2048 bytes or more is reported as -1, so 2047 is the longest one that gets
        // judged by its content. An empty datagram still wakes poll and gives 0.
        EXPECT_EQ(r, n >= 2048 ? -1 : 0) << n;
    }
}

TEST(StunProbe, ProbesLeaveWithTtlFourAndTheTtlIs255After) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int one = 1;
    // Asks the kernel to deliver the TTL of each datagram along with its data. Loopback has no
    // router to lower it, so the value read is the value sent.
    setsockopt(peer, IPPROTO_IP, IP_RECVTTL, &one, sizeof(one));
    // Neither 4 nor 255, so both values seen below must have been set by stun_trysend.
    int ttl = 17;
    setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
    sockaddr_in to = loopback(port_of(peer));
    stun_trysend(fd, 3, &to, 16, 3);
    for (int i = 0; i < 3; ++i) {
        char buf[8];
        int got = 0;
        ASSERT_EQ(qdmedia_test::recv_with_ttl(peer, buf, sizeof(buf), 0, &got), 2);
        EXPECT_EQ(std::string(buf, 2), "ha");
        EXPECT_EQ(got, 4);
    }
    socklen_t l = sizeof(ttl);
    // The socket is left at 255 and not at the 17 it had before the call: a caller that needs its
    // own TTL must set it again after probing.
    getsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, &l);
    EXPECT_EQ(ttl, 255);
    close(fd);
    close(peer);
}

}  // namespace
