// Input words as the keyboard and datagram devices receive them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qd/input/input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool quit : {false, true}) {
        auto ev = parse_input_word(text, quit);
        if (ev && ev->data.size() > size) __builtin_trap();
    }
    return 0;
}
