#include "vub/core/ktimer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vub/core/clock.h"

namespace {
timeval g_now;
timeval fake_now() {
    return g_now;
}

class VubcoreKtimer : public ::testing::Test {
  protected:
    void SetUp() override {
        kclock_set(fake_now);
        at(10, 0);
        ktimer_init(&list, nullptr);
        log.clear();
    }
    void TearDown() override {
        ktimer_destroy(&list);
        kclock_set(nullptr);
    }
    static void at(long s, long us) { g_now = timeval{s, us}; }
    ktimer list;
    static std::vector<std::string> log;
};
std::vector<std::string> VubcoreKtimer::log;

struct rec {
    const char* name;
    int result;
    std::vector<std::string>* log;
    std::vector<timeval>* when = nullptr;
};
int record(void* arg) {
    auto* r = static_cast<rec*>(arg);
    r->log->push_back(r->name);
    if (r->when) r->when->push_back(g_now);
    return r->result;
}

TEST_F(VubcoreKtimer, TimeoutOfEmptyNearAndFarLists) {
    EXPECT_EQ(ktimer_get_timeout(&list), -1);
    rec r{"a", 0, &log};
    at(10, 800000);
    ktimer_set(&list, 1500, record, &r);
    auto* first = static_cast<ktimer_item*>(klist_first(&list.items));
    EXPECT_EQ(first->exp_sec, 12);
    EXPECT_EQ(first->exp_usec, 300000);
    EXPECT_EQ(ktimer_get_timeout(&list), 1500);
    at(12, 299500);  // less than 1 ms away
    EXPECT_EQ(ktimer_get_timeout(&list), 0);
    ktimer_run(&list);
    EXPECT_TRUE(log.empty());
    at(12, 300000);  // not strictly later
    ktimer_run(&list);
    EXPECT_TRUE(log.empty());
    at(12, 300001);
    ktimer_run(&list);
    EXPECT_EQ(log, (std::vector<std::string>{"a"}));
    EXPECT_EQ(ktimer_get_timeout(&list), -1);
}

TEST_F(VubcoreKtimer, FarExpiryDoesNotWrapIntoEndlessWait) {
    rec r{"a", 0, &log};
    ktimer_set(&list, 2000000000, record, &r);
    at(10, 0);
    EXPECT_EQ(ktimer_get_timeout(&list), 2000000000);
    auto* first = static_cast<ktimer_item*>(klist_first(&list.items));
    first->exp_sec += 3000000;  // beyond what fits an int of milliseconds
    EXPECT_GT(ktimer_get_timeout(&list), 0);
}

TEST_F(VubcoreKtimer, SameExpiryFiresInSetOrderAndOneShotEnds) {
    rec a{"a", 0, &log}, b{"b", 0, &log}, c{"c", 0, &log};
    ktimer_set(&list, 100, record, &b);
    ktimer_set(&list, 100, record, &c);
    ktimer_set(&list, 50, record, &a);
    at(11, 0);
    ktimer_run(&list);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
    at(20, 0);
    ktimer_run(&list);
    EXPECT_EQ(log.size(), 3u);
}

TEST_F(VubcoreKtimer, PeriodicCatchesUpWithinTwoSecondsElseRebases) {
    struct {
        long exp_s, exp_us, run_s, run_us;
        std::vector<std::pair<long, long>> next_expiries;
        int firings;
    } cases[] = {
        // seconds differ by 2: keeps its phase, fires at 10.1, 11.1, 12.1 now, next 13.1
        {10, 100000, 12, 900000, {{13, 100000}}, 3},
        // seconds differ by 3: re-based on now, next 14.1
        {10, 900000, 13, 100000, {{14, 100000}}, 1},
    };
    for (const auto& c : cases) {
        log.clear();
        ktimer_destroy(&list);
        rec r{"p", 1, &log};
        at(c.exp_s - 1, c.exp_us);
        ktimer_set(&list, 1000, record, &r);
        at(c.run_s, c.run_us);
        ktimer_run(&list);
        EXPECT_EQ(static_cast<int>(log.size()), c.firings);
        auto* first = static_cast<ktimer_item*>(klist_first(&list.items));
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->exp_sec, c.next_expiries[0].first);
        EXPECT_EQ(first->exp_usec, c.next_expiries[0].second);
    }
}

TEST_F(VubcoreKtimer, PeriodicZeroIntervalEndsThePass) {
    // A callback that keeps a 0 ms item alive must not hold the loop: each pass ends, the item
    // firing once per millisecond of lateness at the most.
    rec r{"z", 1, &log};
    ktimer_set(&list, 0, record, &r);
    at(10, 5000);
    ktimer_run(&list);
    EXPECT_GE(log.size(), 1u);
    EXPECT_LE(log.size(), 6u);
    auto* first = static_cast<ktimer_item*>(klist_first(&list.items));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->exp_sec, 10);
    EXPECT_GE(first->exp_usec, 5000);
}

TEST_F(VubcoreKtimer, PeriodicThatBlocksItsIntervalRunsAgainOneIntervalAfterItEnded) {
    // A periodic callback that blocks for 1.5 s (a reconnection to a peer that never answers)
    // must not be due again at once: the run ends, the loop gets its poll pass, and the next
    // firing is one interval after the callback ended.
    static int firings;
    firings = 0;
    auto slow = [](void*) {
        ++firings;
        g_now.tv_sec += 1;
        g_now.tv_usec += 500000;
        return 1;
    };
    ktimer_set(&list, 1000, slow, nullptr);
    at(11, 1);
    ktimer_run(&list);
    EXPECT_EQ(firings, 1);
    auto* first = static_cast<ktimer_item*>(klist_first(&list.items));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->exp_sec, 13);
    EXPECT_EQ(first->exp_usec, 500001);
    EXPECT_EQ(ktimer_get_timeout(&list), 1000);
}

TEST_F(VubcoreKtimer, ResetMatchesFunctionAndArgumentAndRemovesEarliest) {
    rec a{"a", 0, &log}, b{"b", 0, &log};
    ktimer_set(&list, 300, record, &a);
    ktimer_set(&list, 100, record, &a);
    ktimer_set(&list, 200, record, &b);
    ktimer_reset(&list, record, &log);  // right function, other argument
    EXPECT_EQ(list.items.count, 3);
    ktimer_reset(&list, record, &a);
    EXPECT_EQ(list.items.count, 2);
    EXPECT_EQ(ktimer_get_timeout(&list), 200);  // the 100 ms one went
}

TEST_F(VubcoreKtimer, CallbackArmedItemsFireInSameRunWhenDue) {
    static ktimer* lp;
    static std::vector<std::string>* lg;
    lp = &list;
    lg = &log;
    auto arm = [](void*) {
        lg->push_back("outer");
        ktimer_set(
            lp, -5,
            [](void*) {
                lg->push_back("inner");
                return 0;
            },
            nullptr);
        return 0;
    };
    ktimer_set(&list, 10, arm, nullptr);
    at(11, 0);
    ktimer_run(&list);
    EXPECT_EQ(log, (std::vector<std::string>{"outer", "inner"}));
}

TEST(VubcoreCorrectTimeval, CarriesBothWays) {
    timeval t{1, 2500000};
    correct_timeval(&t);
    EXPECT_EQ(t.tv_sec, 3);
    EXPECT_EQ(t.tv_usec, 500000);
    timeval n{5, -1};
    correct_timeval(&n);
    EXPECT_EQ(n.tv_sec, 4);
    EXPECT_EQ(n.tv_usec, 999999);
}
}  // namespace
