// Any bytes as an executable image: the symbol reader refuses or loads, never reads outside the
// image, and every loaded name can be looked up.
#include <cstddef>
#include <cstdint>
#include <span>

#include "framework/btrace/btrace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (btrace_load_image(std::span<const unsigned char>(data, size), 0x10000) == 0) {
        for (std::uintptr_t a = 0x10000; a < 0x10000 + 4096; a += 64)
            if (const char* n = addr_to_name(reinterpret_cast<const void*>(a))) (void)*n;
    }
    btrace_unload();
    return 0;
}
