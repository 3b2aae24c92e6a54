// vub's signalling scramblers: the wire forms of each scheme, the round trip of a SIP message
// through each, the datagrams each leaves alone, and which scheme applies when several are on.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "qd/crypt/xtea.h"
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
    bytes tiny = {0x4B, 0x53, 0, 0, 0, 1, 0, 2, 0, 200};
    EXPECT_EQ(receive(tiny), tiny);  // identifier longer than the frame
}

}  // namespace
