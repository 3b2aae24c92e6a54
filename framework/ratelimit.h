// Rate limit of log lines that a peer can cause (a bad packet, a refused request), so that junk
// from the network cannot fill the board's storage: at most `burst` lines in each window of
// `window_ms`; the lines held back in between are counted and their number is logged before the
// next line that is written.
#pragma once

#include <cstdint>

#include "framework/log.h"
#include "framework/timer.h"

class log_limiter {
  public:
    constexpr log_limiter(uint32_t burst, uint32_t window_ms) : burst_(burst), window_(window_ms) {}

    // Whether a line may be written at now (on the timer clock). When it may, *held gets the
    // number of lines held back since the last line written (0 for none).
    bool allow(timer_time now, uint32_t* held);
    bool allow(uint32_t* held) { return allow(timer_now(), held); }

  private:
    uint32_t burst_;
    uint32_t window_;  // ms
    bool started_ = false;
    timer_time window_start_ = 0;
    uint32_t written_ = 0;  // lines written in the current window
    uint32_t held_ = 0;     // lines held back since the last one written
};

// For a line written straight to standard error: whether it may be written now. When lines were
// held back, "%u similar lines not logged" is written there first.
bool stderr_line_allowed(log_limiter& limiter);

// A dlog line through a limiter: "%u similar lines not logged" first when lines were held back.
#define DLOG_LIMITED(limiter, level, ...)                                                  \
    do {                                                                                   \
        uint32_t dlog_held_ = 0;                                                           \
        if ((limiter).allow(&dlog_held_)) {                                                \
            if (dlog_held_ != 0) DLOG((level), "%u similar lines not logged", dlog_held_); \
            DLOG((level), __VA_ARGS__);                                                    \
        }                                                                                  \
    } while (0)

// A LOGFAIL line through a limiter, as DLOG_LIMITED.
#define LOGFAIL_LIMITED(limiter, level)                                                          \
    do {                                                                                         \
        uint32_t logfail_held_ = 0;                                                              \
        if ((limiter).allow(&logfail_held_)) {                                                   \
            if (logfail_held_ != 0) DLOG((level), "%u similar lines not logged", logfail_held_); \
            LOGFAIL(level);                                                                      \
        }                                                                                        \
    } while (0)
