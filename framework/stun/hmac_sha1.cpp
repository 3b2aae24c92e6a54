/*
 * Computes HMAC-SHA1 on top of a small streaming SHA-1. Input in pieces of any size gathers in a
 * 64-byte block, and each full block is mixed into five running words that finish() writes out as
 * 20 bytes. hmac_sha1() runs this twice, first over the padded key and the text, then over the
 * padded key and that result.
 */
#include "framework/stun/hmac_sha1.h"

#include <cstring>
#include <vector>

namespace stun {
namespace {

// n must be 1 to 31, since a shift by 32 is undefined; the callers use 1, 5 and 30.
uint32_t rotl(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

class Sha1 {
  public:
    void update(std::span<const uint8_t> data) {
        for (uint8_t b : data) {
            block_[fill_++] = b;
            if (fill_ == 64) {
                compress();
                fill_ = 0;
            }
        }
        total_ += data.size();
    }

    // Appends 0x80, zeros up to byte 56, then the bit count. After 3 bytes that is 1 + 52 + 8, one
    // full block; with over 55 bytes pending the zeros run on into another block. The state is
    // used up, so each hash needs a new object.
    Sha1Digest finish() {
        // Taken first, because the padding goes through update() and raises total_ too.
        uint64_t bits = total_ * 8;
        const uint8_t one = 0x80;
        update({&one, 1});
        const uint8_t zero = 0;
        while (fill_ != 56) update({&zero, 1});
        uint8_t length[8];
        for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
        update(length);
        Sha1Digest out;
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 4; ++j)
                out[4 * i + j] = static_cast<uint8_t>(h_[i] >> (24 - 8 * j));
        return out;
    }

  private:
    void compress() {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = (uint32_t{block_[4 * i]} << 24) | (uint32_t{block_[4 * i + 1]} << 16) |
                   (uint32_t{block_[4 * i + 2]} << 8) | uint32_t{block_[4 * i + 3]};
        for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        h_[0] += a;
        h_[1] += b;
        h_[2] += c;
        h_[3] += d;
        h_[4] += e;
    }

    uint32_t h_[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    uint8_t block_[64] = {};
    unsigned fill_ = 0;
    uint64_t total_ = 0;
};

}  // namespace

Sha1Digest hmac_sha1(std::span<const uint8_t> key, std::span<const uint8_t> text) {
    uint8_t k[64] = {};
    // A key over 64 bytes is replaced by its 20-byte digest; a shorter one is zero-filled to 64.
    if (key.size() > sizeof k) {
        Sha1 s;
        s.update(key);
        Sha1Digest d = s.finish();
        std::memcpy(k, d.data(), d.size());
    } else if (!key.empty()) {
        std::memcpy(k, key.data(), key.size());
    }
    uint8_t pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
    Sha1 inner;
    inner.update(pad);
    inner.update(text);
    Sha1Digest ih = inner.finish();
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5C;
    Sha1 outer;
    outer.update(pad);
    outer.update(ih);
    return outer.finish();
}

}  // namespace stun
