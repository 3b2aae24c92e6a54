// G.711 sample conversions against sox's conversions and the Recommendation's quantiser.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/g711/g711.h"
#include "qd/codec/rtp.h"
#include "tests/qdaudio/tools.h"

namespace {

using qdtest::run;

struct law_case {
    const char* sox_encoding;
    uint8_t (*encode)(int16_t);
    int16_t (*decode)(uint8_t);
    int kept_bits;  // top bits of a 16-bit sample the law keeps
};

const law_case kLaws[] = {
    {"a-law", g711::linear2alaw, g711::alaw2linear, 13},
    {"u-law", g711::linear2ulaw, g711::ulaw2linear, 14},
};

class G711Law : public testing::TestWithParam<law_case> {};

TEST_P(G711Law, EveryCodeDecodesAsSoxDoes) {
    if (!qdtest::have_tool("sox")) GTEST_SKIP() << "sox not installed";
    const law_case& c = GetParam();
    qdtest::scratch tmp;
    std::vector<uint8_t> codes(256);
    for (int i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(i);
    qdtest::write_file(tmp.path("codes"), codes);
    ASSERT_EQ(run(std::string("sox -t raw -r 8000 -c 1 -e ") + c.sox_encoding + " -b 8 " +
                  tmp.path("codes") + " -t raw -e signed -b 16 -L " + tmp.path("pcm")),
              0);
    auto ref = qdtest::le16_samples(qdtest::read_file(tmp.path("pcm")));
    ASSERT_EQ(ref.size(), 256u);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(c.decode(static_cast<uint8_t>(i)), ref[i]) << i;
}

TEST_P(G711Law, EveryLinearInputEncodesByTheSegmentRule) {
    if (!qdtest::have_tool("sox")) GTEST_SKIP() << "sox not installed";
    const law_case& c = GetParam();
    // The law uses only the kept top bits: every sample encodes like its truncation.
    const int drop = 16 - c.kept_bits;
    for (int x = -32768; x < 32768; ++x) {
        int16_t s = static_cast<int16_t>(x);
        int16_t t = static_cast<int16_t>(x & ~((1 << drop) - 1));
        ASSERT_EQ(c.encode(s), c.encode(t)) << x;
    }
    // On the truncated samples sox's encoder (no dither) applies the same segment rule.
    qdtest::scratch tmp;
    std::vector<int16_t> in;
    for (int x = -32768; x < 32768; x += 1 << drop) in.push_back(static_cast<int16_t>(x));
    qdtest::write_file(tmp.path("pcm"), qdtest::le16_bytes(in));
    ASSERT_EQ(run("sox -D -t raw -r 8000 -c 1 -e signed -b 16 -L " + tmp.path("pcm") +
                  " -t raw -e " + c.sox_encoding + " -b 8 " + tmp.path("codes") + " 2>/dev/null"),
              0);
    auto ref = qdtest::read_file(tmp.path("codes"));
    ASSERT_EQ(ref.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(c.encode(in[i]), ref[i]) << in[i];
}

TEST_P(G711Law, DecodedCodesEncodeBackToThemselves) {
    const law_case& c = GetParam();
    for (int i = 0; i < 256; ++i) {
        uint8_t code = static_cast<uint8_t>(i);
        int16_t v = c.decode(code);
        uint8_t back = c.encode(v);
        // Positive and negative zero of u-law (0xFF, 0x7F) both decode to 0.
        if (back != code) {
            EXPECT_EQ(c.decode(back), v) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Laws, G711Law, testing::ValuesIn(kLaws), [](const auto& info) {
    return info.param.sox_encoding[0] == 'a' ? std::string("alaw") : std::string("ulaw");
});

TEST(G711, KnownCodes) {
    struct {
        int16_t in;
        uint8_t alaw, ulaw;
    } const cases[] = {
        {0, 0xD5, 0xFF},      {-1, 0x55, 0x7E}, {32767, 0xAA, 0x80},
        {-32768, 0x2A, 0x00}, {8, 0xD5, 0xFE},  {1000, 0xFA, 0xCE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(g711::linear2alaw(c.in), c.alaw) << c.in;
        EXPECT_EQ(g711::linear2ulaw(c.in), c.ulaw) << c.in;
    }
    EXPECT_EQ(g711::alaw2linear(0xD5), 8);
    EXPECT_EQ(g711::alaw2linear(0x55), -8);
    EXPECT_EQ(g711::ulaw2linear(0xFF), 0);
    EXPECT_EQ(g711::ulaw2linear(0x7F), 0);
    EXPECT_EQ(g711::ulaw2linear(0x00), -32124);
    EXPECT_EQ(g711::alaw2linear(0xAA), 32256);
}

// Quantisation step of the code's segment, in 16-bit units.
int alaw_step(uint8_t a) {
    int seg = ((a ^ 0x55) & 0x70) >> 4;
    return seg == 0 ? 16 : 16 << (seg - 1);
}
int ulaw_step(uint8_t u) {
    int seg = ((~u) & 0x70) >> 4;
    return 8 << seg;
}

TEST(G711, LawToLawKeepsSignOrderAndLevel) {
    struct {
        uint8_t (*conv)(uint8_t);
        int16_t (*from)(uint8_t);
        int16_t (*to)(uint8_t);
        int (*from_step)(uint8_t);
        int (*to_step)(uint8_t);
    } const dirs[] = {
        {g711::alaw2ulaw, g711::alaw2linear, g711::ulaw2linear, alaw_step, ulaw_step},
        {g711::ulaw2alaw, g711::ulaw2linear, g711::alaw2linear, ulaw_step, alaw_step},
    };
    for (const auto& d : dirs) {
        // Codes in rising order of decoded value.
        std::vector<uint8_t> codes(256);
        for (int i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(i);
        std::stable_sort(codes.begin(), codes.end(),
                         [&](uint8_t a, uint8_t b) { return d.from(a) < d.from(b); });
        int prev = -40000;
        for (uint8_t c : codes) {
            int in = d.from(c);
            uint8_t out = d.conv(c);
            int v = d.to(out);
            // The level moves by less than one step of either law at that level.
            EXPECT_LE(std::abs(v - in), std::max(d.from_step(c), d.to_step(out))) << int(c);
            EXPECT_GE(v, prev) << int(c);  // monotonic
            if (in > 0) {
                EXPECT_GE(v, 0);
            }
            if (in < 0) {
                EXPECT_LE(v, 0);
            }
            prev = v;
        }
    }
}

TEST(G711, LawToLawKnownEntries) {
    // Silence, the loudest codes and the smallest magnitudes of each law.
    EXPECT_EQ(g711::alaw2ulaw(0xD5), 0xFE);
    EXPECT_EQ(g711::alaw2ulaw(0x55), 0x7E);
    EXPECT_EQ(g711::alaw2ulaw(0xAA), 0x80);
    EXPECT_EQ(g711::alaw2ulaw(0x2A), 0x00);
    EXPECT_EQ(g711::ulaw2alaw(0xFF), 0xD5);
    EXPECT_EQ(g711::ulaw2alaw(0x7F), 0x55);
    EXPECT_EQ(g711::ulaw2alaw(0x80), 0xAA);
    EXPECT_EQ(g711::ulaw2alaw(0x00), 0x2A);
}

TEST(G711, ComfortNoiseAndVoiceTest) {
    std::vector<uint8_t> buf(320, 0x11);
    EXPECT_EQ(g711::cng_linear(buf), 160);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 320);
    EXPECT_EQ(g711::cng_alaw(buf), 320);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0x55), 320);
    EXPECT_EQ(g711::cng_ulaw(buf), 320);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0x7F), 320);

    struct {
        std::vector<uint8_t> bytes;
        int (*vad)(std::span<const uint8_t>, int);
        int threshold;
        int voice;
    } const cases[] = {
        {{0xFF, 0x7F, 0xFF}, g711::vad_ulaw, 0, 0},  // u-law zeros are not above 0
        {{0xFF, 0xFE}, g711::vad_ulaw, 0, 1},        // 0xFE decodes to 8
        {{0xD5, 0x55}, g711::vad_alaw, 7, 1},        // A-law silence is +-8
        {{0xD5, 0x55}, g711::vad_alaw, 8, 0},
        {{0x78, 0x00}, g711::vad_linear, 120, 0},  // 120 is not above 120
        {{0x79, 0x00}, g711::vad_linear, 120, 1},
        {{0x87, 0xFF}, g711::vad_linear, 120, 1},  // -121
        {{0x00}, g711::vad_linear, 0, 0},          // a lone byte is no sample
    };
    for (const auto& c : cases) EXPECT_EQ(c.vad(c.bytes, c.threshold), c.voice);
}

TEST(Rtp, PayloadBoundsOfHostilePackets) {
    auto pkt = [](std::vector<uint8_t> head, size_t payload) {
        head.resize(head.size() + payload, 0xAB);
        return head;
    };
    std::vector<uint8_t> h12 = {0x80, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    struct {
        std::vector<uint8_t> packet;
        bool ok;
        size_t offset, length;
    } cases[] = {
        {pkt(h12, 160), true, 12, 160},
        {pkt(h12, 0), true, 12, 0},
        {{0x80, 8, 0}, false, 0, 0},
        {pkt({0x82, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, 7), false, 0, 0},  // 2 CSRC need 8
        {pkt({0x82, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, 8), true, 20, 0},
        // extension of one word
        {pkt({0x90, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 1, 1, 2, 3, 4}, 10), true, 20,
         10},
        // extension claiming more words than present
        {pkt({0x90, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0xFF, 0xFF}, 10), false, 0, 0},
        {pkt({0x90, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE}, 0), false, 0, 0},
        // padding of 4 (last byte 4)
        {[] {
             std::vector<uint8_t> p = {0xA0, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 9, 9, 0, 0, 0, 4};
             return p;
         }(),
         true, 12, 2},
        {{0xA0, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 9, 200}, false, 0, 0},  // padding > payload
        {{0xA0, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, false, 0, 0},          // padding, no byte
        {{0xA0, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 9, 0}, false, 0, 0},    // padding count 0
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto r = rtp::payload_of(cases[i].packet);
        ASSERT_EQ(r.has_value(), cases[i].ok) << i;
        if (r) {
            EXPECT_EQ(r->offset, cases[i].offset) << i;
            EXPECT_EQ(r->length, cases[i].length) << i;
        }
    }
}

}  // namespace
