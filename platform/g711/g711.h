// ITU-T G.711 sample conversions: A-law and u-law codes to and from 16-bit linear samples, and
// the law-to-law transcoding tables. Pure functions over static tables; no state.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace g711 {

namespace detail {

// Segment end points of the A-law (13-bit magnitudes) and u-law (14-bit biased magnitudes).
inline constexpr int16_t kAlawSegEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
inline constexpr int16_t kUlawSegEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
inline constexpr int kUlawClip = 8159;
inline constexpr int kUlawBias = 33;  // in 14-bit units (0x84 in 16-bit units)

constexpr int segment(int value, const int16_t (&ends)[8]) {
    for (int i = 0; i < 8; ++i)
        if (value <= ends[i]) return i;
    return 8;
}

// A-law code of a 13-bit sample (the top 13 bits of a 16-bit one).
constexpr uint8_t encode_alaw13(int v) {
    uint8_t mask;
    if (v >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        v = -v - 1;
    }
    int seg = segment(v, kAlawSegEnd);
    if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    int code = seg << 4;
    code |= (seg < 2) ? ((v >> 1) & 0x0F) : ((v >> seg) & 0x0F);
    return static_cast<uint8_t>(code ^ mask);
}

// u-law code of a 14-bit sample (the top 14 bits of a 16-bit one).
constexpr uint8_t encode_ulaw14(int v) {
    uint8_t mask;
    if (v < 0) {
        v = -v;
        mask = 0x7F;
    } else {
        mask = 0xFF;
    }
    if (v > kUlawClip) v = kUlawClip;
    v += kUlawBias;
    int seg = segment(v, kUlawSegEnd);
    if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    int code = (seg << 4) | ((v >> (seg + 1)) & 0x0F);
    return static_cast<uint8_t>(code ^ mask);
}

constexpr int16_t decode_alaw(uint8_t a) {
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    int seg = (a & 0x70) >> 4;
    if (seg == 0) {
        t += 8;
    } else {
        t += 0x108;
        t <<= seg - 1;
    }
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

constexpr int16_t decode_ulaw(uint8_t u) {
    u = static_cast<uint8_t>(~u);
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

template <size_t N, typename F>
constexpr std::array<uint8_t, N> make_table(F f) {
    std::array<uint8_t, N> t{};
    for (size_t i = 0; i < N; ++i) t[i] = f(i);
    return t;
}

// Encoder tables indexed by the kept top bits of the 16-bit sample, taken as unsigned.
inline constexpr auto kAlawEnc =
    make_table<8192>([](size_t i) { return encode_alaw13(static_cast<int16_t>(i << 3) >> 3); });
inline constexpr auto kUlawEnc =
    make_table<16384>([](size_t i) { return encode_ulaw14(static_cast<int16_t>(i << 2) >> 2); });

inline constexpr std::array<int16_t, 256> kAlawDec = [] {
    std::array<int16_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = decode_alaw(static_cast<uint8_t>(i));
    return t;
}();
inline constexpr std::array<int16_t, 256> kUlawDec = [] {
    std::array<int16_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = decode_ulaw(static_cast<uint8_t>(i));
    return t;
}();

// G.711 code-to-code tables, by magnitude index (0 = smallest magnitude): u-law to A-law gives
// 1-based A-law indexes, A-law to u-law 0-based u-law indexes.
extern const uint8_t kUlawToAlawMag[128];
extern const uint8_t kAlawToUlawMag[128];

}  // namespace detail

inline uint8_t linear2alaw(int16_t sample) {
    return detail::kAlawEnc[static_cast<uint16_t>(sample) >> 3];
}
inline uint8_t linear2ulaw(int16_t sample) {
    return detail::kUlawEnc[static_cast<uint16_t>(sample) >> 2];
}
inline int16_t alaw2linear(uint8_t code) {
    return detail::kAlawDec[code];
}
inline int16_t ulaw2linear(uint8_t code) {
    return detail::kUlawDec[code];
}
uint8_t alaw2ulaw(uint8_t code);
uint8_t ulaw2alaw(uint8_t code);

// Silence codes.
inline constexpr uint8_t kAlawSilence = 0x55;
inline constexpr uint8_t kUlawSilence = 0x7F;

// Buffer conversions; each converts min(in, out) samples and returns that count. Linear samples
// are 16-bit little-endian byte pairs.
size_t alaw_to_linear(std::span<const uint8_t> in, std::span<uint8_t> out_le16);
size_t ulaw_to_linear(std::span<const uint8_t> in, std::span<uint8_t> out_le16);
size_t linear_to_alaw(std::span<const uint8_t> in_le16, std::span<uint8_t> out);
size_t linear_to_ulaw(std::span<const uint8_t> in_le16, std::span<uint8_t> out);
size_t alaw_to_ulaw(std::span<const uint8_t> in, std::span<uint8_t> out);
size_t ulaw_to_alaw(std::span<const uint8_t> in, std::span<uint8_t> out);

// Same conversions between codes and host 16-bit samples.
size_t alaw_to_pcm(std::span<const uint8_t> in, std::span<int16_t> out);
size_t ulaw_to_pcm(std::span<const uint8_t> in, std::span<int16_t> out);
size_t pcm_to_alaw(std::span<const int16_t> in, std::span<uint8_t> out);
size_t pcm_to_ulaw(std::span<const int16_t> in, std::span<uint8_t> out);

// Comfort noise: fills the buffer with the law's silence and returns the samples filled
// (bytes for the laws, bytes / 2 for linear).
int cng_alaw(std::span<uint8_t> buf);
int cng_ulaw(std::span<uint8_t> buf);
int cng_linear(std::span<uint8_t> buf);

// Voice test: 1 when any sample's magnitude is above threshold, else 0.
int vad_alaw(std::span<const uint8_t> buf, int threshold);
int vad_ulaw(std::span<const uint8_t> buf, int threshold);
int vad_linear(std::span<const uint8_t> buf_le16, int threshold);

// A little-endian 16-bit sample.
inline int16_t load_le16(const uint8_t* p) {
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}
inline void store_le16(uint8_t* p, int16_t v) {
    auto u = static_cast<uint16_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
}

}  // namespace g711
