// One command line of the simulator's control socket on any bytes: parsed or refused with a
// reason, never a crash; a parsed command names a line that exists.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "platform/vpsim/command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = vpsim::parse_command(text, 4);
    if (auto* c = std::get_if<vpsim::Command>(&r)) {
        if (c->line >= 4 || c->other >= 4) __builtin_trap();
        if (c->verb == vpsim::Verb::Key && vpsim::key_code(c->key) < 0) __builtin_trap();
    } else if (std::get<std::string>(r).empty()) {
        __builtin_trap();
    }
    return 0;
}
