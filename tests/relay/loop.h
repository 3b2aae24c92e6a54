// Runs the framework's loop pieces by hand on an injected clock.
#pragma once

#include <netinet/in.h>

#include "framework/sockreg.h"
#include "framework/timer.h"

namespace relay_test {

// 0.0.0.0 port 0: the address a relay socket binds to when any public port will do.
inline sockaddr_in any_port0() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    return a;
}

inline timer_time g_now = 1000000000;
inline timer_time fake_clock() {
    return g_now;
}

// One pass: sockets ready now, then the timers that are due.
inline void pump(int wait_ms = 0) {
    int ready = sockreg_poll(wait_ms);
    if (ready > 0) dispatch_sock_events(ready);
    pfd_defragment();
    timer_check_timeout();
}

// Advances the clock to t ms from the start in steps of 100 ms, pumping at each.
struct fake_time {
    fake_time() {
        g_now = 1000000000;
        timer_set_clock(fake_clock);
    }
    ~fake_time() { timer_set_clock(nullptr); }
    timer_time start = 1000000000;
    int64_t ms() const { return (g_now - start) / 1000; }
    void advance_to(int64_t ms_from_start, int wait_ms = 0) {
        while ((g_now - start) / 1000 < ms_from_start) {
            g_now += 100000;
            pump(wait_ms);
        }
    }
};

}  // namespace relay_test
