// Any bytes as a KEY=VALUE file: the reader never crashes, and what it hands back as entries are
// keys and values the store accepts, each from a line of the input, in line order; written out
// again as `syscfg list` writes them, they read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/syscfg/kvtext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const syscfg::KvText kv = syscfg::parse_kv(text);
    int last = 0;
    for (const auto& e : kv.entries) {
        if (!syscfg::key_problem(e.key).empty()) std::abort();
        if (!syscfg::value_problem(e.value).empty()) std::abort();
        if (e.line <= last) std::abort();
        last = e.line;
    }
    std::string listing;
    for (const auto& e : kv.entries) listing += e.key + "=" + e.value + "\n";
    const syscfg::KvText again = syscfg::parse_kv(listing);
    if (!again.problems.empty() || again.entries.size() != kv.entries.size()) std::abort();
    for (size_t i = 0; i < kv.entries.size(); ++i)
        if (again.entries[i].key != kv.entries[i].key ||
            again.entries[i].value != kv.entries[i].value)
            std::abort();
    for (const auto& p : kv.problems)
        if (p.line < 1 || p.message.empty()) std::abort();
    return 0;
}
