// The G.711 and GSM codec objects: converters per sample kind, timestamps, payload types,
// comfort noise, and the silence suppression and marker rules over sequences of frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/g711/g711.h"
#include "qd/codec/conv/codec.h"
#include "qd/codec/rtp.h"

namespace {

std::vector<uint8_t> header(uint8_t pt = 0x7F, uint8_t csrc = 0) {
    std::vector<uint8_t> h(12 + 4 * csrc, 0);
    h[0] = static_cast<uint8_t>(0x80 | csrc);
    h[1] = pt;
    return h;
}

std::vector<uint8_t> packet(uint8_t pt, uint32_t ts, std::vector<uint8_t> payload) {
    std::vector<uint8_t> p(12 + payload.size(), 0);
    p[0] = 0x80;
    p[1] = pt;
    p[3] = 1;
    rtp::set_timestamp(p.data(), ts);
    p[11] = 1;
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    return p;
}

uint32_t ts_of(const std::vector<uint8_t>& p) {
    return (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
}

class EnvGuard {
  public:
    explicit EnvGuard(const char* name) : name_(name) {
        const char* v = std::getenv(name);
        if (v) old_ = v;
        had_ = v != nullptr;
    }
    ~EnvGuard() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

TEST(CodecObjects, FormatsNamesAndKinds) {
    struct {
        codec_ptr c;
        const char* name;
        uint8_t pt;
        uint32_t bit_rate;
        uint16_t frame_bytes, spf, fpp, ms;
        std::vector<int> kinds;
        std::vector<std::string> conv;
    } cases[] = {
        {create_g711alaw_codec(),
         "alaw",
         8,
         65536,
         8,
         8,
         20,
         1,
         {1, 2, 3},
         {"alaw2alaw", "alaw2ulaw", "alaw2linear"}},
        {create_g711ulaw_codec(),
         "ulaw",
         0,
         65536,
         8,
         8,
         20,
         1,
         {2, 1, 3},
         {"ulaw2alaw", "ulaw2ulaw", "ulaw2linear"}},
        {create_gsm_codec(),
         "gsm",
         3,
         13200,
         33,
         160,
         1,
         20,
         {3, 1, 2},
         {"alaw2gsm", "ulaw2gsm", "linear2gsm"}},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(c.c);
        EXPECT_EQ(c.c->init(), 0);
        EXPECT_EQ(c.c->name(), c.name);
        const media_fmt& f = c.c->format();
        EXPECT_EQ(f.name, c.name);
        EXPECT_EQ(f.payload_type, c.pt);
        EXPECT_EQ(f.bit_rate, c.bit_rate);
        EXPECT_EQ(f.clock_rate, 8000u);
        EXPECT_EQ(f.frame_bytes, c.frame_bytes);
        EXPECT_EQ(f.samples_per_frame, c.spf);
        EXPECT_EQ(f.frames_per_packet, c.fpp);
        EXPECT_EQ(f.frame_ms, c.ms);
        EXPECT_EQ(c.c->kinds(), c.kinds);
        media_fmt req = f;
        for (int kind = 1; kind <= 3; ++kind) {
            auto e = c.c->create_encoder(req, kind);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->name(), c.conv[kind - 1]);
        }
        EXPECT_FALSE(c.c->create_encoder(req, 0));
        EXPECT_FALSE(c.c->create_encoder(req, 4));
        EXPECT_FALSE(c.c->create_decoder(req, 4));
    }
    media_fmt req;
    auto gsm = create_gsm_codec();
    EXPECT_EQ(gsm->create_decoder(req, 1)->name(), "gsm2alaw");
    EXPECT_EQ(gsm->create_decoder(req, 2)->name(), "gsm2ulaw");
    EXPECT_EQ(gsm->create_decoder(req, 3)->name(), "gsm2linear");
}

// One frame of a sequence: 'S' silent, 'V' voice; the outcome: '-' suppressed, 's' sent,
// 'M' sent with the marker bit.
struct sequence_case {
    const char* name;
    std::string frames;
    std::string expect;
};

std::string run_sequence(codec& c, int kind, media_fmt& req, const std::string& frames,
                         size_t capture_bytes, uint8_t silent_byte, uint8_t voice_byte) {
    auto enc = c.create_encoder(req, kind);
    codec_channel ch;
    ch.capture_size = capture_bytes;
    ch.capture_buf.resize(capture_bytes);
    std::string out;
    for (char f : frames) {
        std::fill(ch.capture_buf.begin(), ch.capture_buf.end(),
                  f == 'V' ? voice_byte : silent_byte);
        std::vector<uint8_t> buf = header();
        buf.resize(1500);
        int n = enc->convert(ch, buf);
        out += n == 0 ? '-' : (buf[1] & 0x80) ? 'M' : 's';
    }
    return out;
}

std::string rep(char c, int n) {
    return std::string(n, c);
}

TEST(G711Suppression, FrameSequences) {
    EnvGuard g("SILENCETHRESHOLD");
    unsetenv("SILENCETHRESHOLD");
    const sequence_case cases[] = {
        {"seven sent then suppressed", rep('S', 10), "sssssss---"},
        {"marker after 91 suppressed", rep('S', 100), "sssssss" + rep('-', 91) + "Ms"},
        {"then eight sent before suppression", rep('S', 99) + rep('S', 9),
         "sssssss" + rep('-', 91) + "M" + "ssssssss-"},
        {"silence adds up across voice", "SSSVSSSSS", "ssssssss-"},
        {"voice with counter above 8 carries marker", "SSSSSSSSV", "sssssss-M"},
        {"voice keeps a small counter", "VVSV", "ssss"},
    };
    for (const auto& c : cases) {
        for (auto make : {create_g711alaw_codec, create_g711ulaw_codec}) {
            auto codec = make();
            media_fmt req = codec->format();
            // u-law device: silence 0xFF (decodes to 0), voice 0x80 (loud)
            EXPECT_EQ(run_sequence(*codec, KIND_ULAW, req, c.frames, 160, 0xFF, 0x80), c.expect)
                << c.name << " " << codec->name();
        }
    }
}

TEST(G711Suppression, ThresholdFromEnvironment) {
    EnvGuard g("SILENCETHRESHOLD");
    // A linear device whose frames carry a level of 200: voice against 120, silence against 300.
    struct {
        const char* env;  // null: unset
        bool flag;
        std::string expect;
    } const cases[] = {
        {nullptr, true, "sssssssss"}, {"12a", true, "sssssssss"},  {"", true, "sssssssss"},
        {"300", true, "sssssss--"},   {"300", false, "sssssssss"},  // flag clear: threshold 0
    };
    for (const auto& c : cases) {
        if (c.env)
            setenv("SILENCETHRESHOLD", c.env, 1);
        else
            unsetenv("SILENCETHRESHOLD");
        auto codec = create_g711alaw_codec();
        media_fmt req = codec->format();
        req.reserved = c.flag ? kFmtSilenceSuppression : 0;
        auto enc = codec->create_encoder(req, KIND_LINEAR);
        codec_channel ch;
        ch.capture_size = 320;
        ch.capture_buf.resize(320);
        for (size_t i = 0; i < 320; i += 2) g711::store_le16(&ch.capture_buf[i], 200);
        std::string out;
        for (int i = 0; i < 9; ++i) {
            std::vector<uint8_t> buf = header();
            buf.resize(400);
            out += enc->convert(ch, buf) == 0 ? '-' : 's';
        }
        EXPECT_EQ(out, c.expect) << (c.env ? c.env : "(unset)") << " " << c.flag;
    }
}

TEST(G711Encoder, PacketLayoutPerKind) {
    EnvGuard g("SILENCETHRESHOLD");
    unsetenv("SILENCETHRESHOLD");
    struct {
        codec_ptr (*make)();
        int kind;
        std::vector<uint8_t> capture;
        uint8_t pt;
        std::vector<uint8_t> payload;
        uint32_t advance;
    } const cases[] = {
        {create_g711alaw_codec, KIND_ALAW, {0x12, 0xD5}, 8, {0x12, 0xD5}, 2},
        {create_g711alaw_codec, KIND_ULAW, {0xFF, 0x80}, 8, {0xD5, 0xAA}, 2},
        {create_g711ulaw_codec, KIND_ALAW, {0xD5, 0x2A}, 0, {0xFE, 0x00}, 2},
        {create_g711alaw_codec, KIND_LINEAR, {0xE8, 0x03, 0x00, 0x00}, 8, {0xFA, 0xD5}, 2},
        {create_g711ulaw_codec, KIND_LINEAR, {0xE8, 0x03, 0xFF, 0xFF}, 0, {0xCE, 0x7E}, 2},
    };
    for (const auto& c : cases) {
        auto codec = c.make();
        media_fmt req = codec->format();
        auto enc = codec->create_encoder(req, c.kind);
        codec_channel ch;
        ch.capture_buf = c.capture;
        ch.capture_size = c.capture.size();
        ch.capture_ts = 0xFFFFFFFF;                         // wraps
        std::vector<uint8_t> buf = header(0x80 | 0x22, 1);  // marker kept, one CSRC
        buf.resize(100);
        int n = enc->convert(ch, buf);
        ASSERT_EQ(n, 16 + static_cast<int>(c.payload.size()));
        EXPECT_EQ(buf[1], 0x80 | c.pt);
        EXPECT_EQ(ts_of(buf), 0xFFFFFFFFu);
        EXPECT_EQ(ch.capture_ts, c.advance - 1);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 16, buf.begin() + n), c.payload);
    }
}

TEST(G711Encoder, LinearCaptureOf320BytesGives160ByteAlawPayload) {
    auto codec = create_g711alaw_codec();
    media_fmt req = codec->format();
    auto enc = codec->create_encoder(req, KIND_LINEAR);
    codec_channel ch;
    ch.capture_size = 320;
    ch.capture_buf.assign(320, 0x40);
    ch.capture_ts = 1000;
    std::vector<uint8_t> buf = header();
    buf.resize(1024);
    EXPECT_EQ(enc->convert(ch, buf), 172);
    EXPECT_EQ(ch.capture_ts, 1160u);
}

TEST(G711Encoder, PayloadStopsAtTheRoomAndHeaderMustFit) {
    auto codec = create_g711ulaw_codec();
    media_fmt req = codec->format();
    auto enc = codec->create_encoder(req, KIND_ULAW);
    codec_channel ch;
    ch.capture_size = 160;
    ch.capture_buf.assign(160, 0x80);
    std::vector<uint8_t> buf = header();
    buf.resize(12 + 50);
    EXPECT_EQ(enc->convert(ch, buf), 62);
    std::vector<uint8_t> small = header(0, 15);  // 72-byte header in a 40-byte buffer
    small.resize(40);
    EXPECT_EQ(enc->convert(ch, small), -1);
}

TEST(G711Decoder, PacketsPerKind) {
    struct {
        codec_ptr (*make)();
        int kind;
        std::vector<uint8_t> pkt;
        int result;
        std::vector<uint8_t> played;
        uint32_t ts_after;
    } const cases[] = {
        {create_g711alaw_codec, KIND_ALAW, packet(8, 100, {1, 2, 3}), 3, {1, 2, 3}, 103},
        {create_g711alaw_codec, KIND_ULAW, packet(8, 100, {0xD5, 0xAA}), 2, {0xFE, 0x80}, 102},
        {create_g711ulaw_codec,
         KIND_LINEAR,
         packet(0, 7, {0x80, 0xFF}),
         4,
         {0x7C, 0x7D, 0x00, 0x00},
         9},
        {create_g711alaw_codec, KIND_LINEAR, packet(8 | 0x80, 7, {0xD5}), 2, {0x08, 0x00}, 8},
        // A-law decoder given a u-law packet: nothing played, timestamp taken over.
        {create_g711alaw_codec, KIND_ALAW, packet(0, 555, {1, 2, 3}), 0, {}, 555},
        // shorter than its header: dropped, timestamp kept
        {create_g711alaw_codec, KIND_ALAW, {0x80, 8, 0, 1, 0, 0}, 0, {}, 42},
        {create_g711alaw_codec, KIND_ALAW, {0x81, 8, 0, 1, 0, 0, 0, 9, 0, 0, 0, 1, 5}, 0, {}, 42},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto codec = c.make();
        media_fmt req = codec->format();
        auto dec = codec->create_decoder(req, c.kind);
        codec_channel ch;
        ch.playback_ts = 42;
        ASSERT_EQ(dec->convert(ch, c.pkt), c.result) << i;
        EXPECT_EQ(std::vector<uint8_t>(ch.playback_buf.begin(), ch.playback_buf.begin() + c.result),
                  c.played)
            << i;
        EXPECT_EQ(ch.playback_ts, c.ts_after) << i;
    }
}

TEST(G711Decoder, PlaybackBufferGrowsButKeepsItsLength) {
    auto codec = create_g711alaw_codec();
    media_fmt req = codec->format();
    auto dec = codec->create_decoder(req, KIND_LINEAR);
    codec_channel ch;
    EXPECT_EQ(dec->convert(ch, packet(8, 0, std::vector<uint8_t>(160, 0xD5))), 320);
    EXPECT_EQ(ch.playback_len, 320u);
    // A shorter packet writes its own samples; the recorded length stays.
    EXPECT_EQ(dec->convert(ch, packet(8, 0, std::vector<uint8_t>(80, 0xD5))), 160);
    EXPECT_EQ(ch.playback_len, 320u);
    // A padded packet: the padding bytes are not played.
    std::vector<uint8_t> p = packet(8, 0, {0xD5, 0xD5, 0, 3});
    p[0] |= 0x20;
    EXPECT_EQ(dec->convert(ch, p), 2);
}

TEST(G711Decoder, ComfortNoise) {
    struct {
        codec_ptr (*make)();
        int kind;
        size_t len;
        uint8_t fill;
        uint32_t advance;
    } const cases[] = {
        {create_g711alaw_codec, KIND_LINEAR, 320, 0x00, 160},
        {create_g711alaw_codec, KIND_ALAW, 160, 0x55, 160},
        {create_g711ulaw_codec, KIND_ULAW, 160, 0x7F, 160},
        {create_g711ulaw_codec, KIND_ALAW, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto codec = c.make();
        media_fmt req = codec->format();
        auto dec = codec->create_decoder(req, c.kind);
        codec_channel ch;
        ch.playback_buf.assign(c.len, 0x33);
        ch.playback_len = c.len;
        ch.playback_ts = 10;
        EXPECT_EQ(dec->convert(ch, {}), static_cast<int>(c.len));
        EXPECT_EQ(std::count(ch.playback_buf.begin(), ch.playback_buf.end(), c.fill),
                  static_cast<long>(c.len));
        EXPECT_EQ(ch.playback_ts, 10 + c.advance);
    }
}

// GSM: blocks of 160 samples; every block after the eighth silent one suppresses the packet.
TEST(GsmSuppression, FrameSequences) {
    EnvGuard g("SILENCETHRESHOLD");
    unsetenv("SILENCETHRESHOLD");
    const sequence_case cases[] = {
        {"nine silent: ninth suppressed", rep('S', 9), "Msssssss-"},
        {"voice after suppression carries marker", rep('S', 10) + "VV", "Msssssss--Ms"},
        {"voice resets the count", "SSSSSVSSSSSSSS", "Msssssssssssss"},
        {"first packet voice carries marker", "VS", "Ms"},
    };
    for (const auto& c : cases) {
        auto codec = create_gsm_codec();
        media_fmt req = codec->format();
        // linear device; voice level 1000, silence level 100 (below the default 120)
        auto enc = codec->create_encoder(req, KIND_LINEAR);
        EXPECT_TRUE(req.reserved & kFmtSilenceSuppression);
        codec_channel ch;
        ch.capture_size = 320;
        ch.capture_buf.resize(320);
        std::string out;
        for (char f : c.frames) {
            for (size_t i = 0; i < 320; i += 2)
                g711::store_le16(&ch.capture_buf[i], f == 'V' ? 1000 : -100);
            std::vector<uint8_t> buf = header();
            buf.resize(45);
            int n = enc->convert(ch, buf);
            out += n == 0 ? '-' : (buf[1] & 0x80) ? 'M' : 's';
            if (n) {
                EXPECT_EQ(n, 45);
            }
        }
        EXPECT_EQ(out, c.expect) << c.name;
    }
}

TEST(GsmEncoder, BlocksTimestampsAndRoom) {
    auto codec = create_gsm_codec();
    media_fmt req = codec->format();
    // A-law device, two frames per packet: 320 capture bytes, 66 payload bytes.
    auto enc = codec->create_encoder(req, KIND_ALAW);
    codec_channel ch;
    ch.capture_size = 320;
    ch.capture_buf.assign(320, 0xAA);
    ch.capture_ts = 5;
    std::vector<uint8_t> buf = header();
    buf.resize(12 + 66);
    EXPECT_EQ(enc->convert(ch, buf), 78);
    EXPECT_EQ(buf[1] & 0x7F, 3);
    EXPECT_EQ(ts_of(buf), 5u);
    EXPECT_EQ(ch.capture_ts, 325u);
    EXPECT_EQ(buf[12] >> 4, 0xD);  // GSM frame signature
    EXPECT_EQ(buf[45] >> 4, 0xD);
    // One byte short of two frames: refused, nothing written behind the buffer.
    std::vector<uint8_t> small = header();
    small.resize(12 + 65);
    EXPECT_EQ(enc->convert(ch, small), -1);
}

TEST(GsmDecoder, FramesComfortNoiseAndBadFrames) {
    auto codec = create_gsm_codec();
    media_fmt req = codec->format();
    {
        // 70-byte payload: two frames, the last four bytes ignored; any payload type.
        auto enc = codec->create_encoder(req, KIND_LINEAR);
        codec_channel ech;
        ech.capture_size = 640;
        ech.capture_buf.assign(640, 0x10);
        std::vector<uint8_t> buf = header();
        buf.resize(12 + 66);
        ASSERT_EQ(enc->convert(ech, buf), 78);
        buf.insert(buf.end(), {1, 2, 3, 4});
        buf[1] = 96;
        rtp::set_timestamp(buf.data(), 1000);
        auto dec = codec->create_decoder(req, KIND_LINEAR);
        codec_channel ch;
        EXPECT_EQ(dec->convert(ch, buf), 640);
        EXPECT_EQ(ch.playback_len, 640u);
        EXPECT_EQ(ch.playback_ts, 1320u);
        // Less than one frame: nothing.
        EXPECT_EQ(dec->convert(ch, packet(3, 0, std::vector<uint8_t>(32, 0xD0))), 0);
    }
    struct {
        int kind;
        size_t len;
        uint8_t fill;
        int result;
        uint32_t advance;
    } const cng[] = {
        {KIND_ALAW, 160, 0xD5, 160, 160},
        {KIND_ULAW, 330, 0xFF, 320, 320},  // whole blocks only
        {KIND_LINEAR, 320, 0x00, 320, 160},
    };
    for (const auto& c : cng) {
        auto dec = codec->create_decoder(req, c.kind);
        codec_channel ch;
        ch.playback_buf.assign(c.len, 0x33);
        ch.playback_len = c.len;
        EXPECT_EQ(dec->convert(ch, {}), c.result);
        EXPECT_EQ(std::count(ch.playback_buf.begin(), ch.playback_buf.begin() + c.result, c.fill),
                  c.result);
        EXPECT_EQ(ch.playback_ts, c.advance);
    }
    // A frame without the GSM signature plays as silence, never as stale memory.
    auto dec = codec->create_decoder(req, KIND_LINEAR);
    codec_channel ch;
    ch.playback_buf.assign(320, 0x77);
    ch.playback_len = 320;
    EXPECT_EQ(dec->convert(ch, packet(3, 0, std::vector<uint8_t>(33, 0x00))), 320);
    EXPECT_EQ(std::count(ch.playback_buf.begin(), ch.playback_buf.end(), 0), 320);
}

}  // namespace
