#include "platform/g711/g711.h"

#include <algorithm>
#include <cstdlib>

namespace g711 {
namespace detail {

// u-law magnitude index -> A-law magnitude index + 1 (G.711 Table 3 read as a code map, with
// the Recommendation's correction of the entry for index 80).
const uint8_t kUlawToAlawMag[128] = {
    1,   1,   2,   2,   3,   3,   4,   4,   5,   5,   6,   6,   7,   7,   8,   8,   9,   10,  11,
    12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  27,  29,  31,  33,  34,
    35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  46,  48,  49,  50,  51,  52,  53,  54,  55,
    56,  57,  58,  59,  60,  61,  62,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,
    76,  77,  78,  79,  80,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,
    96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114,
    115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128};

// A-law magnitude index -> u-law magnitude index (G.711 Table 4 read as a code map).
const uint8_t kAlawToUlawMag[128] = {
    1,   3,   5,   7,   9,   11,  13,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,
    27,  28,  29,  30,  31,  32,  32,  33,  33,  34,  34,  35,  35,  36,  37,  38,  39,  40,  41,
    42,  43,  44,  45,  46,  47,  48,  48,  49,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,
    59,  60,  61,  62,  63,  64,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,
    77,  78,  79,  80,  80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,
    95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113,
    114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127};

}  // namespace detail

uint8_t alaw2ulaw(uint8_t a) {
    // The A-law magnitude index is the code with its even bits restored and the sign dropped.
    if (a & 0x80) return static_cast<uint8_t>(0xFF ^ detail::kAlawToUlawMag[a ^ 0xD5]);
    return static_cast<uint8_t>(0x7F ^ detail::kAlawToUlawMag[a ^ 0x55]);
}

uint8_t ulaw2alaw(uint8_t u) {
    if (u & 0x80) return static_cast<uint8_t>(0xD5 ^ (detail::kUlawToAlawMag[0xFF ^ u] - 1));
    return static_cast<uint8_t>(0x55 ^ (detail::kUlawToAlawMag[0x7F ^ u] - 1));
}

size_t alaw_to_linear(std::span<const uint8_t> in, std::span<uint8_t> out) {
    size_t n = std::min(in.size(), out.size() / 2);
    for (size_t i = 0; i < n; ++i) store_le16(&out[2 * i], alaw2linear(in[i]));
    return n;
}

size_t ulaw_to_linear(std::span<const uint8_t> in, std::span<uint8_t> out) {
    size_t n = std::min(in.size(), out.size() / 2);
    for (size_t i = 0; i < n; ++i) store_le16(&out[2 * i], ulaw2linear(in[i]));
    return n;
}

size_t linear_to_alaw(std::span<const uint8_t> in, std::span<uint8_t> out) {
    size_t n = std::min(in.size() / 2, out.size());
    for (size_t i = 0; i < n; ++i) out[i] = linear2alaw(load_le16(&in[2 * i]));
    return n;
}

size_t linear_to_ulaw(std::span<const uint8_t> in, std::span<uint8_t> out) {
    size_t n = std::min(in.size() / 2, out.size());
    for (size_t i = 0; i < n; ++i) out[i] = linear2ulaw(load_le16(&in[2 * i]));
    return n;
}

size_t alaw_to_ulaw(std::span<const uint8_t> in, std::span<uint8_t> out) {
    size_t n = std::min(in.size(), out.size());
    for (size_t i = 0; i < n; ++i) out[i] = alaw2ulaw(in[i]);
    return n;
}

size_t ulaw_to_alaw(std::span<const uint8_t> in, std::span<uint8_t> out) {
    size_t n = std::min(in.size(), out.size());
    for (size_t i = 0; i < n; ++i) out[i] = ulaw2alaw(in[i]);
    return n;
}

size_t alaw_to_pcm(std::span<const uint8_t> in, std::span<int16_t> out) {
    size_t n = std::min(in.size(), out.size());
    for (size_t i = 0; i < n; ++i) out[i] = alaw2linear(in[i]);
    return n;
}

size_t ulaw_to_pcm(std::span<const uint8_t> in, std::span<int16_t> out) {
    size_t n = std::min(in.size(), out.size());
    for (size_t i = 0; i < n; ++i) out[i] = ulaw2linear(in[i]);
    return n;
}

size_t pcm_to_alaw(std::span<const int16_t> in, std::span<uint8_t> out) {
    size_t n = std::min(in.size(), out.size());
    for (size_t i = 0; i < n; ++i) out[i] = linear2alaw(in[i]);
    return n;
}

size_t pcm_to_ulaw(std::span<const int16_t> in, std::span<uint8_t> out) {
    size_t n = std::min(in.size(), out.size());
    for (size_t i = 0; i < n; ++i) out[i] = linear2ulaw(in[i]);
    return n;
}

int cng_alaw(std::span<uint8_t> buf) {
    std::fill(buf.begin(), buf.end(), kAlawSilence);
    return static_cast<int>(buf.size());
}

int cng_ulaw(std::span<uint8_t> buf) {
    std::fill(buf.begin(), buf.end(), kUlawSilence);
    return static_cast<int>(buf.size());
}

int cng_linear(std::span<uint8_t> buf) {
    std::fill(buf.begin(), buf.end(), 0);
    return static_cast<int>(buf.size() / 2);
}

int vad_alaw(std::span<const uint8_t> buf, int threshold) {
    for (uint8_t c : buf)
        if (std::abs(alaw2linear(c)) > threshold) return 1;
    return 0;
}

int vad_ulaw(std::span<const uint8_t> buf, int threshold) {
    for (uint8_t c : buf)
        if (std::abs(ulaw2linear(c)) > threshold) return 1;
    return 0;
}

int vad_linear(std::span<const uint8_t> buf, int threshold) {
    for (size_t i = 0; i + 1 < buf.size(); i += 2)
        if (std::abs(static_cast<int>(load_le16(&buf[i]))) > threshold) return 1;
    return 0;
}

}  // namespace g711
