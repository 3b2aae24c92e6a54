#include "framework/app.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "framework/crash.h"
#include "framework/itimer.h"
#include "framework/log.h"
#include "framework/loop.h"
#include "framework/sched.h"
#include "framework/sockreg.h"
#include "framework/sockutil.h"
#include "framework/timer.h"
#include "platform/syscfg/syscfg.h"
#include "framework/btrace/btrace.h"

namespace {

std::string g_name;
volatile sig_atomic_t g_quit = 0;
int g_loop_type = 0;
int g_interval_ms = 20000;

struct QuitHandler {
    void* arg;
    quit_callback callback;
};
std::vector<QuitHandler> g_quit_handlers;  // oldest first; run from the back

sockaddr_storage g_debug_addr{};
socklen_t g_debug_len = 0;
int g_debug_fd = -1;

constexpr int kDrainCycles = 1000;

void seed_random() {
    uint32_t seed = 0;
    bool have = false;
    int fd = ::open("/dev/urandom", O_RDONLY | O_NONBLOCK);
    if (fd >= 0) {
        have = ::read(fd, &seed, sizeof seed) == static_cast<ssize_t>(sizeof seed);
        ::close(fd);
    }
    if (!have) {
        struct timeval tv {};
        gettimeofday(&tv, nullptr);
        seed = static_cast<uint32_t>(tv.tv_usec);
    }
    std::srand(seed);
    ::srandom(seed);
}

void setup_debug_server() {
    const char* text = std::getenv("DEBUG_SERVER");
    if (text == nullptr) return;
    sockaddr_storage addr{};
    socklen_t len = 128;
    if (sock_aton(text, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    int fd = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    g_debug_addr = addr;
    g_debug_len = len;
    g_debug_fd = fd;
}

void quit_signal(int) {
    app_quit(0);
}

void install(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

// Interval-timer ticks and due loop timers; the result is timer_check_timeout's.
int run_due() {
    itimer_run_pending();
    return timer_check_timeout();
}

void poll_and_dispatch(int timeout_ms, bool compact) {
    if (compact) pfd_defragment();
    int n = sockreg_poll(timeout_ms);
    if (n > 0) {
        dispatch_sock_events(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        logsyserr(0, __func__, __FILE_NAME__, __LINE__);
    }
}

void run_quit_handlers() {
    std::vector<QuitHandler> handlers = g_quit_handlers;  // a handler may add more
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) it->callback(it->arg);
}

// One poll per cycle: after a first look at the sockets, the due timers run, then the loop waits
// in poll until the next expiry or a ready descriptor and dispatches what it found. (A second
// poll without waiting before the timers would only repeat what the waiting poll has just seen.)
void default_loop() {
    poll_and_dispatch(0, true);
    while (!g_quit) {
        int timeout = run_due();
        if (g_quit) break;
        poll_and_dispatch(timeout, true);
    }
}

void interval_loop() {
    while (!g_quit) {
        pfd_defragment();
        int n = sockreg_poll(0);
        if (n > 0) {
            dispatch_sock_events(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            logsyserr(0, __func__, __FILE_NAME__, __LINE__);
        }
        if (n > 0 && !g_quit) continue;
        run_due();
        if (g_quit) break;
        pfd_defragment();
        // Sleep for the interval; a signal (quit) cuts it short.
        pollfd wake{loop_wake_fd(), POLLIN, 0};
        if (::poll(&wake, 1, g_interval_ms) > 0) loop_wake_drain();
    }
}

}  // namespace

int app_init(int argc, char** argv, const app_option* options, const char* name) {
    g_name = name ? name : "";
    if (options != nullptr) {
        Options& opts = app_options();
        opts = Options(options);
        if (opts.parse_command_line(argc, argv) < 0) std::exit(-1);
        opts.read_config_files(g_name);
        opts.read_store([](std::string_view key) { return getsyscfg(key); });
    }
    seed_random();
    btrace_init();
    setup_debug_server();
    scheduler_init(&__app_thread_scheduler);
    loop_wake_init();
    signal_handler_init();
    install(SIGQUIT, quit_signal);
    // A peer that closes its socket must give an error return, not a dead process.
    install(SIGPIPE, SIG_IGN);
    std::atexit(app_atexit);
    return 0;
}

const char* app_name() {
    return g_name.c_str();
}

int app_set_loop_type(int type, const int32_t* interval) {
    if (type == 0) {
        g_loop_type = 0;
        return 0;
    }
    if (type == 1) {
        g_loop_type = 1;
        if (interval != nullptr) g_interval_ms = *interval;
        return 0;
    }
    return -1;
}

int app_run() {
    loop_wake_init();
    if (g_loop_type == 1)
        interval_loop();
    else
        default_loop();

    run_quit_handlers();
    for (int i = 0; i < kDrainCycles; ++i) {
        run_due();
        int n = sockreg_poll(0);
        if (n > 0) dispatch_sock_events(n);
    }
    return g_quit & 0xff;
}

void app_quit(int code) {
    g_quit = 0x100 | (code & 0xff);
    loop_wakeup();
}

bool app_quitting() {
    return g_quit != 0;
}

int app_on_quit(void* arg, quit_callback callback) {
    try {
        g_quit_handlers.push_back(QuitHandler{arg, callback});
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

int _app_schedule() {
    poll_and_dispatch(0, true);
    return run_due();
}

long send_debug_message(const void* buf, size_t len) {
    if (g_debug_fd < 0) return 0;
    dlog(0, __func__, __FILE_NAME__, __LINE__, "%s: sending info to debug server...",
         g_name.c_str());
    return ::sendto(g_debug_fd, buf, len, 0, reinterpret_cast<const sockaddr*>(&g_debug_addr),
                    g_debug_len);
}

void app_atexit() {
    run_quit_handlers();
    dlog(0, __func__, __FILE_NAME__, __LINE__, "exiting ...");
    flush_log_msg();
    // What stdio still buffers would be lost once its descriptors are closed.
    std::fflush(nullptr);
    // The store's descriptors are among those closed below: its connection is closed first.
    syscfg_close();
    for (int fd = 0; fd < 256; ++fd) {
        ::fsync(fd);
        ::close(fd);
    }
}

void sigio_handler(int) {
    install(SIGPIPE, sigio_handler);
    dlog(0, __func__, __FILE_NAME__, __LINE__, "SIGPIPE!");
}
