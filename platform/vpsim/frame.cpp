#include "platform/vpsim/frame.h"

#include <algorithm>

namespace vpsim {

bool pack_frame(std::span<uint8_t, VPDSP_FRAME_SIZE> out, uint8_t payload_id, uint8_t seq,
                uint16_t ts, std::span<const uint8_t> payload) {
    if (payload.size() > kMaxPayload) return false;
    std::fill(out.begin(), out.end(), 0);
    size_t words = (payload.size() + 1) / 2;
    out[0] = payload_id;
    out[1] = 0;
    out[2] = uint8_t(words);
    out[3] = seq;
    out[4] = uint8_t(ts);
    out[5] = uint8_t(ts >> 8);
    uint8_t* p = out.data() + kFrameHeader;
    for (size_t i = 0; i < words; ++i) {
        uint8_t lo = payload[2 * i];
        uint8_t hi = 2 * i + 1 < payload.size() ? payload[2 * i + 1] : 0;
        p[2 * i] = hi;
        p[2 * i + 1] = lo;
    }
    return true;
}

bool unpack_frame(std::span<const uint8_t> rec, Frame& out) {
    if (rec.size() < kFrameHeader || rec.size() > VPDSP_FRAME_SIZE) return false;
    size_t bytes = size_t(rec[2]) * 2;
    if (bytes > rec.size() - kFrameHeader) return false;
    out.payload_id = rec[0];
    out.words = rec[2];
    out.seq = rec[3];
    out.ts = uint16_t(rec[4] | rec[5] << 8);
    out.payload.resize(bytes);
    const uint8_t* p = rec.data() + kFrameHeader;
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        out.payload[i] = p[i + 1];
        out.payload[i + 1] = p[i];
    }
    return true;
}

}  // namespace vpsim
