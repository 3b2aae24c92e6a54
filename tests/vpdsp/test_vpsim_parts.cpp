// The simulator's parts on their own: frame records, the command parser, the wire
// records, sound files and the request decoder's refusals.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <variant>

#include "platform/g711/g711.h"
#include "platform/vpdsp/vpdsp_wire.h"
#include "platform/vpsim/audio_file.h"
#include "platform/vpsim/command.h"
#include "platform/vpsim/dsp_state.h"
#include "platform/vpsim/frame.h"
#include "platform/vpsim/sim.h"

namespace {

using namespace vpsim;

TEST(VpsimFrameRecord, PayloadPairsAreExchangedAndOddBytesPadded) {
    struct Case {
        std::vector<uint8_t> payload;
        uint8_t words;
        std::vector<uint8_t> wire;  // bytes 6.. of the record
    } cases[] = {
        {{1, 2, 3, 4}, 2, {2, 1, 4, 3}},
        {{1, 2, 3}, 2, {2, 1, 0, 3}},
        {{0xAB}, 1, {0, 0xAB}},
        {{}, 0, {}},
    };
    for (const auto& c : cases) {
        uint8_t rec[128];
        ASSERT_TRUE(pack_frame(rec, 16, 7, 0x1234, c.payload));
        EXPECT_EQ(rec[0], 16);
        EXPECT_EQ(rec[1], 0);
        EXPECT_EQ(rec[2], c.words);
        EXPECT_EQ(rec[3], 7);
        EXPECT_EQ(rec[4], 0x34);
        EXPECT_EQ(rec[5], 0x12);
        EXPECT_EQ(std::vector<uint8_t>(rec + 6, rec + 6 + c.wire.size()), c.wire);
        for (size_t i = 6 + c.wire.size(); i < 128; ++i) ASSERT_EQ(rec[i], 0);
        Frame f;
        ASSERT_TRUE(unpack_frame(rec, f));
        std::vector<uint8_t> back(f.payload.begin(), f.payload.begin() + long(c.payload.size()));
        EXPECT_EQ(back, c.payload);
    }
    uint8_t rec[128];
    std::vector<uint8_t> big(123, 1);
    EXPECT_FALSE(pack_frame(rec, 0, 0, 0, big));
}

TEST(VpsimFrameRecord, LengthFieldsAreCheckedAgainstTheBytes) {
    struct Case {
        size_t length;
        uint8_t words;
        bool ok;
    } cases[] = {
        {5, 0, false},  {6, 0, true},    {128, 61, true}, {128, 62, false},
        {46, 20, true}, {46, 21, false}, {129, 0, false}, {86, 40, true},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> rec(c.length, 0);
        if (c.length > 2) rec[2] = c.words;
        Frame f;
        EXPECT_EQ(unpack_frame(rec, f), c.ok) << c.length << " " << int(c.words);
        if (c.ok) {
            EXPECT_EQ(f.payload.size(), size_t(c.words) * 2);
        }
    }
}

TEST(VpsimCommandParser, AcceptsTheCommandSet) {
    struct Case {
        const char* text;
        Verb verb;
        int line;
    } cases[] = {
        {"lines", Verb::Lines, -1},
        {"hook 1 off", Verb::Hook, 1},
        {"hook 0 on\r", Verb::Hook, 0},
        {"key 0 #", Verb::Key, 0},
        {"play 1 tone:350,440", Verb::Play, 1},
        {"play 0 /tmp/a.wav", Verb::Play, 0},
        {"play 0 silence", Verb::Play, 0},
        {"record 1 stop", Verb::Record, 1},
        {"wire 0 1", Verb::Wire, 0},
        {"unwire 1", Verb::Unwire, 1},
        {"caps 0 0x1", Verb::Caps, 0},
        {"type 1 101BQC", Verb::Type, 1},
        {"pin 0 0x13 1", Verb::Pin, 0},
        {"gpio 5 0", Verb::Gpio, -1},
        {"  state\t1 ", Verb::State, 1},
        {"log", Verb::Log, -1},
    };
    for (const auto& c : cases) {
        auto r = parse_command(c.text, 2);
        ASSERT_TRUE(std::holds_alternative<Command>(r))
            << c.text << ": " << std::get<std::string>(r);
        EXPECT_EQ(std::get<Command>(r).verb, c.verb) << c.text;
        EXPECT_EQ(std::get<Command>(r).line, c.line) << c.text;
    }
    auto tone = std::get<Command>(parse_command("play 1 tone:350,440", 2));
    EXPECT_TRUE(tone.tone);
    EXPECT_EQ(tone.freq1, 350);
    EXPECT_EQ(tone.freq2, 440);
    EXPECT_TRUE(std::get<Command>(parse_command("hook 1 off", 2)).off);
    EXPECT_FALSE(std::get<Command>(parse_command("hook 1 on", 2)).off);
}

TEST(VpsimCommandParser, RefusesBadCommands) {
    const char* bad[] = {
        "",
        "   ",
        "hook",
        "hook 2 off",
        "hook 0 up",
        "hook -1 off",
        "hook 0x off",
        "key 0 E",
        "key 0 12",
        "play 0 tone:",
        "play 0 tone:0",
        "play 0 tone:4000",
        "play 0 tone:440,",
        "play 0 tone:1,2,3",
        "wire 0 0",
        "wire 0 5",
        "caps 0 0x100000000",
        "type 0 0123456789012345678901234567890123",
        "pin 0 1 2",
        "pin 0 0x10000 1",
        "gpio x 1",
        "gpio 1 256",
        "state",
        "lines 1",
        "bogus 1",
        "log now",
        "hook 0 off extra",
        "state 99999999999",
        "a b c d e f g h i j",
    };
    for (const char* t : bad) {
        auto r = parse_command(t, 2);
        EXPECT_TRUE(std::holds_alternative<std::string>(r)) << "'" << t << "'";
    }
    std::string nul = std::string("hook 0 off") + '\0';
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_command(nul, 2)));
}

TEST(VpdspWireRecords, MalformedMessagesAreRefused) {
    using namespace vpdsp_wire;
    auto hello = encode_hello({KIND_RECORDS, 2, 0});
    EXPECT_TRUE(decode_hello(hello));
    auto rq = encode_hello({KIND_REQUESTS, 0, 77});
    ASSERT_TRUE(decode_hello(rq));
    EXPECT_EQ(decode_hello(rq)->id, 77u);
    std::vector<std::vector<uint8_t>> bad_hellos = {
        {},
        {'V', 'P', 'D', 'S'},
        {'V', 'P', 'D', 'X', 1, 0, 0, 0},
        {'V', 'P', 'D', 'S', 3, 0, 0, 0},
        {'V', 'P', 'D', 'S', 1, 3, 0, 0},
        {'V', 'P', 'D', 'S', 2, 0, 0, 0},
    };
    for (auto& m : bad_hellos) EXPECT_FALSE(decode_hello(m)) << m.size();
    std::vector<std::vector<uint8_t>> bad_requests = {
        {},
        {1, 2, 3},
        {1, 0, 0, 0, 2, 0, 0, 0},
        {1, 0, 0, 0, 0, 0, 0, 0, 5},
        std::vector<uint8_t>(MAX_MESSAGE + 1, 0),
    };
    for (auto& m : bad_requests) EXPECT_FALSE(decode_request(m)) << m.size();
    auto r = decode_request(encode_request({0x40045609, true, {1, 2, 3, 4}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->number, 0x40045609u);
    EXPECT_EQ(r->arg, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_FALSE(decode_reply(std::vector<uint8_t>{0, 0, 0}));
    EXPECT_FALSE(decode_ack(std::vector<uint8_t>{'V', 'P', 'O', 'X', 0, 0, 0, 0}));
}

TEST(VpsimRequestDecoder, RefusalsCarryTheirErrorNumbers) {
    using vpdsp_wire::Request;
    struct Case {
        Node node;
        Request req;
        int error;
    } cases[] = {
        {Node::Voice, {0x12345678, true, {}}, ENOTTY},
        {Node::Voice, {VPDSP_REQ_RING, true, {1, 0, 0, 0}}, ENOTTY},
        {Node::Gpio, {VPDSP_REQ_CODEC, true, {0x50, 0, 0, 0x80}}, ENOTTY},
        {Node::Ctl, {GPIO_REQ_WRITE, true, std::vector<uint8_t>(8)}, ENOTTY},
        {Node::Voice, {VPDSP_REQ_CODEC, false, {}}, EFAULT},
        {Node::Voice, {VPDSP_REQ_CODEC, true, {0x50, 0}}, EINVAL},
        {Node::Voice, {VPDSP_REQ_CODEC, true, {0x50, 0, 0, 0, 0}}, EINVAL},
        {Node::Ctl, {VPDSP_REQ_PIN_WRITE, true, {0x50, 0, 0, 0}}, EINVAL},
        {Node::Ctl, {VPDSP_REQ_PIN_WRITE, true, {16, 0, 1, 0, 1, 0, 0, 0}}, EINVAL},
        {Node::Voice, {VPDSP_REQ_VAD, true, {2, 0, 0, 0}}, EINVAL},
        {Node::Ctl, {VPDSP_REQ_DTMF_GEN, true, {0x05, 0x82, 0, 0}}, EINVAL},
    };
    for (const auto& c : cases) {
        DspLine line;
        Gpio gpio;
        auto reply = apply_request(c.node, c.node == Node::Gpio ? nullptr : &line,
                                   c.node == Node::Gpio ? &gpio : nullptr, c.req);
        EXPECT_EQ(reply.result, -1) << std::hex << c.req.number;
        EXPECT_EQ(reply.error, c.error) << std::hex << c.req.number;
        EXPECT_EQ(line.codec, VPDSP_CODEC_DISABLE);
    }
    DspLine line;
    std::string logged;
    auto out =
        handle_request_message(Node::Voice, &line, nullptr, std::vector<uint8_t>{1, 2, 3}, &logged);
    auto reply = vpdsp_wire::decode_reply(out);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, EPROTO);
    EXPECT_EQ(logged, "bad 010203");
}

std::vector<uint8_t> wav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                         std::vector<uint8_t> data, uint32_t data_len) {
    std::vector<uint8_t> w = {'R', 'I', 'F', 'F', 0,   0,   0,  0, 'W', 'A',
                              'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0,   0};
    auto p16 = [&](uint16_t v) { w.insert(w.end(), {uint8_t(v), uint8_t(v >> 8)}); };
    auto p32 = [&](uint32_t v) { p16(uint16_t(v)), p16(uint16_t(v >> 16)); };
    p16(tag), p16(channels), p32(rate), p32(rate * 2), p16(2), p16(bits);
    w.insert(w.end(), {'d', 'a', 't', 'a'});
    p32(data_len);
    w.insert(w.end(), data.begin(), data.end());
    return w;
}

TEST(VpsimSoundFiles, RawAndWavAreReadAndBadHeadersRefused) {
    std::vector<int16_t> s;
    std::vector<uint8_t> raw = {0x01, 0x00, 0xFF, 0xFF, 0x7F};
    EXPECT_EQ(parse_audio(raw, s), "");
    EXPECT_EQ(s, (std::vector<int16_t>{1, -1}));
    EXPECT_EQ(parse_audio(wav(1, 1, 8000, 16, {0x10, 0x00, 0x00, 0x80}, 4), s), "");
    EXPECT_EQ(s, (std::vector<int16_t>{16, -32768}));
    // A data size beyond the file: what is there is taken.
    EXPECT_EQ(parse_audio(wav(1, 1, 8000, 16, {0x10, 0x00}, 0xFFFFFFFF), s), "");
    EXPECT_EQ(s, (std::vector<int16_t>{16}));
    EXPECT_NE(parse_audio(wav(1, 2, 8000, 16, {}, 0), s), "");
    EXPECT_NE(parse_audio(wav(1, 1, 16000, 16, {}, 0), s), "");
    EXPECT_NE(parse_audio(wav(3, 1, 8000, 32, {}, 0), s), "");
    auto truncated = wav(1, 1, 8000, 16, {}, 0);
    truncated.resize(30);
    EXPECT_NE(parse_audio(truncated, s), "");
    std::vector<uint8_t> no_data = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    EXPECT_NE(parse_audio(no_data, s), "");
}

}  // namespace

namespace {

// A simulator without sockets: records are handed to it and its 10 ms steps are taken by the
// test, so that the playout is checked against the steps rather than against a clock.
class VpsimPlayout : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vpsimplay.XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/out.raw";
        ASSERT_EQ(sim_.command("record 0 " + path_), "ok");
    }
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // An A-law frame whose 80 samples all carry one code.
    static std::vector<uint8_t> alaw_frame(uint8_t code, uint8_t seq) {
        uint8_t rec[128];
        std::vector<uint8_t> payload(80, code);
        pack_frame(rec, kPidAlaw, seq, uint16_t(seq * 40), payload);
        return {rec, rec + 128};
    }
    std::vector<int16_t> recorded() {
        EXPECT_EQ(sim_.command("record 0 stop"), "ok");
        std::vector<int16_t> s;
        EXPECT_EQ(load_audio(path_, s), "");
        return s;
    }
    Simulator sim_{Options{"/nonexistent", 2, "140", 0, 0}};
    std::string dir_, path_;
};

TEST_F(VpsimPlayout, OneFramePerStepThenSilence) {
    const uint8_t codes[] = {0xD5, 0xC5, 0xF5, 0xE5, 0x95};
    for (uint8_t i = 0; i < 5; ++i) sim_.play_record(0, alaw_frame(codes[i], i));
    for (int i = 0; i < 7; ++i) sim_.tick();
    auto s = recorded();
    ASSERT_EQ(s.size(), 7u * 80);
    for (size_t f = 0; f < 7; ++f) {
        int16_t expect = f < 5 ? g711::alaw2linear(codes[f]) : 0;
        for (size_t i = 0; i < 80; ++i) ASSERT_EQ(s[f * 80 + i], expect) << "frame " << f;
    }
}

TEST_F(VpsimPlayout, AtMostTwoSecondsWait) {
    // 300 frames at once: the oldest 100 are dropped, the rest play in order.
    for (int i = 0; i < 300; ++i)
        sim_.play_record(0, alaw_frame(i < 100 ? 0xD5 : (i < 200 ? 0xC5 : 0xF5), uint8_t(i)));
    for (int i = 0; i < 201; ++i) sim_.tick();
    auto s = recorded();
    ASSERT_EQ(s.size(), 201u * 80);
    EXPECT_EQ(s[0], g711::alaw2linear(0xC5));
    EXPECT_EQ(s[99 * 80], g711::alaw2linear(0xC5));
    EXPECT_EQ(s[100 * 80], g711::alaw2linear(0xF5));
    EXPECT_EQ(s[199 * 80 + 79], g711::alaw2linear(0xF5));
    EXPECT_EQ(s[200 * 80], 0);
}

TEST_F(VpsimPlayout, BadRecordsAreCountedAndNotPlayed) {
    std::vector<std::vector<uint8_t>> bad = {
        {},
        {1, 0, 40},
        {1, 0, 62, 0, 0, 0},
        std::vector<uint8_t>(129, 0),
    };
    for (auto& b : bad) sim_.play_record(0, b);
    // A G.723.1 frame with the reserved size bits, and one cut short.
    uint8_t rec[128];
    const uint8_t reserved[24] = {0x03};
    pack_frame(rec, kPidG723, 0, 0, reserved);
    sim_.play_record(0, {rec, 128});
    const uint8_t cut[10] = {0x00};
    pack_frame(rec, kPidG723, 1, 0, cut);
    sim_.play_record(0, {rec, 128});
    sim_.tick();
    auto st = sim_.command("state 0");
    EXPECT_NE(st.find(" bad=6 "), std::string::npos) << st;
    auto s = recorded();
    ASSERT_EQ(s.size(), 80u);
    for (int16_t x : s) ASSERT_EQ(x, 0);
}

TEST_F(VpsimPlayout, G7231FramesPlayThirtyMillisecondsEach) {
    uint8_t rec[128];
    const uint8_t voice[24] = {0x00}, low[20] = {0x01}, sid[4] = {0x02};
    pack_frame(rec, kPidG723, 0, 0, voice);
    sim_.play_record(0, {rec, 128});
    pack_frame(rec, kPidG723, 1, 120, low);
    sim_.play_record(0, {rec, 128});
    pack_frame(rec, kPidG723, 2, 240, sid);
    sim_.play_record(0, {rec, 128});
    sim_.play_record(0, alaw_frame(0xC5, 3));
    for (int i = 0; i < 10; ++i) sim_.tick();
    auto s = recorded();
    ASSERT_EQ(s.size(), 800u);
    for (size_t i = 0; i < 720; ++i) ASSERT_EQ(s[i], 0) << i;
    EXPECT_EQ(s[720], g711::alaw2linear(0xC5));
    EXPECT_NE(sim_.command("state 0").find(" bad=0 "), std::string::npos);
}

}  // namespace
