#include "framework/loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {
int g_wake[2] = {-1, -1};
}

int loop_wake_init() {
    if (g_wake[0] >= 0) return 0;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) < 0) return -1;
    g_wake[1] = fds[1];
    g_wake[0] = fds[0];
    return 0;
}

int loop_wake_fd() {
    return g_wake[0];
}

void loop_wakeup() {
    int saved = errno;
    if (g_wake[1] >= 0) {
        char b = 1;
        ssize_t r = ::write(g_wake[1], &b, 1);  // a full pipe already wakes the loop
        (void)r;
    }
    errno = saved;
}

void loop_wake_drain() {
    if (g_wake[0] < 0) return;
    char buf[64];
    while (::read(g_wake[0], buf, sizeof buf) > 0) {
    }
}
