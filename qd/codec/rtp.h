// Bounds of the payload of an RTP packet (RFC 3550 fixed header, CSRC list, header extension,
// padding), checked against the bytes present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace rtp {

inline constexpr size_t kFixedHeader = 12;

struct payload_bounds {
    size_t offset;  // first payload byte
    size_t length;  // payload bytes, padding excluded
};

// The payload of packet, or nothing when the packet is shorter than its header (12 + 4 x CSRC,
// plus the extension when the X bit is set) or its padding count runs into the header.
std::optional<payload_bounds> payload_of(std::span<const uint8_t> packet);

// Header length of a header we built ourselves: 12 + 4 x CSRC count.
inline size_t header_length(const uint8_t* packet) {
    return kFixedHeader + 4 * (packet[0] & 0x0F);
}

inline uint32_t timestamp(const uint8_t* p) {
    return (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
}
inline void set_timestamp(uint8_t* p, uint32_t ts) {
    p[4] = static_cast<uint8_t>(ts >> 24);
    p[5] = static_cast<uint8_t>(ts >> 16);
    p[6] = static_cast<uint8_t>(ts >> 8);
    p[7] = static_cast<uint8_t>(ts);
}
inline uint16_t sequence(const uint8_t* p) {
    return static_cast<uint16_t>((p[2] << 8) | p[3]);
}
inline uint8_t payload_type(const uint8_t* p) {
    return p[1] & 0x7F;
}
inline bool marker(const uint8_t* p) {
    return (p[1] & 0x80) != 0;
}

}  // namespace rtp
