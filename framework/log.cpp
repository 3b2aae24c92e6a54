#include "framework/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/btrace/btrace.h"

namespace {

int g_log_fd = 2;
int g_debug_level = 0;

constexpr int kStackSize = 256;
std::array<const void*, kStackSize> g_call_stack{};
int g_call_depth = 0;     // entries stored
int g_call_overflow = 0;  // entries that did not fit

// Keeps errno as the caller left it for the lifetime of a log call.
class ErrnoGuard {
  public:
    ErrnoGuard() : saved_(errno) {}
    ~ErrnoGuard() { errno = saved_; }
    int saved() const { return saved_; }

  private:
    int saved_;
};

bool wanted(int level) {
    return level >= g_debug_level;
}

// Writes len bytes of buf in one call; a failure is not reported.
void emit(const char* buf, int len) {
    if (len <= 0) return;
    ssize_t r = ::write(g_log_fd, buf, static_cast<size_t>(len));
    (void)r;
}

// Formats into buf (capacity cap) and returns the length of what was kept. A line cut short
// still ends with its line end, so the next line does not run into it.
int format_line(char* buf, int cap, const char* format, ...) __attribute__((format(printf, 3, 4)));
int format_line(char* buf, int cap, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, static_cast<size_t>(cap), format, ap);
    va_end(ap);
    if (n < 0) return 0;
    if (n >= cap) {
        n = cap - 1;
        buf[n - 1] = '\n';
    }
    return n;
}

void write_message(const char* function, const char* file, int line, const char* format,
                   va_list ap) {
    char msg[255];
    int m = std::vsnprintf(msg, sizeof msg, format, ap);
    if (m < 0) msg[0] = 0;
    char out[299];
    int n = format_line(out, sizeof out, "  %s(): %s: %d: %s\n", function ? function : "",
                        file ? file : "", line, msg);
    emit(out, n);
}

void write_fixed(const char* tag, const char* function, const char* file, int line) {
    char out[255];
    int n = format_line(out, sizeof out, "  %s%s(): %s: %d\n", tag, function ? function : "",
                        file ? file : "", line);
    emit(out, n);
}

}  // namespace

void dlog(int level, const char* function, const char* file, int line, const char* format, ...) {
    ErrnoGuard keep;
    if (!wanted(level)) return;
    va_list ap;
    va_start(ap, format);
    write_message(function, file, line, format, ap);
    va_end(ap);
}

void logsyserr(int level, const char* function, const char* file, int line) {
    ErrnoGuard keep;
    if (!wanted(level)) return;
    char out[255];
    int n = format_line(out, sizeof out, "  SYSERROR: %s(): %s: %d: %s\n", function ? function : "",
                        file ? file : "", line, std::strerror(keep.saved()));
    emit(out, n);
}

void logfail(int level, const char* function, const char* file, int line) {
    ErrnoGuard keep;
    if (!wanted(level)) return;
    write_fixed("FAILED: ", function, file, line);
}

void checkpoint(int level, const char* function, const char* file, int line) {
    ErrnoGuard keep;
    if (!wanted(level)) return;
    write_fixed("CHECKPOINT: ", function, file, line);
}

void dprint(int level, const char* format, ...) {
    ErrnoGuard keep;
    if (!wanted(level)) return;
    char out[255];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(out, sizeof out, format, ap);
    va_end(ap);
    if (n <= 0) return;
    emit(out, std::min<int>(n, sizeof out - 1));
}

void __debug_log(int level, const char* function, const char* file, int line, const char* format,
                 ...) {
    ErrnoGuard keep;
    if (!wanted(level)) return;
    va_list ap;
    va_start(ap, format);
    // glibc's printf family expands %m from errno, which still holds the caller's value here.
    write_message(function, file, line, format, ap);
    va_end(ap);
}

int set_debug_level(int level) {
    if (level > 0) g_debug_level = level;
    return g_debug_level;
}

int set_log_file(const char* path) {
    if (path == nullptr) return -1;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return -1;
    g_log_fd = fd;
    return 0;
}

int log_descriptor() {
    return g_log_fd;
}

void flush_log_msg() {
    ::fsync(g_log_fd);
}

int log_function_enter(const void* fn) {
    if (g_call_depth < kStackSize && g_call_overflow == 0) {
        g_call_stack[static_cast<size_t>(g_call_depth++)] = fn;
    } else {
        ++g_call_overflow;  // no room: the entry is dropped, only counted
    }
    return g_call_depth + g_call_overflow;
}

void log_function_exit(const void* fn) {
    if (g_call_overflow > 0) {
        --g_call_overflow;
        return;
    }
    if (g_call_depth > 0 && g_call_stack[static_cast<size_t>(g_call_depth - 1)] == fn)
        --g_call_depth;
}

int log_call_depth() {
    return g_call_depth + g_call_overflow;
}

void __debug_dump_logged_call_stack() {
    std::fputs("Logged Call Stack\n", stderr);
    for (int pos = 0; g_call_depth > 0; ++pos) {
        const void* addr = g_call_stack[static_cast<size_t>(--g_call_depth)];
        const char* name = addr_to_name(addr);
        std::fprintf(stderr, "\t%d: %s[%p]\n", pos, name ? name : "???", addr);
    }
    g_call_overflow = 0;
}
