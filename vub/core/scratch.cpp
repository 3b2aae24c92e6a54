#include "vub/core/scratch.h"

#include <new>

unsigned char* gs_buffer = nullptr;

int gs_buffer_init() {
    if (gs_buffer != nullptr) return 0;
    gs_buffer = new (std::nothrow) unsigned char[GS_BUFFER_SIZE]();
    return gs_buffer != nullptr ? 0 : -1;
}
