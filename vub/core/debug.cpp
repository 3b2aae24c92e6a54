#include "vub/core/debug.h"

#include <cstdarg>
#include <cstdio>

int debug = 0;

void kdebug(const char* format, ...) {
    if (debug <= 0) return;
    va_list ap;
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
