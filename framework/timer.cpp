#include "framework/timer.h"

#include <time.h>

#include <algorithm>
#include <climits>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "framework/log.h"

namespace {

enum class Where { idle, armed, pending };

// Armed timers in expiry order; the sequence number keeps timers of the same expiry in the order
// in which they were armed.
using ArmedKey = std::pair<timer_time, uint64_t>;

}  // namespace

struct timer {
    uint32_t interval = 0;
    void* arg = nullptr;
    timer_callback callback = nullptr;
    const char* name = nullptr;
    Where where = Where::idle;
    int firings_left = 0;  // negative: for ever
    timer_time expiry = 0;
    ArmedKey key{};
};

namespace {

std::map<ArmedKey, timer*> g_armed;
std::vector<timer*> g_pending;  // armed while timers run; joins g_armed afterwards
uint64_t g_sequence = 0;
bool g_running = false;
timer_clock g_clock = nullptr;

timer_time monotonic_now() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<timer_time>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void unlink(timer* t) {
    if (t->where == Where::armed) {
        g_armed.erase(t->key);
    } else if (t->where == Where::pending) {
        g_pending.erase(std::find(g_pending.begin(), g_pending.end(), t));
    }
    t->where = Where::idle;
}

void insert_armed(timer* t) {
    t->key = ArmedKey{t->expiry, g_sequence++};
    g_armed.emplace(t->key, t);
    t->where = Where::armed;
}

// Arms t for expiry; while timers run it waits on the pending list. May throw bad_alloc.
void arm(timer* t, timer_time expiry) {
    t->expiry = expiry;
    if (g_running) {
        g_pending.push_back(t);
        t->where = Where::pending;
    } else {
        insert_armed(t);
    }
}

// Whole milliseconds from now until when, rounded up, so that a wait of that long never ends
// before when; 0 once when has come.
int ms_until(timer_time when, timer_time now) {
    timer_time ahead = when - now;
    if (ahead <= 0) return 0;
    return static_cast<int>(std::min<timer_time>((ahead + 999) / 1000, INT_MAX));
}

}  // namespace

timer_time timer_now() {
    return g_clock ? g_clock() : monotonic_now();
}

void timer_set_clock(timer_clock clock) {
    g_clock = clock;
}

int64_t timer_diff_ms(timer_time a, timer_time b) {
    auto split = [](timer_time t) {
        timer_time sec = t / 1000000;
        timer_time usec = t % 1000000;
        if (usec < 0) {
            usec += 1000000;
            --sec;
        }
        return std::pair<timer_time, timer_time>(sec, usec);
    };
    auto [as, au] = split(a);
    auto [bs, bu] = split(b);
    return (as - bs) * 1000 + (au - bu) / 1000;
}

timer* _create_timer(uint32_t interval_ms, void* arg, timer_callback callback, const char* name) {
    timer* t = new (std::nothrow) timer;
    if (t == nullptr) return nullptr;
    t->interval = interval_ms;
    t->arg = arg;
    t->callback = callback;
    t->name = name;
    return t;
}

timer* create_timer(uint32_t interval_ms, void* arg, timer_callback callback) {
    return _create_timer(interval_ms, arg, callback, nullptr);
}

void set_timer_interval(timer* t, uint32_t interval_ms) {
    if (t) t->interval = interval_ms;
}

uint32_t timer_interval(const timer* t) {
    return t ? t->interval : 0;
}

const char* timer_name(const timer* t) {
    return t ? t->name : nullptr;
}

int start_timer(timer* t, int count) {
    if (t == nullptr) return -1;
    unlink(t);
    t->firings_left = count > 0 ? count : -1;
    try {
        arm(t, timer_now() + static_cast<timer_time>(t->interval) * 1000);
    } catch (const std::bad_alloc&) {
        t->where = Where::idle;
        return -1;
    }
    return 0;
}

int set_timeout(timer* t, timer_time when) {
    if (t == nullptr) return -1;
    unlink(t);
    t->firings_left = 1;
    try {
        arm(t, when);
    } catch (const std::bad_alloc&) {
        t->where = Where::idle;
        return -1;
    }
    return 0;
}

int set_timeout(timer* t, const struct timeval& when) {
    struct timeval wall {};
    gettimeofday(&wall, nullptr);
    timer_time ahead = (static_cast<timer_time>(when.tv_sec) - wall.tv_sec) * 1000000 +
                       (static_cast<timer_time>(when.tv_usec) - wall.tv_usec);
    return set_timeout(t, timer_now() + ahead);
}

int stop_timer(timer* t) {
    if (t == nullptr || t->where == Where::idle) return -1;
    unlink(t);
    return 0;
}

bool timer_is_armed(const timer* t) {
    return t != nullptr && t->where != Where::idle;
}

void destroy_timer(timer* t) {
    if (t == nullptr) return;
    unlink(t);
    delete t;
}

int timer_check_timeout() {
    if (g_running) return 0;  // called from a timer callback: the outer pass goes on
    timer_time now = timer_now();
    g_running = true;
    while (!g_armed.empty()) {
        timer* t = g_armed.begin()->second;
        if (t->expiry > now) break;  // never before its time
        g_armed.erase(g_armed.begin());
        t->where = Where::idle;
        bool last = t->firings_left > 0 && --t->firings_left == 0;
        if (!last) {
            try {
                arm(t, timer_now() + static_cast<timer_time>(t->interval) * 1000);
            } catch (const std::bad_alloc&) {
                t->where = Where::idle;
            }
        }
        timer_callback cb = t->callback;
        void* arg = t->arg;
        if (cb != nullptr && log_function_enter(code_address(cb)) != 0) {
            cb(arg);
            log_function_exit(code_address(cb));
        }
    }
    g_running = false;
    std::vector<timer*> pending;
    pending.swap(g_pending);
    for (timer* t : pending) {
        try {
            insert_armed(t);
        } catch (const std::bad_alloc&) {
            t->where = Where::idle;
        }
    }
    if (g_armed.empty()) return -1;
    return ms_until(g_armed.begin()->second->expiry, timer_now());
}
