#include "vub/core/app.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include "vub/core/settings.h"

namespace {
// A phone whose address set-up fails a given number of times.
class flaky_phone : public basic_phone {
  public:
    int failures_left = 0;
    int fail_code = -1;
    int calls = 0;
    int set_addr(resolver&) override {
        ++calls;
        if (failures_left > 0) {
            --failures_left;
            return fail_code;
        }
        return 0;
    }
};

int g_sleeps, g_exit_status;
bool g_exited;

class VubcoreAppInit : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_reset_defaults();
        dir = "/tmp/vubcore-app-" + std::to_string(::getpid());
        ::mkdir(dir.c_str(), 0700);
        std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\n";
        std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n";
        g_app_env.resolv_conf = conf.c_str();
        conf = dir + "/resolv.conf";
        hosts = dir + "/hosts";
        g_app_env.resolv_conf = conf.c_str();
        g_app_env.hosts = hosts.c_str();
        g_sleeps = 0;
        g_exited = false;
        g_app_env.sleep_s = [](unsigned s) { g_sleeps += static_cast<int>(s); };
        g_app_env.exit_fn = [](int st) {
            g_exited = true;
            g_exit_status = st;
        };
        a = app{};
        a.phone = &phone;
        cfg = cmd_cfg{};
        cfg.server = "127.0.0.1";
    }
    void TearDown() override {
        klist_destroy(&a.socks);
        if (a.res.fd >= 0) ::close(a.res.fd);
        resolver_destroy(&a.res);
        ktimer_destroy(&a.timers);
        g_app_env = app_env{};
        std::system(("rm -rf " + dir).c_str());
    }
    std::string dir, conf, hosts;
    flaky_phone phone;
    app a;
    cmd_cfg cfg;
};

TEST_F(VubcoreAppInit, AddressFailuresAreRetriedSixtyTimes) {
    struct {
        int failures, code;
        int rc;
        bool exited;
        int sleeps;
    } cases[] = {
        {0, -1, 0, false, 0},
        {60, -1, 0, false, 120},  // the 61st attempt succeeds
        {61, -1, -1, true, 120},  // the 61st failure ends the process
        {1, -2, -1, false, 0},    // no server anywhere: blocked at once
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        phone.failures_left = c.failures;
        phone.fail_code = c.code;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(app_init(&a, &cfg), c.rc) << c.failures;
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_exited, c.exited) << c.failures;
        if (c.exited) {
            EXPECT_EQ(g_exit_status, -1);
            // The location line comes whatever the debug level.
            EXPECT_NE(said.find("app.cpp:"), std::string::npos) << said;
            EXPECT_NE(said.find(":app_init():"), std::string::npos) << said;
        } else {
            EXPECT_EQ(said.find("app_init():"), std::string::npos) << said;
        }
        EXPECT_EQ(g_sleeps, c.sleeps) << c.failures;
    }
}

TEST_F(VubcoreAppInit, RegistersTheResolverSocketAndFindsItself) {
    ASSERT_EQ(app_init(&a, &cfg), 0);
    EXPECT_NE(ksock_find(&a.socks, a.res.fd), nullptr);
    EXPECT_EQ(obj_find_parent(&a.res, "APP"), &a);
    EXPECT_NE(resolver_lookup(&a.res, "localhost"), 0u);
}

TEST_F(VubcoreAppInit, PeerClosingItsSocketCannotEndTheProcess) {
    std::signal(SIGPIPE, SIG_DFL);
    ASSERT_EQ(app_init(&a, &cfg), 0);
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::close(sv[1]);
    EXPECT_EQ(::write(sv[0], "x", 1), -1);  // an error return, the process goes on
    ::close(sv[0]);
}

// A phone with one line, for the peer-to-peer dummy login word.
class one_line_phone : public flaky_phone {
  public:
    line l;
    line* first_line() override { return &l; }
};

TEST_F(VubcoreAppInit, PeerToPeerModeTellsTheFirstLineItIsLoggedIn) {
    struct {
        int p2p, gateway;
        bool sent;
    } cases[] = {{2, 0, true}, {1, 0, false}, {2, 1, false}};
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        one_line_phone p;
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);
        p.l.ui_fd = sv[0];
        p.l.ui_path = "/tmp/peer-path-not-used";
        a.phone = &p;
        gi_p2p = c.p2p;
        gi_gateway = c.gateway;
        ASSERT_EQ(app_init(&a, &cfg), 0);
        // The line's socket is the line code's to register; here the test does it.
        ksock_register(&a.socks, sv[0], ksock_send_first, nullptr, nullptr, &p.l);
        ksock* e = ksock_find(&a.socks, sv[0]);
        EXPECT_EQ(e->send_queue.count, 0);  // queued before registration: nothing
        p2p_send_dumy_login_state(&a);
        ASSERT_EQ(e->send_queue.count, c.sent ? 1 : 0) << c.p2p << c.gateway;
        if (c.sent) {
            auto* b = static_cast<send_buf*>(klist_first(&e->send_queue));
            EXPECT_EQ(std::string(b->data.begin(), b->data.end()), std::string("SVRD2\0", 6));
        }
        klist_destroy(&a.socks);
        ksock_list_init(&a.socks);
        ::close(sv[0]);
        ::close(sv[1]);
    }
}

TEST_F(VubcoreAppInit, BadSpamPatternSwitchesTheFilterOff) {
    gi_spam_filter = 1;
    gs_spam_pattern = "(unclosed";
    EXPECT_EQ(app_init(&a, &cfg), 0);
    EXPECT_EQ(gi_spam_filter, 0);
}

TEST_F(VubcoreAppInit, ConfigurationWithoutAnyServerBlocks) {
    cfg.server = nullptr;
    EXPECT_EQ(app_init(&a, &cfg), -1);
    EXPECT_EQ(phone.calls, 0);  // stopped before the address step
    TearDown();
    SetUp();
    cfg.server = nullptr;
    gi_p2p = 1;  // peer to peer falls back on this host
    EXPECT_EQ(app_init(&a, &cfg), 0);
    EXPECT_EQ(gi_p2p, 2);
}

TEST_F(VubcoreAppInit, MissingResolverConfigurationBlocks) {
    std::string missing = dir + "/none";
    g_app_env.resolv_conf = missing.c_str();
    EXPECT_EQ(app_init(&a, &cfg), -1);
}

TEST_F(VubcoreAppInit, QueriesQueuedInAPassLeaveInThatPass) {
    // A stand-in name server on loopback.
    const int ns = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(ns, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(ns, reinterpret_cast<sockaddr*>(&addr), &len);
    ASSERT_EQ(app_init(&a, &cfg), 0);
    a.res.servers[0] = addr;
    resolver_go(&a.res, "sip.test", nullptr, [](int, uint32_t, void*) { return 0; });
    static int fired;
    fired = 0;
    ktimer_set(
        &a.timers, -1, [](void*) { return ++fired, 0; }, nullptr);
    app_run_once(&a);  // must not block: a timer is due and a query waits to be sent
    char buf[512];
    EXPECT_GT(::recv(ns, buf, sizeof buf, MSG_DONTWAIT), 12);
    EXPECT_EQ(fired, 1);
    ::close(ns);
}

TEST(VubcoreAppPollTimeout, EarlierOfStackAndTimerList) {
    struct {
        int64_t sip;
        int timer;
        int want;
    } cases[] = {
        {300, 100, 100},
        {100, 300, 100},
        {300, -1, 300},
        {-1, 100, 100},
        {-1, -1, -1},
        {300, 0, 0},
        {int64_t{1} << 40, -1, INT32_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app_poll_timeout(c.sip, c.timer), c.want) << c.sip << " " << c.timer;
}
}  // namespace

namespace {
TEST(VubcoreRelayList, EntriesInTurn) {
    const char* list = "127.0.0.5:1081,,localhost,10.1.2.3:99";
    size_t cursor = 0;
    sockaddr_in a{};
    a.sin_port = htons(1080);  // the default port
    ASSERT_EQ(get_next_relay_server_addr(list, &cursor, &a), 1);
    EXPECT_STREQ(inet_ntoa(a.sin_addr), "127.0.0.5");
    EXPECT_EQ(ntohs(a.sin_port), 1081);
    EXPECT_EQ(get_next_relay_server_addr(list, &cursor, &a), -1);  // empty entry
    a.sin_port = htons(1080);
    ASSERT_EQ(get_next_relay_server_addr(list, &cursor, &a), 1);
    EXPECT_STREQ(inet_ntoa(a.sin_addr), "127.0.0.1");
    EXPECT_EQ(ntohs(a.sin_port), 1080);  // no port in the entry: the default stays
    ASSERT_EQ(get_next_relay_server_addr(list, &cursor, &a), 1);
    EXPECT_STREQ(inet_ntoa(a.sin_addr), "10.1.2.3");
    EXPECT_EQ(ntohs(a.sin_port), 99);
    EXPECT_EQ(get_next_relay_server_addr(list, &cursor, &a), 0);
    EXPECT_EQ(get_next_relay_server_addr(list, &cursor, &a), 0);
}
}  // namespace
