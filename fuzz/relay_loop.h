// The framework's loop for the relay fuzz targets: a clock that stands still, so that no timer
// due later fires within a run (the deferred tasks, due at once, still run) and every run takes
// the same path, and a pump that stops as soon as nothing is ready.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include "framework/sockreg.h"
#include "framework/timer.h"

inline timer_time still_clock() {
    return 1000000000;
}

// Sockets ready now, then timers due, until nothing is ready (at most max passes).
inline void pump(int max) {
    for (int i = 0; i < max; ++i) {
        int ready = sockreg_poll(0);
        if (ready > 0) dispatch_sock_events(ready);
        pfd_defragment();
        timer_check_timeout();
        if (ready <= 0) break;
    }
}

// The next connection on a listening socket within ms; -1 when none came.
inline int accept_within(int listener, int ms) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    return accept(listener, nullptr, nullptr);
}
