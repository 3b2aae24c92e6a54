// Loop timers: callbacks that the main loop runs when their time has come. Time is read from the
// monotonic clock (or a clock that tests install), in microseconds.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <memory>

using timer_callback = void (*)(void* arg);

// A point on the timer clock, in microseconds.
using timer_time = int64_t;

struct timer;

// A timer, not armed; null when memory runs out.
timer* _create_timer(uint32_t interval_ms, void* arg, timer_callback callback, const char* name);
timer* create_timer(uint32_t interval_ms, void* arg, timer_callback callback);
// Replaces the interval used by the next arming.
void set_timer_interval(timer* t, uint32_t interval_ms);
uint32_t timer_interval(const timer* t);
const char* timer_name(const timer* t);
// Arms the timer for count firings (negative or 0: for ever), the first one interval ms from now.
int start_timer(timer* t, int count);
// Arms the timer once for the point when of the timer clock.
int set_timeout(timer* t, timer_time when);
// Arms the timer once for a time of day; it fires after as long as the wall clock needs to get
// there now, whatever the wall clock does afterwards.
int set_timeout(timer* t, const struct timeval& when);
// Disarms the timer; -1 when it was not armed.
int stop_timer(timer* t);
bool timer_is_armed(const timer* t);
// Disarms and frees the timer.
void destroy_timer(timer* t);

// Runs the due timers (those whose expiry has come, to the microsecond: a timer never fires
// early); returns the milliseconds to the earliest remaining expiry, rounded up (0 when it has
// already passed), or -1 when no timer is armed.
int timer_check_timeout();

// The timer clock. timer_now() reads it; timer_set_clock installs another clock (null restores
// the monotonic one).
using timer_clock = timer_time (*)();
timer_time timer_now();
void timer_set_clock(timer_clock clock);

// Difference a - b in milliseconds: whole seconds times 1000 plus the microseconds difference
// divided by 1000, truncated toward zero.
int64_t timer_diff_ms(timer_time a, timer_time b);

// Owner of a timer: destroys it when it goes.
struct timer_deleter {
    void operator()(timer* t) const { destroy_timer(t); }
};
using unique_timer = std::unique_ptr<timer, timer_deleter>;
