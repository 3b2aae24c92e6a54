// Any bytes as a KEY=VALUE file: the reader never crashes, and what it hands back as entries are
// keys the store accepts, each from a line of the input, in line order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/syscfg/kvtext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const syscfg::KvText kv = syscfg::parse_kv(text);
    int last = 0;
    for (const auto& e : kv.entries) {
        if (!syscfg::key_problem(e.key).empty()) std::abort();
        if (e.value.find('\n') != std::string::npos) std::abort();
        if (e.line <= last) std::abort();
        last = e.line;
    }
    for (const auto& p : kv.problems)
        if (p.line < 1 || p.message.empty()) std::abort();
    return 0;
}
