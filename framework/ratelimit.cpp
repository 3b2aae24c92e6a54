#include "framework/ratelimit.h"

#include <cstdio>

bool log_limiter::allow(timer_time now, uint32_t* held) {
    if (!started_ || now - window_start_ >= static_cast<timer_time>(window_) * 1000 ||
        now < window_start_) {
        started_ = true;
        window_start_ = now;
        written_ = 0;
    }
    if (written_ >= burst_) {
        if (held_ < UINT32_MAX) ++held_;
        return false;
    }
    ++written_;
    if (held) *held = held_;
    held_ = 0;
    return true;
}

bool stderr_line_allowed(log_limiter& limiter) {
    uint32_t held = 0;
    if (!limiter.allow(&held)) return false;
    if (held != 0) std::fprintf(stderr, "%u similar lines not logged\n", held);
    return true;
}
