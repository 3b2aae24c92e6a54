// Rate limit of the log lines a peer can cause.
#include "framework/ratelimit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr timer_time kMs = 1000;

TEST(FwLogLimiter, BurstPerWindowThenTheCountOfThoseHeldBack) {
    struct Step {
        timer_time at_ms;
        bool allowed;
        uint32_t held;  // reported with an allowed line
    } steps[] = {
        {0, true, 0},    {1, true, 0},     {2, true, 0},     {3, false, 0},    {999, false, 0},
        {1000, true, 2}, {1001, true, 0},  {1500, true, 0},  {1501, false, 0}, {5000, true, 1},
        {5999, true, 0}, {5999, true, 0},  {5999, false, 0}, {6000, true, 1},  {6000, true, 0},
        {6000, true, 0}, {6000, false, 0}, {-100, true, 1},  // a clock that went back
    };
    log_limiter limiter(3, 1000);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at_ms);
        uint32_t held = 99;
        EXPECT_EQ(limiter.allow(s.at_ms * kMs, &held), s.allowed);
        if (s.allowed) {
            EXPECT_EQ(held, s.held);
        }
    }
}

TEST(FwLogLimiter, LimitedLinesNameWhatWasHeldBack) {
    log_limiter limiter(2, 60000);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 50; ++i) DLOG_LIMITED(limiter, 0, "bad packet %d", i);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("bad packet 0\n"), std::string::npos);
    EXPECT_NE(out.find("bad packet 1\n"), std::string::npos);
    EXPECT_EQ(out.find("bad packet 2\n"), std::string::npos);
    // The next window begins with the count.
    timer_set_clock([] { return timer_time{1} << 40; });
    testing::internal::CaptureStderr();
    DLOG_LIMITED(limiter, 0, "bad packet %d", 50);
    out = testing::internal::GetCapturedStderr();
    timer_set_clock(nullptr);
    EXPECT_NE(out.find("48 similar lines not logged\n"), std::string::npos) << out;
    EXPECT_NE(out.find("bad packet 50\n"), std::string::npos);
}

}  // namespace
