#include "vub/core/debug.h"

#include <cstdarg>
#include <cstdio>

int debug = 0;

void kfatal_at(const char* file, int line, const char* function) {
    std::fprintf(stderr, "\033[1;32m%s:%d:%s():\033[m\n", file, line, function);
}

void kdebug_at(const char* file, int line, const char* function, const char* format, ...) {
    if (debug <= 0) return;
    std::fprintf(stderr, "\033[1;32m%s:%d:%s():\033[m", file, line, function);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}
