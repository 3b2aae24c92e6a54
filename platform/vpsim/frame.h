// The DSP's 128-byte frame record: {payload id, 0, payload words, sequence, 16-bit timestamp LE,
// payload with each pair of bytes exchanged (an odd last byte followed by 0)}.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/vpdsp/vpdsp.h"

namespace vpsim {

inline constexpr size_t kFrameHeader = 6;
inline constexpr size_t kMaxPayload = VPDSP_FRAME_SIZE - kFrameHeader;  // 122 bytes

// DSP payload ids.
inline constexpr uint8_t kPidUlaw = 0, kPidAlaw = 1, kPidGsm = 3, kPidG729 = 16, kPidG723 = 20,
                         kPidT38 = 149;

struct Frame {
    uint8_t payload_id = 0;
    uint8_t words = 0;
    uint8_t seq = 0;
    uint16_t ts = 0;
    std::vector<uint8_t> payload;  // 2 x words bytes, in natural order
};

// Fills a whole record; false when the payload does not fit.
bool pack_frame(std::span<uint8_t, VPDSP_FRAME_SIZE> out, uint8_t payload_id, uint8_t seq,
                uint16_t ts, std::span<const uint8_t> payload);
// Reads a record of any length; false when it is shorter than its header or its word count
// reaches past the bytes present or the record.
bool unpack_frame(std::span<const uint8_t> rec, Frame& out);

}  // namespace vpsim
