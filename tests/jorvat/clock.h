// A timer clock that the tests move by hand, and a private store for each test.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "framework/timer.h"
#include "platform/syscfg/syscfg.h"

namespace jt {
inline timer_time g_now = 1'000'000;
inline timer_time fake_now() {
    return g_now;
}
// Moves the clock in 10 ms steps, running the timers that fall due on the way.
inline void advance_ms(int64_t ms) {
    for (int64_t done = 0; done < ms; done += 10) {
        g_now += 10'000;
        timer_check_timeout();
    }
}
inline void use_fake_clock() {
    timer_set_clock(fake_now);
}

// A fresh directory with its own store database.
struct scratch {
    std::string dir;
    scratch() {
        char t[] = "/tmp/jorvat-test-XXXXXX";
        dir = mkdtemp(t);
        syscfg_close();
        setenv("SYSCFG_DB", (dir + "/store.db").c_str(), 1);
        setenv("SYSCFG_DEFAULTS", (dir + "/none").c_str(), 1);
    }
    ~scratch() {
        syscfg_close();
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
};
}  // namespace jt
