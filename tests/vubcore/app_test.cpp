#include "vub/core/app.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

class AppInit : public ::testing::Test {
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

TEST_F(AppInit, AddressFailuresAreRetriedSixtyTimes) {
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
        EXPECT_EQ(app_init(&a, &cfg), c.rc) << c.failures;
        EXPECT_EQ(g_exited, c.exited) << c.failures;
        if (c.exited) {
            EXPECT_EQ(g_exit_status, -1);
        }
        EXPECT_EQ(g_sleeps, c.sleeps) << c.failures;
    }
}

TEST_F(AppInit, RegistersTheResolverSocketAndFindsItself) {
    ASSERT_EQ(app_init(&a, &cfg), 0);
    EXPECT_NE(ksock_find(&a.socks, a.res.fd), nullptr);
    EXPECT_EQ(obj_find_parent(&a.res, "APP"), &a);
    EXPECT_NE(resolver_lookup(&a.res, "localhost"), 0u);
}

TEST_F(AppInit, BadSpamPatternSwitchesTheFilterOff) {
    gi_spam_filter = 1;
    gs_spam_pattern = "(unclosed";
    EXPECT_EQ(app_init(&a, &cfg), 0);
    EXPECT_EQ(gi_spam_filter, 0);
}

TEST_F(AppInit, MissingResolverConfigurationBlocks) {
    std::string missing = dir + "/none";
    g_app_env.resolv_conf = missing.c_str();
    EXPECT_EQ(app_init(&a, &cfg), -1);
}

TEST(AppPollTimeout, EarlierOfStackAndTimerList) {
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
