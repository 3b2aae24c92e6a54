// Stand-in for the back-trace module while it has no implementation: no frames, no names.
#include "vub/core/btrace/btrace.h"

int btrace_init() {
    return 0;
}
int btrace(void**, int) {
    return 0;
}
int btrace_symbols(const char**, int) {
    return 0;
}
int btrace_from(void*, void*, void**, int) {
    return 0;
}
const char* addr_to_name(const void*) {
    return nullptr;
}
