#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "framework/checksum.h"
#include "framework/md5.h"

namespace {

std::string hex(const unsigned char* d, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

struct Vector {
    const char* text;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

}  // namespace

TEST(Md5, Rfc1321Vectors) {
    for (const Vector& v : kRfc1321) {
        unsigned char d[16];
        MD5(v.text, strlen(v.text), d);
        EXPECT_EQ(hex(d, 16), v.digest) << '"' << v.text << '"';
    }
}

TEST(Md5, SplitUpdatesGiveTheSameDigest) {
    for (const Vector& v : kRfc1321) {
        size_t n = strlen(v.text);
        for (size_t cut = 0; cut <= n; ++cut) {
            MD5Context c;
            MD5Init(&c);
            MD5Update(&c, v.text, cut);
            MD5Update(&c, v.text + cut, n - cut);
            unsigned char d[16];
            MD5Final(d, &c);
            ASSERT_EQ(hex(d, 16), v.digest) << '"' << v.text << "\" cut at " << cut;
        }
        MD5Context c;
        MD5Init(&c);
        for (size_t i = 0; i < n; ++i) MD5Update(&c, v.text + i, 1);
        unsigned char d[16];
        MD5Final(d, &c);
        EXPECT_EQ(hex(d, 16), v.digest) << "byte by byte: " << v.text;
    }
}

TEST(Md5, LongInputsAcrossBlockBoundaries) {
    // One million 'a' (a widely published vector), fed in uneven pieces.
    std::string a(1000000, 'a');
    MD5Context c;
    MD5Init(&c);
    size_t at = 0, step = 1;
    while (at < a.size()) {
        size_t take = std::min(step, a.size() - at);
        MD5Update(&c, a.data() + at, take);
        at += take;
        step = step * 7 % 1000 + 1;
    }
    unsigned char d[16];
    MD5Final(d, &c);
    EXPECT_EQ(hex(d, 16), "7707d6ae4e027c70eea2a935c2296f21");
    // Padding edges: 55, 56, 63 and 64 bytes.
    struct Case {
        size_t n;
        const char* digest;
    } cases[] = {{55, "ef1772b6dff9a122358552954ad0df65"},
                 {56, "3b0c8ac703f828b04c6c197006d17218"},
                 {63, "b06521f39153d618550606be297466d5"},
                 {64, "014842d480b571495a4a0363793f7367"}};
    for (const Case& k : cases) {
        unsigned char e[16];
        MD5(a.data(), k.n, e);
        EXPECT_EQ(hex(e, 16), k.digest) << k.n;
    }
}

TEST(Md5, FinalClearsTheContext) {
    MD5Context c;
    MD5Init(&c);
    MD5Update(&c, "secret", 6);
    unsigned char d[16];
    MD5Final(d, &c);
    MD5Context zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(&c, &zero, sizeof(c)), 0);
}

TEST(Md5, TransformOfOnePaddedBlock) {
    // "abc" padded by hand into one block gives the digest of "abc".
    unsigned char block[64] = {'a', 'b', 'c', 0x80};
    block[56] = 24;  // length in bits, little endian
    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    MD5Transform(state, block);
    unsigned char d[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) d[4 * i + j] = static_cast<unsigned char>(state[i] >> (8 * j));
    EXPECT_EQ(hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(InternetChecksum, Rfc1071Example) {
    // RFC 1071 section 3: the bytes 00 01 f2 03 f4 f5 f6 f7 sum to ddf2; the checksum as it
    // lies in the packet is the complement 22 0d, whatever the host's byte order.
    const unsigned char bytes[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    uint16_t sum = in_chksum(bytes, sizeof(bytes));
    unsigned char wire[2];
    memcpy(wire, &sum, 2);
    EXPECT_EQ(wire[0], 0x22);
    EXPECT_EQ(wire[1], 0x0d);
}

TEST(InternetChecksum, VerifiesAndHandlesOddLengths) {
    struct Case {
        std::basic_string<unsigned char> data;
        unsigned char hi, lo;  // checksum bytes as they lie in the packet
    } cases[] = {
        {{0x00, 0x01, 0xf2}, 0x0d, 0xfe},  // 0001 + f200 = f201 -> 0dfe
        {{0xff, 0xff}, 0x00, 0x00},
        {{}, 0xff, 0xff},
        {{0x80, 0x00, 0x80, 0x00}, 0xff, 0xfe},  // carry folded in: 0x10000 -> 0x0001
    };
    for (const Case& c : cases) {
        uint16_t sum = in_chksum(c.data.data(), c.data.size());
        unsigned char wire[2];
        memcpy(wire, &sum, 2);
        EXPECT_EQ(wire[0], c.hi) << c.data.size();
        EXPECT_EQ(wire[1], c.lo) << c.data.size();
    }
    // A packet carrying its own checksum sums to zero.
    unsigned char packet[20] = {0x45, 0x00, 0x00, 0x54, 0x12, 0x34, 0x40, 0x00, 0x40, 0x01,
                                0x00, 0x00, 10,   0,    0,    1,    10,   0,    0,    2};
    uint16_t sum = in_chksum(packet, sizeof(packet));
    memcpy(packet + 10, &sum, 2);
    EXPECT_EQ(in_chksum(packet, sizeof(packet)), 0);
}
