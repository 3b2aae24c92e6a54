#include "framework/md5.h"

#include <cstring>

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

void store_le(unsigned char* out, uint32_t v) {
    out[0] = static_cast<unsigned char>(v);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v >> 16);
    out[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

void MD5Transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<uint32_t>(block[4 * i + 2]) << 16 |
               static_cast<uint32_t>(block[4 * i + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    auto step = [&](uint32_t f, int i, int k, int shift) {
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kSine[i] + x[k], shift);
        a = t;
    };
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) step((b & c) | (~b & d), i, i, kShift[0][i % 4]);
#pragma GCC unroll 16
    for (int i = 16; i < 32; ++i) step((b & d) | (c & ~d), i, (5 * i + 1) % 16, kShift[1][i % 4]);
#pragma GCC unroll 16
    for (int i = 32; i < 48; ++i) step(b ^ c ^ d, i, (3 * i + 5) % 16, kShift[2][i % 4]);
#pragma GCC unroll 16
    for (int i = 48; i < 64; ++i) step(c ^ (b | ~d), i, (7 * i) % 16, kShift[3][i % 4]);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5Init(MD5Context* context) {
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->count[0] = context->count[1] = 0;
    memset(context->buffer, 0, sizeof(context->buffer));
}

void MD5Update(MD5Context* context, const void* data, size_t length) {
    if (length == 0) return;
    const auto* input = static_cast<const unsigned char*>(data);
    size_t used = (context->count[0] >> 3) & 63;
    uint64_t bits = (static_cast<uint64_t>(context->count[1]) << 32 | context->count[0]) +
                    (static_cast<uint64_t>(length) << 3);
    context->count[0] = static_cast<uint32_t>(bits);
    context->count[1] = static_cast<uint32_t>(bits >> 32);
    if (used > 0) {
        size_t take = 64 - used < length ? 64 - used : length;
        memcpy(context->buffer + used, input, take);
        input += take;
        length -= take;
        used += take;
        if (used < 64) return;
        MD5Transform(context->state, context->buffer);
    }
    while (length >= 64) {
        MD5Transform(context->state, input);
        input += 64;
        length -= 64;
    }
    if (length > 0) memcpy(context->buffer, input, length);
}

void MD5Final(unsigned char digest[16], MD5Context* context) {
    unsigned char length_bytes[8];
    store_le(length_bytes, context->count[0]);
    store_le(length_bytes + 4, context->count[1]);
    static const unsigned char kPadding[64] = {0x80};
    size_t used = (context->count[0] >> 3) & 63;
    size_t pad = used < 56 ? 56 - used : 120 - used;
    MD5Update(context, kPadding, pad);
    MD5Update(context, length_bytes, 8);
    for (int i = 0; i < 4; ++i) store_le(digest + 4 * i, context->state[i]);
    memset(context, 0, sizeof(*context));
}

void MD5(const void* data, size_t length, unsigned char digest[16]) {
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, data, length);
    MD5Final(digest, &context);
}
