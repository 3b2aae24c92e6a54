#include "qd/codec/rtp.h"

namespace rtp {

std::optional<payload_bounds> payload_of(std::span<const uint8_t> p) {
    if (p.size() < kFixedHeader) return std::nullopt;
    size_t head = kFixedHeader + 4 * (p[0] & 0x0F);
    if (p.size() < head) return std::nullopt;
    if (p[0] & 0x10) {  // header extension: 16-bit profile word, 16-bit length in words
        if (p.size() < head + 4) return std::nullopt;
        size_t words = (size_t{p[head + 2]} << 8) | p[head + 3];
        head += 4 + 4 * words;
        if (p.size() < head) return std::nullopt;
    }
    size_t len = p.size() - head;
    if (p[0] & 0x20) {  // padding: the last byte counts the padding bytes, itself included
        if (len == 0) return std::nullopt;
        size_t pad = p[p.size() - 1];
        if (pad == 0 || pad > len) return std::nullopt;
        len -= pad;
    }
    return payload_bounds{head, len};
}

}  // namespace rtp
