#include "vub/core/clock.h"

#include <time.h>

namespace {
timeval monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return timeval{ts.tv_sec, static_cast<suseconds_t>(ts.tv_nsec / 1000)};
}
kclock_fn g_clock = monotonic_now;
}  // namespace

timeval kclock_now() {
    return g_clock();
}
long kclock_seconds() {
    return static_cast<long>(g_clock().tv_sec);
}
void kclock_set(kclock_fn clock) {
    g_clock = clock != nullptr ? clock : monotonic_now;
}
