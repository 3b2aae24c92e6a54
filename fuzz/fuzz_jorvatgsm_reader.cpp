// What the GSM module sends on its serial line: the bytes arrive in reads whose size the first
// input byte sets, the line reader assembles them, and every line is sorted as a reply.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jorvat/gsm/atreply.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t chunk = size_t{data[0]} * 4 + 1;
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    at_line_reader rd;
    for (size_t off = 0; off < stream.size(); off += chunk) {
        auto lines = rd.feed(stream.substr(off, std::min(chunk, stream.size() - off)));
        check(rd.partial_size() <= kAtPartialMax);
        for (const auto& line : lines) {
            check(line.size() <= kAtLineMax);
            check(line.find('\n') == std::string_view::npos);
            at_reply r = at_classify(line);
            if (r.text) check(r.text->size() <= line.size());
            check(r.model.size() <= line.size() || r.model == "ME200");
            if (r.number) check(*r.number >= -999999999 && *r.number <= 999999999);
        }
    }
    // A line as it comes, unsplit.
    (void)at_classify(stream);
    return 0;
}
