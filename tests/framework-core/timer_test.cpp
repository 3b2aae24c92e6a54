// Loop timers on an injected clock, and the SIGALRM interval timer.
#include "framework/timer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/itimer.h"
#include "framework/log.h"
#include "framework/loop.h"

namespace {

constexpr timer_time kMs = 1000;
constexpr timer_time kSec = 1000000;
constexpr timer_time kBase = 1000 * kSec;

timer_time g_now = 0;
std::deque<timer_time> g_script;  // when not empty, each clock read takes the next value

timer_time fake_clock() {
    if (!g_script.empty()) {
        g_now = g_script.front();
        g_script.pop_front();
    }
    return g_now;
}

// Records every firing as "name@ms".
struct Log {
    std::vector<std::string> events;
};

struct Probe {
    Log* log;
    std::string name;
    timer* self = nullptr;
    std::function<void(Probe&)> action;  // runs inside the callback
};

void on_fire(void* arg) {
    auto* p = static_cast<Probe*>(arg);
    p->log->events.push_back(p->name + "@" + std::to_string((g_now - kBase) / kMs));
    if (p->action) p->action(*p);
}

class FwTimers : public testing::Test {
  protected:
    void SetUp() override {
        g_now = kBase;
        g_script.clear();
        timer_set_clock(fake_clock);
    }
    void TearDown() override {
        probes_.clear();
        timers_.clear();
        timer_set_clock(nullptr);
    }
    Probe& make(const std::string& name, uint32_t interval_ms) {
        probes_.push_back(std::make_unique<Probe>(Probe{&log_, name, nullptr, {}}));
        Probe& p = *probes_.back();
        timers_.emplace_back(_create_timer(interval_ms, &p, on_fire, p.name.c_str()));
        p.self = timers_.back().get();
        return p;
    }
    // Runs the timer check at each of the given offsets (ms from the start).
    void run_at(std::initializer_list<int> offsets_ms) {
        for (int ms : offsets_ms) {
            g_now = kBase + ms * kMs;
            timer_check_timeout();
        }
    }
    const std::vector<std::string>& fired() const { return log_.events; }

    Log log_;
    std::vector<std::unique_ptr<Probe>> probes_;
    std::vector<unique_timer> timers_;
};

TEST_F(FwTimers, OneShotCountedAndEndless) {
    struct Case {
        int count;
        std::vector<std::string> expected;  // firings at checks 0, 5, 10, ..., 50 ms
        bool armed_after;
    } cases[] = {
        {1, {"t@10"}, false},
        {2, {"t@10", "t@20"}, false},
        {3, {"t@10", "t@20", "t@30"}, false},
        {-1, {"t@10", "t@20", "t@30", "t@40", "t@50"}, true},
        {0, {"t@10", "t@20", "t@30", "t@40", "t@50"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        log_.events.clear();
        g_now = kBase;
        Probe& p = make("t", 10);
        ASSERT_EQ(start_timer(p.self, c.count), 0);
        run_at({0, 5, 9, 10, 15, 20, 25, 30, 35, 40, 45, 50});
        EXPECT_EQ(fired(), c.expected);
        EXPECT_EQ(timer_is_armed(p.self), c.armed_after);
        EXPECT_EQ(stop_timer(p.self), c.armed_after ? 0 : -1);
    }
}

TEST_F(FwTimers, SameExpiryFiresInArmingOrder) {
    Probe& b = make("b", 10);
    Probe& a = make("a", 10);
    Probe& c = make("c", 10);
    start_timer(b.self, 1);
    start_timer(a.self, 1);
    start_timer(c.self, 1);
    run_at({10});
    EXPECT_EQ(fired(), (std::vector<std::string>{"b@10", "a@10", "c@10"}));
}

TEST_F(FwTimers, EarlierExpiryFiresFirstWhateverTheArmingOrder) {
    Probe& slow = make("slow", 30);
    Probe& fast = make("fast", 10);
    Probe& mid = make("mid", 20);
    start_timer(slow.self, 1);
    start_timer(fast.self, 1);
    start_timer(mid.self, 1);
    run_at({40});
    EXPECT_EQ(fired(), (std::vector<std::string>{"fast@40", "mid@40", "slow@40"}));
}

TEST_F(FwTimers, MillisecondDifferenceTruncatesItsMicroseconds) {
    struct Case {
        timer_time a, b;
        int64_t diff;
    } cases[] = {
        {5 * kSec + 200, 5 * kSec + 700, 0},     {5 * kSec - 200, 5 * kSec + 300, -1},
        {5 * kSec + 1500, 5 * kSec, 1},          {6 * kSec + 100, 5 * kSec + 999900, 1},
        {5 * kSec + 999900, 6 * kSec + 100, -1}, {7 * kSec, 5 * kSec, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " - " + std::to_string(c.b));
        EXPECT_EQ(timer_diff_ms(c.a, c.b), c.diff);
    }
}

TEST_F(FwTimers, NeverFiresBeforeItsTime) {
    Probe& p = make("t", 0);
    struct Case {
        timer_time expiry, now;
        bool due;
    } cases[] = {
        {2000 * kSec + 700, 2000 * kSec + 200, false},  // same millisecond, 500 us early
        {2001 * kSec + 300, 2001 * kSec - 200, false},  // across a whole second
        {2002 * kSec + 700, 2002 * kSec + 699, false}, {2003 * kSec + 700, 2003 * kSec + 700, true},
        {2004 * kSec + 700, 2004 * kSec + 701, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.expiry) + " at " + std::to_string(c.now));
        log_.events.clear();
        set_timeout(p.self, c.expiry);
        g_now = c.now;
        timer_check_timeout();
        EXPECT_EQ(log_.events.size(), c.due ? 1u : 0u);
        EXPECT_EQ(timer_is_armed(p.self), !c.due);
    }
}

TEST_F(FwTimers, WaitIsRoundedUpToTheExpiry) {
    // The loop polls for the returned milliseconds: a wait that ends before the expiry would
    // wake it for nothing and, before, made the timer fire early.
    Probe& p = make("t", 15);
    struct Case {
        timer_time ahead;  // expiry minus now, in us
        int wait_ms;
    } cases[] = {{15000, 15}, {14999, 15}, {14001, 15}, {14000, 14}, {1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ahead);
        set_timeout(p.self, g_now + c.ahead);
        EXPECT_EQ(timer_check_timeout(), c.wait_ms);
    }
}

// A 15 ms timer re-armed from its callback, polled for exactly the waits the check returns on
// a clock that moves by those waits plus a few microseconds of work: each firing is at least
// 15 ms after the previous one.
TEST_F(FwTimers, RepeatedShortTimerKeepsItsSpacingInALoop) {
    std::vector<timer_time> at;
    Probe& p = make("t", 15);
    p.action = [&at](Probe& self) {
        at.push_back(g_now);
        start_timer(self.self, 1);
    };
    g_now = kBase + 437;  // not on a millisecond
    start_timer(p.self, 1);
    for (int i = 0; i < 40 && at.size() < 8; ++i) {
        int wait = timer_check_timeout();
        ASSERT_GE(wait, 0);
        g_now += wait * kMs + 37;
    }
    ASSERT_GE(at.size(), 8u);
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 15 * kMs) << i;
}

TEST_F(FwTimers, TimeOfDayIsCountedFromNowOnTheTimerClock) {
    Probe& past = make("past", 0);
    Probe& hour = make("hour", 0);
    struct timeval now {};
    gettimeofday(&now, nullptr);
    struct timeval earlier = now, later = now;
    earlier.tv_sec -= 10;
    later.tv_sec += 3600;
    set_timeout(past.self, earlier);
    set_timeout(hour.self, later);
    run_at({0, 59 * 60 * 1000});
    run_at({61 * 60 * 1000});
    EXPECT_EQ(fired(), (std::vector<std::string>{"past@0", "hour@3660000"}));
}

TEST_F(FwTimers, RearmedInItsOwnCallbackFiresInTheNextCheck) {
    Probe& p = make("t", 10);
    int rearms = 0;
    p.action = [&](Probe& self) {
        if (rearms++ == 0) {
            set_timer_interval(self.self, 0);
            start_timer(self.self, 1);
        }
    };
    start_timer(p.self, 1);
    run_at({10});
    EXPECT_EQ(fired(), (std::vector<std::string>{"t@10"}));
    run_at({10});
    EXPECT_EQ(fired(), (std::vector<std::string>{"t@10", "t@10"}));
    EXPECT_FALSE(timer_is_armed(p.self));
}

TEST_F(FwTimers, StoppedInItsOwnCallback) {
    Probe& p = make("t", 10);
    int stop_result = 1;
    p.action = [&](Probe& self) {
        if (self.log->events.size() == 2) stop_result = stop_timer(self.self);
    };
    start_timer(p.self, -1);
    run_at({10, 20, 30, 40});
    EXPECT_EQ(stop_result, 0);
    EXPECT_EQ(fired(), (std::vector<std::string>{"t@10", "t@20"}));
    EXPECT_FALSE(timer_is_armed(p.self));
}

TEST_F(FwTimers, DestroyedInItsOwnCallbackOrByAnother) {
    Probe& self_destroying = make("s", 10);
    Probe& killer = make("k", 10);
    Probe& victim = make("v", 10);
    self_destroying.action = [&](Probe& p) {
        for (auto& t : timers_)
            if (t.get() == p.self) destroy_timer(t.release());
    };
    killer.action = [&](Probe&) {
        for (auto& t : timers_)
            if (t.get() == victim.self) destroy_timer(t.release());
    };
    start_timer(self_destroying.self, -1);
    start_timer(killer.self, 1);
    start_timer(victim.self, 1);  // due in the same check, after its killer
    run_at({10, 20, 30});
    EXPECT_EQ(fired(), (std::vector<std::string>{"s@10", "k@10"}));
    EXPECT_EQ(timer_check_timeout(), -1);
}

TEST_F(FwTimers, NewIntervalFromTheCallbackRepeatsFromThen) {
    Probe& p = make("t", 10);
    p.action = [](Probe& self) {
        if (self.log->events.size() == 1) {
            set_timer_interval(self.self, 30000);
            start_timer(self.self, -1);
        }
    };
    start_timer(p.self, 1);
    run_at({10, 20, 30010, 60000, 60010, 90010});
    EXPECT_EQ(fired(), (std::vector<std::string>{"t@10", "t@30010", "t@60010", "t@90010"}));
}

TEST_F(FwTimers, RepeatCountsFromTheFiringNotTheExpiry) {
    Probe& p = make("t", 10);
    start_timer(p.self, -1);
    run_at({25, 34, 35});
    EXPECT_EQ(fired(), (std::vector<std::string>{"t@25", "t@35"}));
}

TEST_F(FwTimers, CallbackStartedTimerWaitsForTheNextCheck) {
    Probe& later = make("later", 0);
    Probe& p = make("t", 10);
    p.action = [&](Probe&) { start_timer(later.self, 1); };
    start_timer(p.self, 1);
    run_at({10});
    EXPECT_EQ(fired(), (std::vector<std::string>{"t@10"}));
    run_at({10});
    EXPECT_EQ(fired(), (std::vector<std::string>{"t@10", "later@10"}));
}

TEST_F(FwTimers, CheckReturnsTheWaitToTheNextExpiry) {
    EXPECT_EQ(timer_check_timeout(), -1);
    Probe& p = make("t", 20);
    start_timer(p.self, 1);
    EXPECT_EQ(timer_check_timeout(), 20);
    g_now += 15 * kMs;
    EXPECT_EQ(timer_check_timeout(), 5);
    // The expiry passes between the check's two clock readings: not run, and 0 to wait.
    g_script = {g_now, g_now + 6 * kMs};
    EXPECT_EQ(timer_check_timeout(), 0);
    EXPECT_TRUE(log_.events.empty());
    EXPECT_EQ(timer_check_timeout(), -1);
    EXPECT_EQ(log_.events.size(), 1u);
}

TEST_F(FwTimers, StopAndRestartAnArmedTimer) {
    Probe& p = make("t", 10);
    EXPECT_EQ(stop_timer(p.self), -1);
    start_timer(p.self, 1);
    g_now += 5 * kMs;
    start_timer(p.self, 1);  // restarting moves the expiry
    run_at({10});
    EXPECT_TRUE(log_.events.empty());
    run_at({15});
    EXPECT_EQ(fired(), (std::vector<std::string>{"t@15"}));
    EXPECT_STREQ(timer_name(p.self), "t");
}

TEST_F(FwTimers, CallbackRunsOnTheCallStackLog) {
    Probe& p = make("t", 0);
    int depth_inside = 0;
    p.action = [&](Probe&) { depth_inside = log_call_depth(); };
    int before = log_call_depth();
    start_timer(p.self, 1);
    timer_check_timeout();
    EXPECT_EQ(depth_inside, before + 1);
    EXPECT_EQ(log_call_depth(), before);
}

int g_ticks_seen = 0;
void on_tick(void* arg) {
    ++*static_cast<int*>(arg);
}

TEST(FwIntervalTimer, HandlerOnlyCountsTheTickAndTheLoopRunsTheWork) {
    int calls = 0;
    ASSERT_EQ(register_itimer(&calls, on_tick), 0);
    raise(SIGALRM);
    raise(SIGALRM);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(itimer_run_pending(), 2);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(itimer_run_pending(), 0);
    // The loop's own pass runs pending ticks.
    raise(SIGALRM);
    _app_schedule();
    EXPECT_EQ(calls, 3);
}

TEST(FwIntervalTimer, PeriodicTicksWakeTheLoop) {
    g_ticks_seen = 0;
    ASSERT_EQ(register_itimer(&g_ticks_seen, on_tick), 0);
    ASSERT_EQ(start_itimer(5, 5), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_ticks_seen < 3 && std::chrono::steady_clock::now() < deadline) {
        pollfd wake{loop_wake_fd(), POLLIN, 0};
        poll(&wake, 1, 1000);  // woken by the handler's write, not by the time-out
        _app_schedule();
    }
    EXPECT_EQ(stop_itimer(), 0);
    EXPECT_GE(g_ticks_seen, 3);
    itimer_run_pending();
}

}  // namespace
