// The relay transport's session pool on an injected clock: opens without a pool or a ready
// session, and a relay server that is gone: one attempt every 4 s and qd's end at the 52nd
// failure of a session.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qd/relay/relay.h"
#include "qd/rtp/relaytp.h"
#include "tests/relay/loop.h"
#include "tests/relay/standin.h"

namespace {

using namespace relay_test;

std::vector<int64_t> g_exits;
fake_time* g_clock = nullptr;
void record_exit(int status) {
    EXPECT_EQ(status, -1);
    g_exits.push_back(g_clock->ms());
}

TEST(RelayPool, OpenWithoutPoolOrReadySession) {
    rtprelay_session_manager = nullptr;
    rtp_relay_transport t;
    EXPECT_EQ(t.open(0), -EAGAIN);
    rtprelay_pool pool;
    rtprelay_session s;  // never became ready
    pool.head = &s;
    rtprelay_session_manager = &pool;
    EXPECT_EQ(t.open(0), -EBUSY);
    rtprelay_session_manager = nullptr;
}

TEST(RelayPool, ServerGoneRetriesEveryFourSecondsAndEndsAtThe52ndFailure) {
    fake_time clock;
    g_clock = &clock;
    g_exits.clear();
    rtprelay_exit = record_exit;
    // A port where nothing listens: every exchange is refused.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int port = port_of(probe);
    close(probe);
    ASSERT_EQ(relay_server_list_set({"127.0.0.1:" + std::to_string(port)}, 1080), 0);
    ASSERT_EQ(rtprelay_session_manager_init(1), 0);
    rtprelay_session* s = rtprelay_session_manager->head;
    std::vector<int64_t> failures;
    int seen = 0;
    for (int64_t t = 0; t <= 240000 && g_exits.empty(); t += 100) {
        clock.advance_to(t, 1);
        if (s->errors != seen) {
            seen = s->errors;
            failures.push_back(clock.ms());
        }
    }
    ASSERT_EQ(g_exits.size(), 1u);
    ASSERT_EQ(failures.size(), 51u);
    for (size_t i = 1; i < failures.size(); ++i)
        EXPECT_NEAR(failures[i] - failures[i - 1], 4000, 200) << i;
    EXPECT_NEAR(g_exits[0] - failures.back(), 4000, 200);
    EXPECT_EQ(s->state, 0);
    rtprelay_exit = std::exit;
    rtprelay_session_release(s);
    delete rtprelay_session_manager;
    rtprelay_session_manager = nullptr;
    relay_server_list_set({}, 1080);
    for (int i = 0; i < 8; ++i) pump();
}

}  // namespace
