// Keepalive timing of a datagram relay socket on an injected clock: the first check 2 s after
// the exchange, UDP checks every 5 s, failure after 11 unanswered; a TCP answer moving the checks
// to 80 s; the fall-back to UDP keepalives; and a plain SOCKS5 relay, which never answers.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qd/relay/relay.h"
#include "tests/relay/loop.h"
#include "tests/relay/standin.h"

namespace {

using namespace relay_test;

struct Failures {
    std::vector<int64_t> at;
    std::vector<int> events;
    fake_time* clock = nullptr;
    static void cb(void* arg, int events, int) {
        auto* f = static_cast<Failures*>(arg);
        f->at.push_back(f->clock->ms());
        f->events.push_back(events);
    }
};

// Messages waiting on fd; small TCP segments may wait for the peer's delayed ACK, so a stream
// is given a moment.
int count_messages(int fd, size_t size, int wait_ms = 0) {
    int n = 0;
    while (read_some(fd, size, wait_ms).size() == size) ++n;
    return n;
}

struct Association {
    fake_time clock;
    standin server;
    relay* r = nullptr;
    Failures fails;
    explicit Association(uint8_t method) {
        fails.clock = &clock;
        server.serve({.method = method});
        r = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in s = server.address();
        relay_setopt(r, RELAY_OPT_SERVER, &s);
        relay_setopt(r, RELAY_OPT_USER, "alice");
        relay_setopt(r, RELAY_OPT_PASSWORD, "secret");
        r->want_encrypt = method == 219;
        relay_async_select(r, RELAY_EV_ERROR, &fails, Failures::cb);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        bound = relay_bind(r, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0;
        server.join();
    }
    ~Association() {
        relay_close(r);
        for (int i = 0; i < 4; ++i) pump();
    }
    bool bound = false;
};

TEST(RelayKeepalive, UnansweredPrivateRelayFailsAt57Seconds) {
    Association a(219);
    ASSERT_TRUE(a.bound);
    a.clock.advance_to(56900);
    EXPECT_TRUE(a.fails.at.empty());
    a.clock.advance_to(57100);
    ASSERT_EQ(a.fails.at.size(), 1u);
    EXPECT_EQ(a.fails.at[0], 57000);
    EXPECT_EQ(a.fails.events[0], 8);
    // One UDP request at the exchange and one per check at 2, 7, ... 52 s; a TCP request too.
    EXPECT_EQ(count_messages(a.server.udp(), 10), 12);
    EXPECT_EQ(count_messages(a.server.ctrl(), 10, 200), 11);
}

TEST(RelayKeepalive, AnsweredUdpKeepalivesKeepItAlive) {
    Association a(219);
    ASSERT_TRUE(a.bound);
    sockaddr_in client = loopback(port_of(relay_socket_no(a.r)));
    for (int64_t t = 2000; t <= 120000; t += 5000) {
        a.clock.advance_to(t + 100);
        while (read_some(a.server.udp(), 10, 0).size() == 10) {
            uint8_t ans[10] = {0xDB, 1, 0, 1, 0, 0, 0, 0, 0, 0};
            sendto(a.server.udp(), ans, 10, 0, reinterpret_cast<sockaddr*>(&client),
                   sizeof(client));
        }
        a.clock.advance_to(t + 200, 5);
    }
    EXPECT_TRUE(a.fails.at.empty());
}

TEST(RelayKeepalive, TheUdpCheckTakesWaitingKeepalivesByTheirKind) {
    struct Case {
        uint8_t kind;
        int unanswered_after;  // 4 before the check, which sends one more request
        bool answered;
    } cases[] = {{0, 5, true}, {1, 1, false}, {2, 5, false}};
    for (const Case& k : cases) {
        Association a(219);
        ASSERT_TRUE(a.bound);
        count_messages(a.server.udp(), 10);  // the request of the exchange
        sockaddr_in client = loopback(port_of(relay_socket_no(a.r)));
        uint8_t m[10] = {0xDB, k.kind, 0, 1, 0, 0, 0, 0, 0, 0};
        sendto(a.server.udp(), m, 10, 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
        a.r->unanswered = 4;
        a.clock.advance_to(2000);
        EXPECT_EQ(a.r->unanswered, k.unanswered_after) << int(k.kind);
        // The check's own request, after the answer when there is one.
        bytes first = read_some(a.server.udp(), 10, 100);
        ASSERT_EQ(first.size(), 10u);
        EXPECT_EQ(first[1], k.answered ? 1 : 0) << int(k.kind);
        EXPECT_EQ(count_messages(a.server.udp(), 10), k.answered ? 1 : 0) << int(k.kind);
        // The message was taken: the data path does not find it.
        EXPECT_EQ(relay_wait_socket(a.r, POLLIN, 0), 0) << int(k.kind);
    }
}

TEST(RelayKeepalive, TcpAnswerMovesChecksTo80SecondsThenOneMissFails) {
    Association a(219);
    ASSERT_TRUE(a.bound);
    a.clock.advance_to(2000);
    bytes req = read_some(a.server.ctrl(), 10, 1000);
    ASSERT_EQ(req, (bytes{0xDB, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    req[1] = 1;
    send(a.server.ctrl(), req.data(), 10, MSG_NOSIGNAL);
    a.clock.advance_to(2100, 20);
    EXPECT_EQ(a.r->tcp_answer_seen, 1);
    // No check until 80 s after the answer; then one request, and 10 s later the failure.
    a.clock.advance_to(82000);
    EXPECT_EQ(count_messages(a.server.ctrl(), 10), 0);
    a.clock.advance_to(82200);
    EXPECT_EQ(count_messages(a.server.ctrl(), 10, 200), 1);
    EXPECT_TRUE(a.fails.at.empty());
    a.clock.advance_to(92300);
    ASSERT_EQ(a.fails.at.size(), 1u);
    EXPECT_NEAR(a.fails.at[0], 92100, 200);
}

TEST(RelayKeepalive, ServerRequestsOnTheControlConnectionAreAnswered) {
    Association a(219);
    ASSERT_TRUE(a.bound);
    uint8_t req[10] = {0xDB, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    send(a.server.ctrl(), req, 10, MSG_NOSIGNAL);
    a.clock.advance_to(500, 20);
    EXPECT_EQ(read_some(a.server.ctrl(), 10, 1000), (bytes{0xDB, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(RelayKeepalive, MessagesInPiecesOrAfterStrayBytesAreTakenWhole) {
    const bytes request = {0xDB, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    const bytes answer = {0xDB, 1, 0, 1, 0, 0, 0, 0, 0, 0};
    auto cat = [](bytes a, const bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* what;
        std::vector<bytes> pieces;  // sent one by one on the control connection
        bool answered;              // the client sent an answer back
        bool answer_seen;
    } cases[] = {
        {"answer in two pieces",
         {bytes(answer.begin(), answer.begin() + 4), bytes(answer.begin() + 4, answer.end())},
         false,
         true},
        {"request in pieces",
         {bytes(request.begin(), request.begin() + 1),
          bytes(request.begin() + 1, request.begin() + 7),
          bytes(request.begin() + 7, request.end())},
         true,
         false},
        {"stray bytes, then a request", {cat({0x55, 0x66, 0x77}, request)}, true, false},
        {"a message of another kind, then an answer",
         {{0xDB, 7, 0, 1, 0, 0, 0, 0, 0, 0}, answer},
         false,
         true},
    };
    for (const Case& k : cases) {
        Association a(219);
        ASSERT_TRUE(a.bound);
        // Each piece leaves at once, not held back until the client acknowledges the last one.
        int one = 1;
        setsockopt(a.server.ctrl(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        for (const bytes& piece : k.pieces) {
            ASSERT_EQ(send(a.server.ctrl(), piece.data(), piece.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(piece.size()));
            a.clock.advance_to(a.clock.ms() + 200, 20);
        }
        EXPECT_EQ(read_some(a.server.ctrl(), 10, k.answered ? 1000 : 100),
                  k.answered ? answer : bytes{})
            << k.what;
        EXPECT_EQ(a.r->tcp_answer_seen, k.answer_seen ? 1 : 0) << k.what;
        EXPECT_TRUE(a.fails.at.empty()) << k.what;
    }
}

// Lines in text that contain what.
int lines_with(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(RelayKeepalive, AServerThatFloodsWritesOnlyAFewLogLines) {
    Association a(219);
    ASSERT_TRUE(a.bound);
    sockaddr_in client = loopback(port_of(relay_socket_no(a.r)));
    const bytes answer = {0xDB, 1, 0, 1, 0, 0, 0, 0, 0, 0};
    const bytes bad = {0, 0, 7, 1, 0, 0, 0, 0, 0, 0, 'x'};
    testing::internal::CaptureStderr();
    bytes many;
    for (int i = 0; i < 200; ++i) many.insert(many.end(), answer.begin(), answer.end());
    send(a.server.ctrl(), many.data(), many.size(), MSG_NOSIGNAL);
    char buf[32];
    for (int i = 0; i < 200; ++i) {
        sendto(a.server.udp(), bad.data(), bad.size(), 0, reinterpret_cast<sockaddr*>(&client),
               sizeof(client));
        if (relay_wait_socket(a.r, POLLIN, 1000) == 1) relay_recv(a.r, buf, sizeof(buf), 0);
    }
    a.clock.advance_to(500, 20);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.r->tcp_answer_seen, 1);
    EXPECT_GE(lines_with(log, "keepalive(tcp) ack from server"), 1);
    EXPECT_LE(lines_with(log, "keepalive(tcp) ack from server"), 10);
    EXPECT_GE(lines_with(log, "refused"), 1);
    EXPECT_LE(lines_with(log, "refused"), 10);
}

TEST(RelayKeepalive, ControlConnectionLostBeforeAnyAnswerFallsBackToUdp) {
    Association a(219);
    ASSERT_TRUE(a.bound);
    count_messages(a.server.udp(), 10);
    a.server.close_ctrl();
    a.clock.advance_to(300, 20);
    EXPECT_EQ(a.r->ctrl, -1);
    EXPECT_TRUE(a.fails.at.empty());
    // UDP requests every 5 s from the fall-back; the 12th check finds 11 unanswered.
    a.clock.advance_to(54000);
    EXPECT_TRUE(a.fails.at.empty());
    EXPECT_EQ(count_messages(a.server.udp(), 10), 10);
    a.clock.advance_to(61000);
    ASSERT_EQ(a.fails.at.size(), 1u);
}

TEST(RelayKeepalive, PlainSocksRelayLivesAsLongAsItsControlConnection) {
    Association a(2);
    ASSERT_TRUE(a.bound);
    // A plain SOCKS5 server never answers keepalives: no failure at 57 s, nor minutes later.
    a.clock.advance_to(300000);
    EXPECT_TRUE(a.fails.at.empty());
    // The keepalives still go out on their usual timeline.
    EXPECT_GE(count_messages(a.server.udp(), 10), 12);
    // The association ends with its control connection.
    a.server.close_ctrl();
    a.clock.advance_to(300300, 20);
    ASSERT_EQ(a.fails.at.size(), 1u);
    EXPECT_EQ(a.fails.events[0], 8);
}

}  // namespace

namespace {

using namespace relay_test;

// vub's form: its caller runs one round every 30 s; the seventh round after six unanswered
// ends it; an answer in between resets the count, also one that comes in pieces or after stray
// bytes; a plain SOCKS5 relay never ends it.
TEST(RelayCallerKeepalive, MoreThanFiveUnansweredFail) {
    struct Case {
        uint8_t method;
        bool answer_third;
        int fails_at;              // round that fails, 0 none in 12
        bytes before_answer = {};  // stray bytes, or the first piece of the answer
    } cases[] = {{219, false, 7},
                 {219, true, 10},
                 {2, false, 0},
                 {219, true, 10, {0x55, 0x66}},
                 {219, true, 11, {0xDB, 1, 0}}};  // one round more before the answer is whole
    for (const Case& k : cases) {
        standin s;
        s.serve({.method = k.method});
        relay* r = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        relay_use_caller_keepalive(r, k.method == 219, false, false);
        sockaddr_in srv = s.address();
        relay_setopt(r, RELAY_OPT_SERVER, &srv);
        relay_setopt(r, RELAY_OPT_USER, "alice");
        relay_setopt(r, RELAY_OPT_PASSWORD, "secret");
        sockaddr_in any{};
        any.sin_family = AF_INET;
        ASSERT_EQ(relay_bind(r, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
        s.join();
        int failed = 0;
        for (int round = 1; round <= 12 && !failed; ++round) {
            if (relay_keepalive(r) < 0) failed = round;
            if (k.answer_third && round == 3) {
                // The server answers on the control connection; the next round reads it.
                bytes req = read_some(s.ctrl(), 10, 500);
                bytes ans = {0xDB, 1, 0, 1, 0, 0, 0, 0, 0, 0};
                if (!k.before_answer.empty()) {
                    send(s.ctrl(), k.before_answer.data(), k.before_answer.size(), MSG_NOSIGNAL);
                    usleep(20000);
                    if (k.before_answer[0] == 0xDB) {
                        // Only the first piece has come when the next round runs.
                        EXPECT_EQ(relay_keepalive(r), 0);
                        ++round;
                        ans.erase(ans.begin(), ans.begin() + 3);
                    }
                }
                send(s.ctrl(), ans.data(), ans.size(), MSG_NOSIGNAL);
                usleep(20000);
            }
        }
        EXPECT_EQ(failed, k.fails_at) << int(k.method) << k.answer_third;
        relay_close(r);  // vub's form frees at once
    }
}

}  // namespace
