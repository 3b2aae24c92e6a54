// qd's STUN client driver: which answers change the public address (only a whole Binding
// Response from the server for an outstanding request), the probes' TTL, and the shared-secret
// exchange over TCP against a loopback server that the test plays.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qd/rtp/stunlib.h"
#include "tests/qdmedia/udp_peer.h"
#include "tests/relay/standin.h"

namespace {

using relay_test::bytes;
using relay_test::loopback;
using relay_test::port_of;
using relay_test::read_some;

void put16(bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// A Binding Response with MAPPED-ADDRESS 192.0.2.1:40000; length_delta lies in the header,
// attr_delta in the attribute.
bytes response(const unsigned char id[16], uint16_t type = 0x0101, int length_delta = 0,
               int attr_delta = 0, bool mapped = true) {
    bytes attr;
    if (mapped) {
        put16(attr, 0x0001);
        put16(attr, static_cast<uint16_t>(8 + attr_delta));
        attr.insert(attr.end(), {0, 1});
        put16(attr, 40000);
        attr.insert(attr.end(), {192, 0, 2, 1});
    }
    bytes m;
    put16(m, type);
    put16(m, static_cast<uint16_t>(attr.size() + length_delta));
    m.insert(m.end(), id, id + 16);
    m.insert(m.end(), attr.begin(), attr.end());
    return m;
}

struct Driver : ::testing::Test {
    stun_handler h;
    int server = -1;
    void SetUp() override {
        stun_handler_init(&h);
        server = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        bind(server, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        sockaddr_in s = loopback(port_of(server));
        socklen_t l = sizeof(s);
        set_stun_servaddr(&h, &s, &l);
    }
    void TearDown() override {
        close(server);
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
        got.resize(n < 20 ? 20 : static_cast<size_t>(n));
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
    for (size_t i = 0; i < STUN_OUTSTANDING + 1; ++i) ids.push_back(request());
    EXPECT_EQ(stun_take_binding_response(&h, response(ids[0].data()), h.server), 0);
    EXPECT_GT(stun_take_binding_response(&h, response(ids.back().data()), h.server), 0);
}

TEST_F(Driver, ReadFromTheSocket) {
    std::vector<unsigned char> id = request();
    sockaddr_in client = loopback(port_of(h.udp));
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
    good[3] = static_cast<uint8_t>(good.size() - 20);
    auto take = [&](const bytes& d) {
        // A fresh copy on the heap of exactly its size, so that a read past it is seen.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[d.size() + 1]);
        if (!d.empty()) std::memcpy(copy.get(), d.data(), d.size());
        int r = stun_take_binding_response(&h, {copy.get(), d.size()}, h.server);
        EXPECT_TRUE(r == 0 || r == static_cast<int>(d.size())) << r;
        if (r > 0) {
            h.outstanding.push_back({});
            std::memcpy(h.outstanding.back().data(), id.data(), 16);
        }
        return r;
    };
    for (size_t cut = 0; cut < good.size(); ++cut)
        EXPECT_EQ(take(bytes(good.begin(), good.begin() + cut)), 0) << cut;
    for (size_t at = 0; at < good.size(); ++at)
        for (uint8_t v : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
            bytes d = good;
            d[at] = v;
            take(d);
        }
    EXPECT_EQ(take(good), static_cast<int>(good.size()));
    sockaddr_in client = loopback(port_of(h.udp));
    for (size_t n :
         {size_t{0}, size_t{1}, size_t{19}, size_t{20}, size_t{2047}, size_t{2048}, size_t{4000}}) {
        bytes d(n, 0x01);
        sendto(server, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
        pollfd p{h.udp, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
        int r = recv_bindingresp(&h);
        EXPECT_EQ(r, n >= 2048 ? -1 : 0) << n;
    }
}

TEST(StunProbe, ProbesLeaveWithTtlFourAndTheTtlIs255After) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int one = 1;
    setsockopt(peer, IPPROTO_IP, IP_RECVTTL, &one, sizeof(one));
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
    getsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, &l);
    EXPECT_EQ(ttl, 255);
    close(fd);
    close(peer);
}

// --- Shared-secret exchange ---

StunAtrString text(const std::string& s) {
    StunAtrString a{};
    std::memcpy(a.value, s.data(), s.size());
    a.sizeValue = static_cast<uint16_t>(s.size());
    return a;
}

std::string text_of(const StunAtrString& a) {
    return std::string(a.value, a.sizeValue);
}

bytes attr(uint16_t type, const std::string& value, int length_delta = 0) {
    bytes a;
    put16(a, type);
    put16(a, static_cast<uint16_t>(static_cast<int>(value.size()) + length_delta));
    a.insert(a.end(), value.begin(), value.end());
    return a;
}

bytes message(uint16_t type, const bytes& id, const bytes& attrs, int length_delta = 0) {
    bytes m;
    put16(m, type);
    put16(m, static_cast<uint16_t>(static_cast<int>(attrs.size()) + length_delta));
    m.insert(m.end(), id.begin(), id.end());
    m.insert(m.end(), attrs.begin(), attrs.end());
    return m;
}

bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string kServerUser = "srvuser1";
const std::string kServerPass = "srvpass1secret00";

bytes credentials() {
    return attr(Username, kServerUser) + attr(Password, kServerPass);
}

// True when the message ends in MESSAGE-INTEGRITY keyed with key over what precedes it.
bool integrity_holds(const bytes& m, const std::string& key) {
    if (m.size() < 44) return false;
    const uint8_t* mi = m.data() + m.size() - 24;
    if (mi[0] != 0 || mi[1] != MessageIntegrity || mi[2] != 0 || mi[3] != 20) return false;
    char want[20];
    stun_compute_hmac(want, reinterpret_cast<const char*>(m.data()),
                      static_cast<int>(m.size() - 24), key.data(), static_cast<int>(key.size()));
    return std::memcmp(want, mi + 4, 20) == 0;
}

StunMessage parsed(const bytes& m) {
    StunMessage out{};
    EXPECT_TRUE(stunParseMessage(reinterpret_cast<const char*>(m.data()),
                                 static_cast<unsigned int>(m.size()), out, false));
    return out;
}

// The STUN server's TCP side: accepts the client, reads one whole request, answers.
class ShsServer {
  public:
    ShsServer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(listener_, 4);
    }
    ~ShsServer() {
        hang_up();
        close(listener_);
    }
    sockaddr_in address() const { return loopback(port_of(listener_)); }

    bytes take_request() {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) return {};
        conn_ = accept(listener_, nullptr, nullptr);
        bytes m = read_some(conn_, 20, 2000);
        if (m.size() < 20) return m;
        return m + read_some(conn_, (size_t{m[2]} << 8) | m[3], 2000);
    }
    static bytes id_of(const bytes& m) {
        return m.size() < 20 ? bytes(16, 0) : bytes(m.begin() + 4, m.begin() + 20);
    }
    void answer(const bytes& m) { send(conn_, m.data(), m.size(), MSG_NOSIGNAL); }
    void end_stream() { shutdown(conn_, SHUT_WR); }
    void hang_up() {
        if (conn_ >= 0) close(conn_);
        conn_ = -1;
    }

  private:
    int listener_ = -1;
    int conn_ = -1;
};

struct SharedSecret : ::testing::Test {
    stun_handler h;
    ShsServer server;
    void SetUp() override { fresh_handler(); }
    void TearDown() override { close_handler(); }
    void fresh_handler() {
        stun_handler_init(&h);
        sockaddr_in s = server.address();
        socklen_t l = sizeof(s);
        set_stun_servaddr(&h, &s, &l);
        h.shs_user = text("s2user01");
        h.shs_password = text("sharedsecret");
        h.user = text("olduser1");
        h.password = text("oldpass1");
    }
    void close_handler() {
        if (h.tcp >= 0) close(h.tcp);
        if (h.udp >= 0) close(h.udp);
        h.tcp = h.udp = -1;
    }
};

TEST_F(SharedSecret, RequestCarriesTheUserNameAndIntegrityKeyedWithTheSharedSecret) {
    int sent = send_shsreq(&h);
    bytes req = server.take_request();
    ASSERT_GE(req.size(), 20u);
    EXPECT_EQ(sent, static_cast<int>(req.size()));
    StunMessage m = parsed(req);
    EXPECT_EQ(m.msgHdr.msgType, SharedSecretRequestMsg);
    EXPECT_FALSE(m.hasChangeRequest);
    ASSERT_TRUE(m.hasUsername);
    EXPECT_EQ(text_of(m.username), "s2user01");
    EXPECT_FALSE(m.hasPassword);  // the shared secret itself never goes on the wire
    EXPECT_TRUE(integrity_holds(req, "sharedsecret"));
    EXPECT_FALSE(integrity_holds(req, "sharedsecreT"));
    EXPECT_NE(ShsServer::id_of(req), bytes(16, 0));

    // Without a user name and password: a bare header.
    server.hang_up();
    close_handler();
    fresh_handler();
    h.shs_user = StunAtrString{};
    h.shs_password = StunAtrString{};
    EXPECT_EQ(send_shsreq(&h), 20);
    bytes bare = server.take_request();
    ASSERT_EQ(bare.size(), 20u);
    EXPECT_EQ(bare[0], 0x00);
    EXPECT_EQ(bare[1], 0x02);
    EXPECT_EQ(bare[3], 0x00);
    EXPECT_NE(ShsServer::id_of(bare), ShsServer::id_of(req));
}

TEST_F(SharedSecret, ResponseCredentialsProtectTheNextBindingRequest) {
    ASSERT_GT(send_shsreq(&h), 0);
    bytes id = ShsServer::id_of(server.take_request());
    bytes good = message(SharedSecretResponseMsg, id, credentials());
    // The same id again with other credentials: the request is answered already.
    bytes replay =
        message(SharedSecretResponseMsg, id, attr(Username, "intruder") + attr(Password, "pass"));
    server.answer(good + replay);
    EXPECT_EQ(recv_shsresp(&h), static_cast<int>(good.size()));
    EXPECT_EQ(text_of(h.user), kServerUser);
    EXPECT_EQ(text_of(h.password), kServerPass);
    EXPECT_EQ(recv_shsresp(&h), 0);
    EXPECT_EQ(text_of(h.user), kServerUser);

    // The binding request goes over UDP to the same address.
    int udp_server = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = h.server;
    ASSERT_EQ(bind(udp_server, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_GT(send_bindingreq(&h), 0);
    pollfd p{udp_server, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    bytes req(2048);
    ssize_t n = recv(udp_server, req.data(), req.size(), 0);
    close(udp_server);
    ASSERT_GT(n, 0);
    req.resize(static_cast<size_t>(n));
    StunMessage m = parsed(req);
    EXPECT_EQ(m.msgHdr.msgType, BindRequestMsg);
    ASSERT_TRUE(m.hasUsername);
    EXPECT_EQ(text_of(m.username), kServerUser);
    EXPECT_TRUE(integrity_holds(req, kServerPass));
    EXPECT_FALSE(integrity_holds(req, "sharedsecret"));
}

TEST_F(SharedSecret, SecondRequestOnAConnectedHandlerFails) {
    ASSERT_GT(send_shsreq(&h), 0);
    int fd = h.tcp;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(send_shsreq(&h), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("stunlib:send_shsreq():"), std::string::npos) << err;
    EXPECT_NE(err.find(strerror(EISCONN)), std::string::npos) << err;
    EXPECT_EQ(h.tcp, fd);  // the connection stays
}

TEST_F(SharedSecret, RefusedConnectionFails) {
    int closed = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    sockaddr_in nobody = loopback(port_of(closed));
    close(closed);
    socklen_t l = sizeof(nobody);
    set_stun_servaddr(&h, &nobody, &l);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(send_shsreq(&h), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("stunlib:send_shsreq():"), std::string::npos) << err;
    EXPECT_NE(err.find(strerror(ECONNREFUSED)), std::string::npos) << err;
    EXPECT_EQ(h.tcp, -1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(recv_shsresp(&h), -1);  // no TCP socket
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("stunlib:recv_shsresp():"), std::string::npos) << err;
}

TEST_F(SharedSecret, OnlyAWholeResponseToTheRequestIsTaken) {
    // Each answer is followed by the end of the stream; -1 is an error, 0 a message not taken.
    struct Case {
        const char* why;
        bytes (*answer)(const bytes& id);
        int result;  // -2: the answer's length
    } cases[] = {
        {"the response", [](const bytes& id) { return message(0x0102, id, credentials()); }, -2},
        {"2047 bytes, the largest taken",
         [](const bytes& id) {
             return message(0x0102, id, credentials() + attr(0x8001, std::string(1991, 'x')));
         },
         -2},
        {"another transaction id",
         [](const bytes& id) {
             bytes other = id;
             other[15] ^= 1;
             return message(0x0102, other, credentials());
         },
         0},
        {"header length past the bytes sent",
         [](const bytes& id) { return message(0x0102, id, credentials(), 8); }, -1},
        {"header length cutting the password",
         [](const bytes& id) { return message(0x0102, id, credentials(), -4); }, 0},
        {"attribute length past the message",
         [](const bytes& id) {
             return message(0x0102, id,
                            attr(Username, kServerUser) + attr(Password, kServerPass, 4));
         },
         0},
        {"2048 bytes",
         [](const bytes& id) {
             return message(0x0102, id, credentials() + attr(0x8001, std::string(1992, 'x')));
         },
         -1},
        {"header length of 65535",
         [](const bytes& id) { return message(0x0102, id, credentials(), 65535 - 32); }, -1},
        {"no password",
         [](const bytes& id) { return message(0x0102, id, attr(Username, kServerUser)); }, 0},
        {"a binding response", [](const bytes& id) { return message(0x0101, id, credentials()); },
         0},
        {"a shared-secret error response",
         [](const bytes& id) {
             return message(0x0112, id, attr(ErrorCode, std::string("\0\0\x04\x01", 4)));
         },
         0},
        {"less than a header", [](const bytes& id) { return bytes(id.begin(), id.begin() + 10); },
         -1},
        {"nothing", [](const bytes&) { return bytes{}; }, -1},
    };
    for (const Case& c : cases) {
        fresh_handler();
        ASSERT_GT(send_shsreq(&h), 0) << c.why;
        bytes m = c.answer(ShsServer::id_of(server.take_request()));
        server.answer(m);
        server.end_stream();
        int want = c.result == -2 ? static_cast<int>(m.size()) : c.result;
        EXPECT_EQ(recv_shsresp(&h), want) << c.why;
        bool taken = c.result == -2;
        EXPECT_EQ(text_of(h.user), taken ? kServerUser : "olduser1") << c.why;
        EXPECT_EQ(text_of(h.password), taken ? kServerPass : "oldpass1") << c.why;
        server.hang_up();
        close_handler();
    }
}

TEST_F(SharedSecret, ResponseArrivingInPiecesIsTakenWhole) {
    ASSERT_GT(send_shsreq(&h), 0);
    bytes m =
        message(SharedSecretResponseMsg, ShsServer::id_of(server.take_request()), credentials());
    server.answer(bytes(m.begin(), m.begin() + 7));
    std::thread rest([&] {
        usleep(50000);
        server.answer(bytes(m.begin() + 7, m.begin() + 30));
        usleep(50000);
        server.answer(bytes(m.begin() + 30, m.end()));
    });
    EXPECT_EQ(recv_shsresp(&h), static_cast<int>(m.size()));
    rest.join();
    EXPECT_EQ(text_of(h.user), kServerUser);
}

TEST_F(SharedSecret, ServerThatStopsMidMessageFailsAtTheDeadline) {
    ASSERT_GT(send_shsreq(&h), 0);
    bytes m =
        message(SharedSecretResponseMsg, ShsServer::id_of(server.take_request()), credentials());
    server.answer(bytes(m.begin(), m.end() - 4));  // and the connection stays open
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(recv_shsresp(&h), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(strerror(ETIMEDOUT)), std::string::npos) << err;
    EXPECT_EQ(text_of(h.user), "olduser1");
}

}  // namespace
