// Installs the crash handler, prints the address of the function that will fault, and then
// dies of the signal named by its argument: segv, abort, ill or bus.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/crash.h"

namespace {

volatile uintptr_t g_bad_address = 16;

__attribute__((noinline)) void fault_here() {
    *reinterpret_cast<volatile int*>(g_bad_address) = 1;
}

__attribute__((noinline)) void call_fault() {
    fault_here();
    std::puts("");  // keeps this frame a real call, not a tail jump
}

}  // namespace

int main(int argc, char** argv) {
    const char* what = argc > 1 ? argv[1] : "segv";
    signal_handler_init();
    std::printf("fault_here=%p call_fault=%p\n", reinterpret_cast<void*>(&fault_here),
                reinterpret_cast<void*>(&call_fault));
    std::fflush(stdout);
    if (std::strcmp(what, "segv") == 0) call_fault();
    if (std::strcmp(what, "abort") == 0) std::abort();
    if (std::strcmp(what, "ill") == 0) raise(SIGILL);
    if (std::strcmp(what, "bus") == 0) raise(SIGBUS);
    return 3;
}
