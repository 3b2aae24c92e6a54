// Little-endian number access on byte spans. Callers check the span's size first.
#pragma once

#include <cstdint>
#include <span>

namespace qdproto::wire {

inline void put16(std::span<uint8_t> b, uint16_t v) {
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}

inline void put32(std::span<uint8_t> b, uint32_t v) {
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
    b[2] = static_cast<uint8_t>(v >> 16);
    b[3] = static_cast<uint8_t>(v >> 24);
}

inline uint16_t get16(std::span<const uint8_t> b) {
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

inline uint32_t get32(std::span<const uint8_t> b) {
    return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

}  // namespace qdproto::wire
