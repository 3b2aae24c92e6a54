// vub's signalling scramblers: the wire forms of each scheme, the round trip of a SIP message
// through each, the datagrams each leaves alone, and which scheme applies when several are on.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qd/crypt/xtea.h"
#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/phone/sigcrypt.h"

namespace {

using bytes = std::vector<uint8_t>;

const std::string kRegister =
    "REGISTER sip:example.org SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK1\r\n"
    "From: <sip:1001@example.org>;tag=a\r\nTo: <sip:1001@example.org>\r\nCall-ID: c1\r\n"
    "CSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n";

bytes of(const std::string& s) {
    return bytes(s.begin(), s.end());
}

struct Sigcrypt : ::testing::Test {
    static void SetUpTestSuite() {
        char dir[] = "/tmp/sigcryptXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        setenv("SYSCFG_DB", (std::string(dir) + "/store.db").c_str(), 1);
        setenv("SYSCFG_DEFAULTS", (std::string(dir) + "/none").c_str(), 1);
    }
    void SetUp() override { off(); }
    void TearDown() override {
        off();
        sigcrypt_set_vos_lookup(nullptr);
    }
    static void off() {
        gi_fast_crypt = gi_rc4_crypt = gi_et263_crypt = gi_vos_crypt = gi_avs_crypt = gi_n2c_crypt =
            gi_ecm_crypt = gi_xor_crypt = 0;
        gs_rc4_key.clear();
    }
    // The bytes vub would take in from this datagram, or nothing when it drops it.
    static std::optional<bytes> receive(bytes wire) {
        wire.push_back(0);
        int n = sigcrypt_decode(wire.data(), wire.size() - 1);
        if (n < 0) return std::nullopt;
        return bytes(wire.begin(), wire.begin() + n);
    }
};

TEST_F(Sigcrypt, EverySchemeCarriesASipMessageThereAndBack) {
    sigcrypt_set_vos_lookup([](const std::string& id) -> std::optional<std::string> {
        if (id == "1001") return std::string("contact password");
        return std::nullopt;
    });
    struct Case {
        const char* name;
        int* flag;
        int grows;  // bytes the frame adds, -1 when it depends on the length
        bool changes;
    } cases[] = {
        {"fast", &gi_fast_crypt, -1, true},  {"rc4", &gi_rc4_crypt, 0, true},
        {"et263", &gi_et263_crypt, 0, true}, {"vos", &gi_vos_crypt, 14, true},
        {"avs", &gi_avs_crypt, 4, true},     {"n2c", &gi_n2c_crypt, 4, true},
        {"ecm", &gi_ecm_crypt, 0, true},     {"xor", &gi_xor_crypt, 0, true},
    };
    for (const Case& c : cases) {
        off();
        *c.flag = 1;
        bytes wire = sigcrypt_encode(of(kRegister));
        if (c.grows >= 0) {
            EXPECT_EQ(wire.size(), kRegister.size() + c.grows) << c.name;
        }
        EXPECT_NE(wire, of(kRegister)) << c.name;
        EXPECT_EQ(std::string(wire.begin(), wire.end()).find("REGISTER sip:"), std::string::npos)
            << c.name;
        auto back = receive(wire);
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(std::string(back->begin(), back->end()), kRegister) << c.name;
    }
}

TEST_F(Sigcrypt, FastPadsToBlocksWithSpacesAndANul) {
    gi_fast_crypt = 1;
    struct Case {
        size_t length, wire, spaces;
    } cases[] = {{7, 16, 8}, {8, 16, 7}, {15, 24, 8}, {3, 8, 4}};
    for (const Case& c : cases) {
        bytes d(c.length, 'x');
        bytes wire = sigcrypt_encode(d);
        ASSERT_EQ(wire.size(), c.wire) << c.length;
        bytes plain(wire.size());
        fast_decrypt(wire.data(), wire.size(), plain.data());
        EXPECT_EQ(bytes(plain.begin(), plain.begin() + c.spaces), bytes(c.spaces, ' '));
        EXPECT_EQ(plain.back(), 0);
        EXPECT_EQ(receive(wire), d);
    }
    // One or two bytes go out as they are; shorter than a block is not descrambled; a length
    // of 8 or more that is no multiple of 8 is dropped.
    EXPECT_EQ(sigcrypt_encode(bytes{'a', 'b'}), (bytes{'a', 'b'}));
    EXPECT_EQ(receive(bytes(7, 'q')), bytes(7, 'q'));
    EXPECT_EQ(receive(bytes(9, 'q')), std::nullopt);
}

TEST_F(Sigcrypt, FramesAndWhatReceiveLeavesAlone) {
    sigcrypt_set_vos_lookup([](const std::string&) { return std::optional<std::string>("pw"); });
    const bytes plain = of(kRegister);
    // VOS: {0x4B53, 0, 1, length - 8, type 0, L, identifier, body}.
    gi_vos_crypt = 1;
    bytes v = sigcrypt_encode(plain);
    EXPECT_EQ(bytes(v.begin(), v.begin() + 10),
              (bytes{0x4B, 0x53, 0, 0, 0, 1, static_cast<uint8_t>((v.size() - 8) >> 8),
                     static_cast<uint8_t>(v.size() - 8), 0, 4}));
    EXPECT_EQ(std::string(v.begin() + 10, v.begin() + 14), "1001");
    // The keepalive has no identifier: it goes out as it is.
    EXPECT_EQ(sigcrypt_encode(bytes{'\r', '\n', 0}), (bytes{'\r', '\n', 0}));
    EXPECT_EQ(receive(plain), plain);
    off();
    // AVS: bytes 2-3 carry the frame length once unscrambled.
    gi_avs_crypt = 1;
    bytes a = sigcrypt_encode(plain);
    EXPECT_EQ(a.size(), plain.size() + 4);
    EXPECT_EQ(sigcrypt_encode(bytes{}), bytes{});
    EXPECT_EQ(receive(plain), plain);
    EXPECT_EQ(sigcrypt_encode(bytes{'\r', '\n', 0}).size(), 7u);
    off();
    // N2C: {map code 1, body length} and the mapped body.
    gi_n2c_crypt = 1;
    bytes n = sigcrypt_encode(plain);
    EXPECT_EQ(bytes(n.begin(), n.begin() + 4), (bytes{0, 1, static_cast<uint8_t>(plain.size() >> 8),
                                                      static_cast<uint8_t>(plain.size())}));
    EXPECT_EQ(receive(plain), plain);
    off();
    // ET263 with the default converter moves only the first 40 bytes, 16-bit units reversed.
    gi_et263_crypt = 1;
    bytes e = sigcrypt_encode(plain);
    EXPECT_EQ(bytes(e.begin() + 40, e.end()), bytes(plain.begin() + 40, plain.end()));
    EXPECT_EQ(e[0], plain[38]);
    EXPECT_EQ(e[1], plain[39]);
    EXPECT_EQ(sigcrypt_encode(bytes{'\r', '\n', 0}), (bytes{'\r', '\n', 0}));
}

TEST_F(Sigcrypt, XorAndEcmBytes) {
    gi_xor_crypt = 1;
    // The default key 2d 9a; an odd tail byte takes the second key byte, a lone byte the first.
    EXPECT_EQ(sigcrypt_encode(bytes{0, 0, 0}), (bytes{0x2d, 0x9a, 0x9a}));
    EXPECT_EQ(sigcrypt_encode(bytes{0}), (bytes{0x2d}));
    EXPECT_EQ(sigcrypt_encode(bytes{0, 0, 0, 0}), (bytes{0x2d, 0x9a, 0x2d, 0x9a}));
    off();
    gi_ecm_crypt = 1;
    bytes e = sigcrypt_encode(bytes{0x12, 0x34});
    bytes back = e;
    ecm_decrypt(back.data(), back.size());
    EXPECT_EQ(back, (bytes{0x12, 0x34}));
    // Nibbles swapped before the XOR: equal halves keep the key's imprint only.
    bytes same = sigcrypt_encode(bytes{0x11});
    bytes zero = sigcrypt_encode(bytes{0x00});
    EXPECT_EQ(same[0] ^ zero[0], 0x11);
}

TEST_F(Sigcrypt, SeveralOnSendInTheSendOrderAndReceiveInTheReceiveOrder) {
    gi_fast_crypt = 1;
    gi_et263_crypt = 1;
    bytes wire = sigcrypt_encode(of(kRegister));
    EXPECT_EQ(wire.size() % 8, 0u);  // fast
    bytes ours = of(kRegister);
    et263_crypt(ours.data(), ours.size());
    EXPECT_EQ(receive(of(kRegister)), ours);  // ET263
}

// Every pair of schemes switched on: a datagram leaves as the first of the pair in the send
// order alone would send it, and a frame of the first in the receive order is taken as that
// one alone would take it. A datagram of 2 bytes skips fast on send (and its N2C frame is too
// short for the receiver).
TEST_F(Sigcrypt, EveryPairTakesTheFirstOfEachDirectionsOrder) {
    sigcrypt_set_vos_lookup([](const std::string&) { return std::optional<std::string>("pw"); });
    int* send_order[] = {&gi_fast_crypt, &gi_rc4_crypt, &gi_et263_crypt, &gi_vos_crypt,
                         &gi_avs_crypt,  &gi_n2c_crypt, &gi_ecm_crypt,   &gi_xor_crypt};
    int* recv_order[] = {&gi_et263_crypt, &gi_vos_crypt, &gi_avs_crypt, &gi_n2c_crypt,
                         &gi_ecm_crypt,   &gi_xor_crypt, &gi_rc4_crypt, &gi_fast_crypt};
    auto rank = [](int* const* order, int* f) { return std::find(order, order + 8, f) - order; };
    const bytes plain = of(kRegister);
    for (int i = 0; i < 8; ++i)
        for (int j = i + 1; j < 8; ++j) {
            int* a = send_order[i];
            int* b = send_order[j];
            const std::string pair = std::to_string(i) + "+" + std::to_string(j);
            // Send: a's frame, which a alone takes back whole.
            off();
            *a = *b = 1;
            const bytes wire = sigcrypt_encode(plain);
            const bytes small = sigcrypt_encode(bytes{'h', 'i'});
            off();
            *a = 1;
            EXPECT_EQ(receive(wire), plain) << pair;
            if (a == &gi_fast_crypt && b != &gi_n2c_crypt) {  // N2C frames of 8 bytes: none
                off();
                *b = 1;
                EXPECT_EQ(receive(small), (bytes{'h', 'i'})) << pair;
            }
            // Receive: the first of the pair in the receive order.
            int* first = rank(recv_order, a) < rank(recv_order, b) ? a : b;
            off();
            *first = 1;
            const bytes frame = sigcrypt_encode(plain);
            *a = *b = 1;
            EXPECT_EQ(receive(frame), plain) << pair;
        }
}

TEST_F(Sigcrypt, VosWithoutAPasswordSendsInTheClearAndRefusesFrames) {
    gi_vos_crypt = 1;
    EXPECT_EQ(sigcrypt_encode(of(kRegister)), of(kRegister));
    sigcrypt_set_vos_lookup([](const std::string&) { return std::optional<std::string>("pw"); });
    bytes frame = sigcrypt_encode(of(kRegister));
    sigcrypt_set_vos_lookup(nullptr);
    EXPECT_EQ(receive(frame), frame);  // unknown identifier: left as received
    // A frame whose length field lies is no frame.
    sigcrypt_set_vos_lookup([](const std::string&) { return std::optional<std::string>("pw"); });
    frame[7] ^= 1;
    EXPECT_EQ(receive(frame), frame);
    // Too short for the identifier fields, though the length field fits; an identifier
    // longer than the frame.
    for (const bytes& bad :
         {bytes{0x4B, 0x53, 0, 0, 0, 1, 0, 0}, bytes{0x4B, 0x53, 0, 0, 0, 1, 0, 1, 0},
          bytes{0x4B, 0x53, 0, 0, 0, 1, 0, 2, 0, 200}})
        EXPECT_EQ(receive(bad), bad) << bad.size();
}

// Wire forms worked out apart from this code, from the schemes' definitions: XTEA of 8 cycles
// under the default fast key (big-endian blocks, little-endian key words), RC4 of the empty key
// (the byte 0) and of a VOS password, the AVS transform with the default table (row r is the
// MD5 of the byte r) and the ECM key of the default key text (MD5 "eafc81fb...").
TEST_F(Sigcrypt, KnownAnswers) {
    gi_fast_crypt = 1;
    const bytes keepalive = {'\r', '\n', 0};
    const bytes fast_keepalive = {0xe2, 0xbc, 0x50, 0x5d, 0x3a, 0xf2, 0x1e, 0x0d};
    EXPECT_EQ(sigcrypt_encode(keepalive), fast_keepalive);
    EXPECT_EQ(receive(fast_keepalive), keepalive);
    const bytes fast_options = {0xd6, 0x7a, 0x14, 0x3b, 0x60, 0x54, 0x20, 0x70,
                                0x9a, 0x58, 0x18, 0xa9, 0xaa, 0xa6, 0xa4, 0xb1,
                                0xe0, 0x0a, 0x0c, 0x9f, 0x8a, 0xe7, 0x47, 0x61};
    EXPECT_EQ(sigcrypt_encode(of("OPTIONS sip:a SIP/2.0")), fast_options);
    EXPECT_EQ(receive(fast_options), of("OPTIONS sip:a SIP/2.0"));
    off();

    gi_rc4_crypt = 1;  // gs_rc4_key empty
    const bytes rc4_zero_key = {0xde, 0x18, 0x89, 0x41, 0xa3, 0x37, 0x5d, 0x3a};
    EXPECT_EQ(sigcrypt_encode(bytes(8, 0)), rc4_zero_key);
    EXPECT_EQ(receive(rc4_zero_key), bytes(8, 0));
    off();

    gi_vos_crypt = 1;
    sigcrypt_set_vos_lookup([](const std::string& id) -> std::optional<std::string> {
        if (id == "1001") return std::string("pw");
        return std::nullopt;
    });
    bytes v = sigcrypt_encode(of(kRegister));
    ASSERT_EQ(v.size(), 14 + kRegister.size());
    EXPECT_EQ(bytes(v.begin() + 14, v.begin() + 26),
              (bytes{0xbe, 0xe7, 0xc4, 0x70, 0x57, 0x61, 0x04, 0xc8, 0xd2, 0x6c, 0x7c, 0x46}));
    off();

    gi_avs_crypt = 1;  // SCNo 5, Factor 0x33, "SIP/2.0 200 OK"
    const bytes avs = {0x05, 0x33, 0xb8, 0x97, 0xa1, 0x02, 0x5b, 0x78, 0x3e,
                       0x8b, 0x92, 0xdf, 0x6b, 0x4e, 0xe5, 0xd6, 0x6b, 0x71};
    bytes buf = avs;
    buf.push_back(0x55);
    ASSERT_EQ(sigcrypt_decode(buf.data(), avs.size()), 14);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 14), "SIP/2.0 200 OK");
    EXPECT_EQ(bytes(buf.begin() + 14, buf.begin() + 18), bytes(4, 0));
    off();

    gi_ecm_crypt = 1;  // byte i: halves swapped, XOR key digit i mod 32
    const std::string digits = "eafc81fbdb56b852ffb683114ee02e0d";
    bytes zeros(33, 0);
    ecm_encrypt(zeros.data(), zeros.size());
    EXPECT_EQ(std::string(zeros.begin(), zeros.end()), digits + digits[0]);
    bytes e = sigcrypt_encode(bytes{0x12, 0x34});
    EXPECT_EQ(e, (bytes{static_cast<uint8_t>(0x21 ^ 'e'), static_cast<uint8_t>(0x43 ^ 'a')}));
}

TEST_F(Sigcrypt, Et263DefaultMovesTheFirstTwentyUnits) {
    gi_et263_crypt = 1;  // type 1 (16-bit units reversed), limit 40
    bytes in(41);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);
    bytes out = sigcrypt_encode(in);
    for (size_t u = 0; u < 20; ++u) {
        EXPECT_EQ(out[2 * u], in[2 * (19 - u)]) << u;
        EXPECT_EQ(out[2 * u + 1], in[2 * (19 - u) + 1]) << u;
    }
    EXPECT_EQ(out[40], 40);
    EXPECT_EQ(receive(out), in);
    EXPECT_EQ(sigcrypt_encode(bytes{1, 2, 3}), (bytes{1, 2, 3}));
}

// Any received bytes, of any length up to the largest datagram, through each scheme's
// unscrambler: the result stays within them (the sanitizer build checks the reads and writes).
// Frames whose headers hold are among them, so the unscramblers get past their checks.
TEST_F(Sigcrypt, EveryUnscramblerTakesAnyBytes) {
    sigcrypt_set_vos_lookup([](const std::string&) { return std::optional<std::string>("pw"); });
    int* flags[] = {&gi_fast_crypt, &gi_rc4_crypt, &gi_et263_crypt, &gi_vos_crypt,
                    &gi_avs_crypt,  &gi_n2c_crypt, &gi_ecm_crypt,   &gi_xor_crypt};
    std::mt19937 gen(7);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
    for (size_t n : {63, 64, 65, 1024, 1500, 65534, 65535}) lengths.push_back(n);
    for (int* f : flags) {
        off();
        *f = 1;
        for (size_t n : lengths)
            for (int form = 0; form < 3; ++form) {
                bytes d(n);
                for (auto& b : d) b = static_cast<uint8_t>(gen());
                if (form == 1 && n >= 10) {  // VOS head with a fitting length field
                    d[0] = 0x4B, d[1] = 0x53, d[6] = static_cast<uint8_t>((n - 8) >> 8),
                    d[7] = static_cast<uint8_t>(n - 8), d[9] = static_cast<uint8_t>(n - 10);
                } else if (form == 2 && n >= 4) {  // N2C head
                    d[0] = 0, d[1] = 1, d[2] = static_cast<uint8_t>((n - 4) >> 8),
                    d[3] = static_cast<uint8_t>(n - 4);
                }
                d.push_back(0);
                int r = sigcrypt_decode(d.data(), n);
                EXPECT_LE(r, static_cast<int>(n)) << n;
                if (f != &gi_fast_crypt) {
                    EXPECT_GE(r, 0) << n;
                }
            }
    }
}

// Lines a peer's datagrams cause are written at a limited rate, and no debug line shows a VOS
// password; the VOS frame's fields are told as they are read.
TEST_F(Sigcrypt, DebugLines) {
    sigcrypt_set_vos_lookup([](const std::string& id) -> std::optional<std::string> {
        if (id == "1001") return std::string("s3cret-pw");
        return std::nullopt;
    });
    debug = 1;
    testing::internal::CaptureStderr();
    gi_vos_crypt = 1;
    bytes frame = sigcrypt_encode(of(kRegister));
    EXPECT_EQ(receive(frame), of(kRegister));
    off();
    gi_avs_crypt = 1;
    EXPECT_EQ(receive(sigcrypt_encode(of(kRegister))), of(kRegister));
    std::string err = testing::internal::GetCapturedStderr();
    for (const char* line : {"ID=1001", "protocol id = 4b53", "reserve = 0", "algorithm = 1",
                             "length = cc", "identifier type = 0", "identifier length = 4",
                             "identifier = 1001", "SCNo=", "raw_len=202 len=202"})
        EXPECT_NE(err.find(line), std::string::npos) << line;
    EXPECT_EQ(err.find("s3cret"), std::string::npos);

    auto count = [](const std::string& text, const std::string& what) {
        size_t c = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++c;
        return c;
    };
    off();
    gi_n2c_crypt = 1;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 100; ++i) receive(of(kRegister));
    err = testing::internal::GetCapturedStderr();
    EXPECT_LE(count(err, "FUNCTION FAILED"), 11u);
    off();
    gi_et263_crypt = 1;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 100; ++i) receive(bytes{1, 2});
    err = testing::internal::GetCapturedStderr();
    EXPECT_LE(count(err, "encrypt length is less than 4"), 11u);
    debug = 0;
}

}  // namespace
