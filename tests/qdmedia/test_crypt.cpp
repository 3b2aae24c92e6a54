// Cipher cores and media scramblers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/syscfg/syscfg.h"
#include "qd/crypt/crypt.h"
#include "qd/crypt/keys.h"
#include "qd/crypt/rc4.h"
#include "qd/crypt/xtea.h"
#include "tests/qdmedia/helpers.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes hex(const std::string& h) {
    bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

bytes rtp_packet(size_t length, uint8_t seed = 1) {
    bytes p(length);
    for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
    if (length) p[0] = 0x80;
    return p;
}

// RFC 6229 keystreams (40-bit and 128-bit keys) at several offsets.
TEST(QdmediaRc4, Rfc6229Keystreams) {
    struct Case {
        const char* key;
        size_t offset;
        const char* stream;
    } cases[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
    };
    for (const Case& c : cases) {
        bytes key = hex(c.key);
        rc4_state st;
        rc4_setup(&st, key.data(), key.size());
        bytes data(c.offset + 16, 0);
        // Two calls: the state carries over from one to the next.
        rc4_crypt(&st, data.data(), c.offset);
        rc4_crypt(&st, data.data() + c.offset, 16);
        EXPECT_EQ(bytes(data.begin() + c.offset, data.end()), hex(c.stream))
            << c.key << "@" << c.offset;
    }
}

TEST(QdmediaRc4, EmptyKeyIsTheSingleByteZero) {
    rc4_state a, b;
    const uint8_t zero = 0;
    rc4_setup(&a, reinterpret_cast<const uint8_t*>(""), 0);
    rc4_setup(&b, &zero, 1);
    bytes x(32, 0x55), y(32, 0x55);
    rc4_crypt(&a, x.data(), x.size());
    rc4_crypt(&b, y.data(), y.size());
    EXPECT_EQ(x, y);
    EXPECT_NE(x, bytes(32, 0x55));
}

TEST(QdmediaXtea, PublishedVectorAndBigEndianBlocks) {
    // 32 rounds, key 00 01 .. 0f as big-endian words, plaintext "ABCDEFGH".
    const uint32_t key[4] = {0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f};
    uint8_t out[8];
    encipher_new(reinterpret_cast<const uint8_t*>("ABCDEFGH"), out, key, 32);
    EXPECT_EQ(bytes(out, out + 8), hex("497df3d072612cb5"));
}

TEST(QdmediaXtea, EightRoundsInvert) {
    const uint32_t key[4] = {1, 2, 3, 0xdeadbeef};
    for (int seed = 0; seed < 16; ++seed) {
        bytes in = rtp_packet(8, static_cast<uint8_t>(seed * 31));
        uint8_t mid[8], back[8];
        encipher_new(in.data(), mid, key, 8);
        decipher_new(mid, back, key, 8);
        EXPECT_NE(bytes(mid, mid + 8), in);
        EXPECT_EQ(bytes(back, back + 8), in);
    }
}

TEST(QdmediaXtea, WholeBlocksOnly) {
    bytes data = rtp_packet(20);
    bytes copy = data;
    EXPECT_EQ(fast_encrypt(data.data(), data.size(), data.data()), -1);
    EXPECT_EQ(data, copy);
    EXPECT_EQ(fast_encrypt(data.data(), 16, data.data()), 0);
    EXPECT_EQ(fast_decrypt(data.data(), 16, data.data()), 0);
    EXPECT_EQ(data, copy);
}

TEST(QdmediaXtea, KeyComesFromTheStoreWithTheBuiltInDefault) {
    qdmedia_test::private_store();
    unsetsyscfg(FAST_CRYPT_KEY_SETTING);
    fast_crypt_reload_key();
    // Default bytes 5d 19 c7 e2 ... as little-endian words.
    EXPECT_EQ(fast_crypt_key()[0], 0xe2c7195du);
    EXPECT_EQ(fast_crypt_key()[3], 0xf9486b3eu);

    ASSERT_EQ(setsyscfg(FAST_CRYPT_KEY_SETTING, "00112233445566778899aabbccddeeff"), 0);
    fast_crypt_reload_key();
    EXPECT_EQ(fast_crypt_key()[0], 0x33221100u);

    ASSERT_EQ(setsyscfg(FAST_CRYPT_KEY_SETTING, "secret"), 0);
    testing::internal::CaptureStderr();
    fast_crypt_reload_key();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(FAST_CRYPT_KEY_SETTING), std::string::npos);
    EXPECT_EQ(err.find("secret"), std::string::npos) << "the key value is never printed";
    EXPECT_EQ(fast_crypt_key()[0], 0xe2c7195du);
    unsetsyscfg(FAST_CRYPT_KEY_SETTING);
    fast_crypt_reload_key();
}

TEST(QdmediaFastCrypt, PadsToBlocksAndCarriesThePadInTheCsrcCount) {
    crypt_ptr c = create_fast_crypt();
    ASSERT_TRUE(c);
    bytes plain = rtp_packet(172);
    bytes work = plain;
    std::span<uint8_t> p(work);
    testing::internal::CaptureStderr();
    ASSERT_EQ(c->encrypt(p), 176);
    EXPECT_NE(p.data(), work.data());
    bytes wire(p.begin(), p.end());
    ASSERT_EQ(c->decrypt(wire), 172);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(wire[0], 0x80);
    EXPECT_TRUE(std::equal(plain.begin() + 1, plain.end(), wire.begin() + 1));

    bytes odd(170, 1);
    EXPECT_EQ(c->decrypt(odd), -1);
}

// A peer sends packets at its own rate: the lines they cause are written at a limited rate.
TEST(QdmediaFastCrypt, LinesThatReceivedPacketsCauseAreLimited) {
    crypt_ptr fast = create_fast_crypt();
    crypt_ptr vos = create_vos2000_crypt(7);
    ASSERT_TRUE(fast && vos);
    auto count = [](const std::string& text, const std::string& what) {
        size_t c = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++c;
        return c;
    };
    testing::internal::CaptureStderr();
    for (int i = 0; i < 200; ++i) {
        bytes wire = rtp_packet(160);
        std::span<uint8_t> p(wire);
        ASSERT_GT(fast->encrypt(p), 0);
        bytes in(p.begin(), p.end());
        EXPECT_EQ(fast->decrypt(in), 160);
        bytes junk = {0, 9, 1};
        EXPECT_EQ(vos->decrypt(junk), -1);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GE(count(err, "rtp_decrypt(): cc="), 1u);
    EXPECT_LE(count(err, "\n"), 25u) << err.substr(0, 2000);
}

struct Et263Case {
    int converter;  // 1 convert_16, 2 convert_8, 3 parity_16, 4 parity_8
    int depth;
    std::string in;
    std::string out;  // empty: refused
};

converter_ptr make_converter(int type) {
    switch (type) {
        case 1:
            return create_convert_16();
        case 2:
            return create_convert_8();
        case 3:
            return create_parity_exchange_16();
        default:
            return create_parity_exchange_8();
    }
}

TEST(QdmediaEt263, ConverterTransforms) {
    const Et263Case cases[] = {
        {1, 40, "abcdefgh", "ghefcdab"},
        {1, 6, "abcdefgh", "cdabefgh"},
        {2, 5, "abcdefgh", "dcbaefgh"},
        {2, 40, "abcdef", "fedcba"},
        {3, 8, "abcdefghij", "cdabghefij"},
        {4, 6, "abcdefgh", "badcfegh"},
        {1, 12, "abc", "abc"},
        {4, 2, "a", "a"},
        {1, 3, "abcdefgh", ""},
        {2, 1, "abcdefgh", ""},
    };
    for (const Et263Case& c : cases) {
        converter_ptr conv = make_converter(c.converter);
        bytes data(c.in.begin(), c.in.end());
        testing::internal::CaptureStderr();
        int r = conv->encode(data, c.depth);
        std::string err = testing::internal::GetCapturedStderr();
        std::string label =
            std::to_string(c.converter) + "/" + std::to_string(c.depth) + "/" + c.in;
        if (c.out.empty()) {
            EXPECT_EQ(r, -1) << label;
            EXPECT_NE(err.find("encrypt length is too short"), std::string::npos) << label;
            EXPECT_EQ(std::string(data.begin(), data.end()), c.in) << label;
            continue;
        }
        EXPECT_EQ(r, 0) << label;
        EXPECT_EQ(std::string(data.begin(), data.end()), c.out) << label;
        conv->decode(data, c.depth);
        EXPECT_EQ(std::string(data.begin(), data.end()), c.in) << label;
    }
}

TEST(QdmediaEt263, ScramblerFromOptions) {
    using qdmedia_test::set_options;
    set_options({{"et263-crypt-type", "1"}, {"et263-crypt-depth", "12"}});
    crypt_ptr c = create_et263_crypt();
    ASSERT_TRUE(c);
    bytes plain = rtp_packet(172);
    bytes work = plain;
    std::span<uint8_t> p(work);
    ASSERT_EQ(c->encrypt(p), 172);
    EXPECT_EQ(p.data(), work.data());
    for (int u = 0; u < 6; ++u) {  // six 16-bit units reversed
        EXPECT_EQ(work[2 * u], plain[2 * (5 - u)]);
        EXPECT_EQ(work[2 * u + 1], plain[2 * (5 - u) + 1]);
    }
    EXPECT_TRUE(std::equal(plain.begin() + 12, plain.end(), work.begin() + 12));
    ASSERT_EQ(c->decrypt(work), 172);
    EXPECT_EQ(work, plain);

    set_options({{"et263-crypt-type", "2"}, {"et263-crypt-depth", "1"}});
    c = create_et263_crypt();
    ASSERT_TRUE(c);
    testing::internal::CaptureStderr();
    std::span<uint8_t> q(work);
    EXPECT_EQ(c->encrypt(q), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("encrypt length is too short"),
              std::string::npos);

    struct Bad {
        std::vector<qdmedia_test::opt> options;
        const char* message;
    } bad[] = {
        {{{"et263-crypt-depth", "12"}}, "ET263 crypt type error"},
        {{{"et263-crypt-type", "1"}}, "ET263 crypt depth error"},
        {{{"et263-crypt-type", "5"}, {"et263-crypt-depth", "12"}}, "ET263 crypt type error"},
    };
    for (const Bad& b : bad) {
        set_options(b.options);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(create_et263_crypt());
        EXPECT_NE(testing::internal::GetCapturedStderr().find(b.message), std::string::npos);
    }
    set_options({});
}

TEST(QdmediaVos2000, LengthPrefixAndKeyByte) {
    crypt_ptr c = create_vos2000_crypt(0x1234);
    bytes plain = rtp_packet(20);
    bytes work = plain;
    std::span<uint8_t> p(work);
    ASSERT_EQ(c->encrypt(p), 21);
    bytes wire(p.begin(), p.end());
    EXPECT_EQ(wire[0], 0);
    EXPECT_EQ(wire[1], 20);
    for (size_t i = 1; i < 20; ++i) EXPECT_EQ(wire[i + 1], plain[i] ^ 0x34) << i;
    ASSERT_EQ(c->decrypt(wire), 20);
    EXPECT_EQ(wire[0], 0x80);
    EXPECT_TRUE(std::equal(plain.begin() + 1, plain.end(), wire.begin() + 1));
}

TEST(QdmediaVos2000, RefusesWhatDoesNotFit) {
    crypt_ptr c = create_vos2000_crypt(7);
    struct Case {
        bytes datagram;
    } cases[] = {
        {{0, 2}},        // shorter than 3
        {{0, 5, 1, 2}},  // length byte beyond the datagram
        {{0, 4, 1, 2}},  // length byte equal to the datagram length: byte 4 is missing
    };
    for (Case& k : cases) EXPECT_EQ(c->decrypt(k.datagram), -1);
    bytes big(256, 1);
    std::span<uint8_t> p(big);
    EXPECT_EQ(c->encrypt(p), -1);
}

class FakePeer : public crypt_peer {
  public:
    sockaddr_in remote{};
    int sets = 0;
    int crypt_get_remote_rtp(sockaddr_in* out) override {
        *out = remote;
        return 0;
    }
    int crypt_set_remote_rtp(const sockaddr_in& a) override {
        remote = a;
        ++sets;
        return 0;
    }
};

TEST(QdmediaAvs, RedirectsOnceAndPrefixesThePort) {
    FakePeer peer;
    peer.remote.sin_family = AF_INET;
    peer.remote.sin_port = htons(5004);
    peer.remote.sin_addr.s_addr = inet_addr("10.0.0.5");
    crypt_ptr c = create_avs_crypt(&peer, 0);
    for (int i = 0; i < 3; ++i) {
        bytes work = rtp_packet(30);
        std::span<uint8_t> p(work);
        ASSERT_EQ(c->encrypt(p), 34);
        EXPECT_EQ(p[0], 0x13);
        EXPECT_EQ(p[1], 0x8c);
        EXPECT_EQ(p[2], 0);
        EXPECT_EQ(p[3], 0x91);
        EXPECT_TRUE(std::equal(work.begin(), work.end(), p.begin() + 4));
    }
    EXPECT_EQ(peer.sets, 1);
    EXPECT_EQ(ntohs(peer.remote.sin_port), 4001);
    EXPECT_EQ(peer.remote.sin_addr.s_addr, inet_addr("10.0.0.5"));

    crypt_ptr d = create_avs_crypt(&peer, 7000);
    bytes w = rtp_packet(10);
    std::span<uint8_t> q(w);
    d->encrypt(q);
    EXPECT_EQ(ntohs(peer.remote.sin_port), 7000);

    bytes in = {1, 2, 3, 4, 0x80, 9};
    EXPECT_EQ(c->decrypt(in), 2);
    EXPECT_EQ(in[0], 0x80);
    bytes shortd = {1, 2, 3};
    EXPECT_EQ(c->decrypt(shortd), -1);
}

TEST(QdmediaN2c, MapsAreInversePermutations) {
    ASSERT_EQ(init_security_map(1), 0);
    EXPECT_EQ(n2c_map_size(), 255);
    std::vector<bool> seen(256, false);
    for (int b = 0; b < 256; ++b) {
        uint8_t e = n2c_encode_byte(static_cast<uint8_t>(b));
        EXPECT_FALSE(seen[e]);
        seen[e] = true;
        EXPECT_EQ(n2c_decode_byte(e), b);
    }
    EXPECT_EQ(init_security_map(4), -1);
}

TEST(QdmediaN2c, FrameAndRefusals) {
    EXPECT_FALSE(create_n2c_crypt(2, 1));
    crypt_ptr c = create_n2c_crypt(1, 1);
    ASSERT_TRUE(c);
    bytes plain = rtp_packet(40);
    bytes work = plain;
    std::span<uint8_t> p(work);
    ASSERT_EQ(c->encrypt(p), 44);
    bytes wire(p.begin(), p.end());
    EXPECT_EQ(wire[0], 0);
    EXPECT_EQ(wire[1], 1);
    EXPECT_EQ(wire[2], 0);
    EXPECT_EQ(wire[3], 40);
    EXPECT_EQ(work, plain) << "the packet itself is not changed";
    bytes good = wire;
    ASSERT_EQ(c->decrypt(good), 40);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), good.begin()));

    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
        size_t length;
    } cases[] = {
        {"length field not datagram - 4", 3, 39, 44},
        {"method 2", 1, 2, 44},
        {"8 bytes", 3, 4, 8},
    };
    for (const Case& k : cases) {
        bytes d = wire;
        d[k.at] = k.value;
        d.resize(k.length);
        EXPECT_EQ(c->decrypt(d), -1) << k.what;
    }
    bytes empty;
    std::span<uint8_t> e(empty);
    EXPECT_EQ(c->encrypt(e), -1);
}

TEST(QdmediaEcm, KeyIsTheMd5OfTheStoreText) {
    EXPECT_EQ(ecm_key_from_text("abc"), "900150983cd24fb0d6963f7d28e17f72");
    qdmedia_test::private_store();
    unsetsyscfg(ECM_CRYPT_KEY_SETTING);
    EXPECT_FALSE(create_ecm_crypt());
    ASSERT_EQ(setsyscfg(ECM_CRYPT_KEY_SETTING, "abc"), 0);
    crypt_ptr a = create_ecm_crypt(), b = create_ecm_crypt();
    ASSERT_TRUE(a && b);
    bytes plain = rtp_packet(100);
    bytes work = plain;
    std::span<uint8_t> p(work);
    ASSERT_EQ(a->encrypt(p), 100);
    bytes wire(p.begin(), p.end());
    // Byte 0: 0x80 with its nibbles swapped, XOR the first key character '9'.
    EXPECT_EQ(wire[0], 0x08 ^ '9');
    ASSERT_EQ(b->decrypt(wire), 100);
    EXPECT_EQ(wire, plain);
    unsetsyscfg(ECM_CRYPT_KEY_SETTING);
}

}  // namespace

namespace {

TEST(QdmediaKeys, SignallingKeySettingsWithBuiltInDefaults) {
    qdmedia_test::private_store();
    unsetsyscfg(XOR_CRYPT_KEY_SETTING);
    unsetsyscfg(ECM_CRYPT_KEY_SETTING);
    uint8_t k[2];
    xor_crypt_key(k);
    EXPECT_EQ(k[0], 0x2d);
    EXPECT_EQ(k[1], 0x9a);
    EXPECT_EQ(ecm_key_text_or_default(), "tqmzkbrdelhf");
    setsyscfg(ECM_CRYPT_KEY_SETTING, "");
    EXPECT_EQ(ecm_key_text_or_default(), "tqmzkbrdelhf");
    setsyscfg(ECM_CRYPT_KEY_SETTING, "site text");
    EXPECT_EQ(ecm_key_text_or_default(), "site text");
    setsyscfg(XOR_CRYPT_KEY_SETTING, "0102");
    xor_crypt_key(k);
    EXPECT_EQ(k[0], 1);
    EXPECT_EQ(k[1], 2);
    setsyscfg(XOR_CRYPT_KEY_SETTING, "zz99");
    testing::internal::CaptureStderr();
    xor_crypt_key(k);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(XOR_CRYPT_KEY_SETTING), std::string::npos);
    EXPECT_EQ(err.find("zz99"), std::string::npos);
    EXPECT_EQ(k[0], 0x2d);
    unsetsyscfg(XOR_CRYPT_KEY_SETTING);
    unsetsyscfg(ECM_CRYPT_KEY_SETTING);
}

}  // namespace
