#include "framework/itimer.h"

#include <signal.h>
#include <sys/time.h>

#include <atomic>

#include "framework/log.h"
#include "framework/loop.h"

namespace {

void* g_arg = nullptr;
itimer_callback g_callback = nullptr;
std::atomic<unsigned> g_ticks{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

void alarm_handler(int) {
    g_ticks.fetch_add(1, std::memory_order_relaxed);
    loop_wakeup();
}

void install_handler() {
    struct sigaction sa {};
    sa.sa_handler = alarm_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
}

struct timeval ms_to_timeval(int ms) {
    if (ms < 0) ms = 0;
    struct timeval tv {};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

}  // namespace

int register_itimer(void* arg, itimer_callback callback) {
    g_arg = arg;
    g_callback = callback;
    loop_wake_init();
    install_handler();
    return 0;
}

int start_itimer(int first_ms, int interval_ms) {
    loop_wake_init();
    install_handler();
    struct itimerval it {};
    it.it_value = ms_to_timeval(first_ms);
    it.it_interval = ms_to_timeval(interval_ms);
    return setitimer(ITIMER_REAL, &it, nullptr);
}

int stop_itimer() {
    struct itimerval it {};
    return setitimer(ITIMER_REAL, &it, nullptr);
}

int itimer_run_pending() {
    unsigned n = g_ticks.exchange(0, std::memory_order_relaxed);
    for (unsigned i = 0; i < n; ++i) {
        itimer_callback cb = g_callback;
        if (cb == nullptr) continue;
        if (log_function_enter(code_address(cb)) != 0) {
            cb(g_arg);
            log_function_exit(code_address(cb));
        }
    }
    return static_cast<int>(n);
}
