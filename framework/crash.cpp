#include "framework/crash.h"

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "framework/btrace/btrace.h"

namespace {

constexpr int kMaxFrames = 19;

void put(const char* text, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(2, text, len);
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void put(const char* text) {
    put(text, std::strlen(text));
}

// "#N: 0x" and the address in lowercase hexadecimal, at least 8 digits.
void put_entry(int n, uintptr_t addr) {
    char line[64];
    size_t len = 0;
    line[len++] = '#';
    char digits[12];
    int d = 0;
    do {
        digits[d++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (d > 0) line[len++] = digits[--d];
    line[len++] = ':';
    line[len++] = ' ';
    line[len++] = '0';
    line[len++] = 'x';
    char hex[2 * sizeof(uintptr_t)];
    int h = 0;
    do {
        hex[h++] = "0123456789abcdef"[addr & 0xf];
        addr >>= 4;
    } while (addr != 0);
    for (int pad = h; pad < 8; ++pad) line[len++] = '0';
    while (h > 0) line[len++] = hex[--h];
    line[len++] = '\n';
    put(line, len);
}

const char* signal_text(int sig) {
    switch (sig) {
        case SIGILL:
            return "Illegal instruction\n";
        case SIGSEGV:
            return "Sigment fault\n";
        case SIGABRT:
            return "Aborted\n";
        case SIGBUS:
            return "Bus error\n";
        default:
            return "Unknown signal\n";
    }
}

struct Registers {
    uintptr_t pc = 0;
    void* fp = nullptr;
    void* sp = nullptr;
};

Registers interrupted(void* context) {
    Registers r;
    if (context == nullptr) return r;
    auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    r.pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    r.fp = reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RBP]);
    r.sp = reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__i386__)
    r.pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
    r.fp = reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_EBP]);
    r.sp = reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_ESP]);
#elif defined(__arm__)
    r.pc = uc->uc_mcontext.arm_pc;
    r.fp = reinterpret_cast<void*>(uc->uc_mcontext.arm_fp);
    r.sp = reinterpret_cast<void*>(uc->uc_mcontext.arm_sp);
#elif defined(__aarch64__)
    r.pc = uc->uc_mcontext.pc;
    r.fp = reinterpret_cast<void*>(uc->uc_mcontext.regs[29]);
    r.sp = reinterpret_cast<void*>(uc->uc_mcontext.sp);
#endif
    return r;
}

void crash_entry(int sig, siginfo_t* info, void* context) {
    sighandler(sig, info, context);
}

// A stack of its own, so that a stack overflow still gets its report.
alignas(16) char g_alt_stack[64 * 1024];

}  // namespace

void sighandler(int sig, void*, void* context) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);

    put("sighandler: ");
    put(signal_text(sig));

    Registers r = interrupted(context);
    void* frames[kMaxFrames];
    int n = 0;
    if (r.fp != nullptr) n = btrace_from(r.fp, r.sp, frames, kMaxFrames);
    put_entry(0, r.pc);
    for (int i = 0; i < n; ++i) put_entry(i + 1, reinterpret_cast<uintptr_t>(frames[i]));

    // The default action is back in place; the signal ends the process once the handler
    // returns (a fault re-executes the faulting instruction and raises it again as well).
    ::kill(::getpid(), sig);
}

void signal_handler_init() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        stack_t ss{};
        ss.ss_sp = g_alt_stack;
        ss.ss_size = sizeof g_alt_stack;
        sigaltstack(&ss, nullptr);
    }
    struct sigaction sa {};
    sa.sa_sigaction = crash_entry;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int sig : {SIGILL, SIGSEGV, SIGABRT, SIGBUS}) sigaction(sig, &sa, nullptr);
}
