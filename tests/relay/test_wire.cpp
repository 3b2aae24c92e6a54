// The relay protocol's messages: method offers, sub-negotiations, requests, replies, datagram
// headers, frames over TCP and keepalives, byte for byte.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qd/relay/wire.h"

namespace {

using bytes = std::vector<uint8_t>;

// Takes the port in host order and stores it in network order; inet_aton already writes the
// address in network order.
sockaddr_in addr(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_aton(ip, &a.sin_addr);
    return a;
}

// An offer is the version, the number of methods and the methods. Exactly one is offered, 2 (user
// and password in clear) or 219, so a server that keeps to the offer cannot choose the clear
// password when encryption was asked for.
TEST(RelayWire, MethodOfferNeverAllowsClearPasswordWhenEncrypting) {
    EXPECT_EQ(relay_method_offer(false), (bytes{5, 1, 2}));
    EXPECT_EQ(relay_method_offer(true), (bytes{5, 1, 219}));
}

TEST(RelayWire, SubNegotiation) {
    std::string user = "alice", pass = "secret";
    // Shared by the calls below, each of which must replace the earlier content and not append to
    // it.
    bytes out;
    // RFC 1929: {1, ULEN, user, PLEN, password}.
    ASSERT_EQ(relay_build_auth(2, false, &user, &pass, 0, &out), 14);
    EXPECT_EQ(out, (bytes{1, 5, 'a', 'l', 'i', 'c', 'e', 6, 's', 'e', 'c', 'r', 'e', 't'}));
    // Method 219: {1, ULEN, user, k x 4, MD5(user, key, password)}; digest from Python's hashlib.
    ASSERT_EQ(relay_build_auth(219, true, &user, &pass, 0x5a, &out), 5 + 22);
    const uint8_t digest[16] = {0x04, 0xc8, 0x35, 0x64, 0x6c, 0x75, 0xac, 0x2e,
                                0x9e, 0xc2, 0x96, 0x73, 0x64, 0x5a, 0xcd, 0x6c};
    EXPECT_EQ(bytes(out.begin(), out.begin() + 7), (bytes{1, 5, 'a', 'l', 'i', 'c', 'e'}));
    // The key byte stands four times from index 7, after 1 + 1 + 5 bytes for "alice". The stream
    // test reads the key from the same index to check the scrambled data.
    EXPECT_EQ(bytes(out.begin() + 7, out.begin() + 11), (bytes{0x5a, 0x5a, 0x5a, 0x5a}));
    EXPECT_EQ(bytes(out.begin() + 11, out.end()), bytes(digest, digest + 16));
    // Method 0 needs nothing.
    EXPECT_EQ(relay_build_auth(0, false, nullptr, nullptr, 0, &out), 0);
    // The buffer held the 27 bytes of method 219 before this call, so being empty shows that it
    // was cleared.
    EXPECT_TRUE(out.empty());

    // One more than the one-byte length field can express; 256 would be written as 0.
    std::string long_user(256, 'u');
    struct Case {
        uint8_t method;
        bool encrypt;
        const std::string* user;
        const std::string* pass;
        const char* why;
    } refused[] = {
        {2, true, &user, &pass, "clear password while encryption was asked for"},
        {0xFF, false, &user, &pass, "no acceptable method"},
        {1, false, &user, &pass, "GSSAPI"},
        {2, false, nullptr, &pass, "no user"},
        {219, true, &user, nullptr, "no password"},
        {2, false, &long_user, &pass, "user over 255 bytes"},
    };
    // The first two rows are methods a server might pick whatever was offered, so the choice is
    // checked again here. The result -1 is distinct from 0, which means that there is nothing to
    // send.
    for (const Case& c : refused)
        EXPECT_EQ(relay_build_auth(c.method, c.encrypt, c.user, c.pass, 7, &out), -1) << c.why;
}

TEST(RelayWire, RequestAndReply) {
    uint8_t req[10];
    // Command 3 is UDP ASSOCIATE in SOCKS5. The fourth byte is address type 1, IPv4, followed by
    // the address and the port, high byte first.
    relay_build_cmd(req, 3, addr("10.1.2.3", 0x1234));
    EXPECT_EQ(bytes(req, req + 10), (bytes{5, 3, 0, 1, 10, 1, 2, 3, 0x12, 0x34}));

    // The result has two sources: a non-zero REP byte is returned as it is, while a reply that
    // cannot be parsed gives the errno value EDOM.
    struct Case {
        bytes reply;
        int result;
    } cases[] = {
        {{5, 0, 0, 1, 192, 0, 2, 1, 0x04, 0x38}, 0},
        {{0, 0, 9, 1, 192, 0, 2, 1, 0x04, 0x38}, 0},  // version and reserved byte not examined
        {{5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, 5},          // REP is the error number
        {{5, 1, 0, 1, 0, 0, 0, 0, 0, 0}, 1},
        {{5, 0, 0, 4, 0, 0, 0, 0, 0, 0}, EDOM},  // IPv6: the reply is longer than read
        {{5, 0, 0, 3, 0, 0, 0, 0, 0, 0}, EDOM},  // a domain name: likewise
        {{5, 0, 0, 1, 0}, EDOM},                 // short
    };
    for (const Case& c : cases) {
        sockaddr_in b{};
        EXPECT_EQ(relay_parse_reply(c.reply, &b), c.result);
        // The address is checked for successful replies alone; a caller should not rely on it
        // after an error. Port 0x0438 is 1080.
        if (c.result == 0) {
            EXPECT_EQ(b.sin_family, AF_INET);
            EXPECT_EQ(ntohs(b.sin_port), 0x0438);
            EXPECT_STREQ(inet_ntoa(b.sin_addr), "192.0.2.1");
        }
    }
}

TEST(RelayWire, DatagramHeaders) {
    const uint8_t none[4] = {0, 0, 0, 0};
    // The last byte shares its place with the address type. In the newer form its two low bits
    // come out as 01, so 0x7B (binary 01111011) is sent as 0x79 (01111001) and an all-zero
    // identifier as 1.
    const uint8_t id[4] = {0x12, 0x34, 0x56, 0x7B};
    uint8_t h[10];
    sockaddr_in to = addr("198.51.100.7", 5004);
    relay_build_datagram_header(h, none, to, false);
    EXPECT_EQ(bytes(h, h + 10), (bytes{0, 0, 0, 1, 198, 51, 100, 7, 0x13, 0x8c}));
    relay_build_datagram_header(h, id, to, false);
    EXPECT_EQ(bytes(h, h + 4), (bytes{0x12, 0x34, 0x56, 0x79}));
    // The older form keeps the identifier whole.
    relay_build_datagram_header(h, id, to, true);
    EXPECT_EQ(bytes(h, h + 4), (bytes{0x12, 0x34, 0x56, 0x7B}));
    // Without an identifier the older form still writes address type 1, so both forms give the
    // same header.
    relay_build_datagram_header(h, none, to, true);
    EXPECT_EQ(bytes(h, h + 4), (bytes{0, 0, 0, 1}));

    struct Case {
        bytes datagram;
        int result;
        int keepalive;
    } cases[] = {
        {{0, 0, 0, 1, 198, 51, 100, 7, 0x13, 0x8c, 'x'}, 0, -1},
        {{0, 0, 0, 1, 198, 51, 100, 7, 0x13, 0x8c}, 0, -1},  // exactly a header: no data
        {{0, 0, 0, 1, 1, 2, 3, 4, 5}, EDOM, -1},             // 9 bytes
        {{}, EDOM, -1},
        {{0, 4, 0, 1, 0, 0, 0, 0, 0, 0, 'x'}, 4, -1},  // byte 1 is the error number
        {{0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 'x'}, EDOM, -1},
        {{0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 'x'}, EDOM, -1},
        {{7, 0, 0, 1, 0, 0, 0, 0, 0, 0, 'x'}, EDOM, -1},
        {{0xDB, 0, 0, 1, 0, 0, 0, 0, 0, 0}, EINTR, 0},
        {{0xDB, 1, 0, 1, 0, 0, 0, 0, 0, 0}, EINTR, 1},
        {{0xDB, 2, 0, 1, 0, 0, 0, 0, 0, 0}, EINTR, -1},  // neither: no data all the same
    };
    for (const Case& c : cases) {
        sockaddr_in s{};
        // Starts at -1 so that a row expecting 0 (request) or 1 (answer) passes only if the parser
        // wrote the kind.
        int k = -1;
        EXPECT_EQ(relay_parse_datagram(c.datagram, &s, &k), c.result) << c.datagram.size();
        EXPECT_EQ(k, c.keepalive);
        // The port bytes 0x13, 0x8c are 5004. A datagram of exactly 10 bytes counts as success as
        // well, with no data after the header.
        if (c.result == 0) {
            EXPECT_EQ(ntohs(s.sin_port), 5004);
        }
    }
}

TEST(RelayWire, FramesAndKeepalives) {
    bytes frame;
    const uint8_t payload[3] = {'a', 'b', 'c'};
    // The first two bytes hold the length of the whole frame, header included: 10 + 3 = 13. They
    // take the place of the zero bytes that start a datagram header.
    ASSERT_TRUE(relay_build_tcp_frame(payload, addr("10.0.0.9", 80), &frame));
    EXPECT_EQ(frame, (bytes{0, 13, 0, 1, 10, 0, 0, 9, 0, 80, 'a', 'b', 'c'}));
    // With the 10-byte header this makes 65536, one more than the 16-bit length can hold, so the
    // build must fail. The 65525 bytes tried next make 65535, sent as 0xFF, 0xFF.
    bytes big(65526, 0);
    EXPECT_FALSE(relay_build_tcp_frame(big, addr("10.0.0.9", 80), &frame));
    big.resize(65525);
    EXPECT_TRUE(relay_build_tcp_frame(big, addr("10.0.0.9", 80), &frame));
    EXPECT_EQ(frame[0], 0xFF);
    EXPECT_EQ(frame[1], 0xFF);

    uint8_t k[10];
    relay_build_keepalive(k, false);
    EXPECT_EQ(bytes(k, k + 10), (bytes{0xDB, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(relay_keepalive_kind({k, 10}), 0);
    relay_build_keepalive(k, true);
    EXPECT_EQ(relay_keepalive_kind({k, 10}), 1);
    // The bytes are still those of a valid answer; one byte too few is enough for -1.
    EXPECT_EQ(relay_keepalive_kind({k, 9}), -1);
    // Only the second byte changes, so the leading 0xDB alone does not make a message a request or
    // an answer.
    k[1] = 2;
    EXPECT_EQ(relay_keepalive_kind({k, 10}), -1);
}

}  // namespace
