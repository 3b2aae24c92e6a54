#include "platform/vpsim/g711.h"

#include <array>

namespace vpsim {

namespace {

uint8_t ulaw_encode(int s) {
    constexpr int kBias = 0x84, kClip = 32635;
    int sign = 0;
    if (s < 0) {
        s = -s;
        sign = 0x80;
    }
    if (s > kClip) s = kClip;
    s += kBias;
    int exponent = 7;
    for (int mask = 0x4000; exponent > 0 && !(s & mask); mask >>= 1) --exponent;
    int mantissa = (s >> (exponent + 3)) & 0x0F;
    return uint8_t(~(sign | exponent << 4 | mantissa));
}

int16_t ulaw_decode(uint8_t u) {
    u = uint8_t(~u);
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return int16_t((u & 0x80) ? 0x84 - t : t - 0x84);
}

uint8_t alaw_encode(int s) {
    int v = s >> 3;  // 13-bit magnitude
    int mask;
    if (v >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        v = -v - 1;
    }
    int seg = 0;
    for (int end = 0x1F; seg < 8 && v > end; end = end << 1 | 1) ++seg;
    if (seg >= 8) return uint8_t(0x7F ^ mask);
    int a = seg << 4;
    a |= seg < 2 ? (v >> 1) & 0x0F : (v >> seg) & 0x0F;
    return uint8_t(a ^ mask);
}

int16_t alaw_decode(uint8_t a) {
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    int seg = (a & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else
        t = (t + 0x108) << (seg - 1);
    return int16_t((a & 0x80) ? t : -t);
}

struct Tables {
    std::array<int16_t, 256> ulaw{}, alaw{};
    std::array<uint8_t, 65536> to_ulaw{}, to_alaw{};
    Tables() {
        for (int i = 0; i < 256; ++i) {
            ulaw[i] = ulaw_decode(uint8_t(i));
            alaw[i] = alaw_decode(uint8_t(i));
        }
        for (int i = 0; i < 65536; ++i) {
            to_ulaw[i] = ulaw_encode(int16_t(i));
            to_alaw[i] = alaw_encode(int16_t(i));
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

}  // namespace

uint8_t linear_to_ulaw(int16_t s) {
    return tables().to_ulaw[uint16_t(s)];
}
int16_t ulaw_to_linear(uint8_t u) {
    return tables().ulaw[u];
}
uint8_t linear_to_alaw(int16_t s) {
    return tables().to_alaw[uint16_t(s)];
}
int16_t alaw_to_linear(uint8_t a) {
    return tables().alaw[a];
}

}  // namespace vpsim
