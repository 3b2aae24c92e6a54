// The GSM channel's DTMF detector on A-law frames as the DSP voice line delivers them: sox-made
// recordings of every key and of a key sequence, tones made here from the DTMF frequency table
// for the length, level, twist and gap edges, noise and speech-like input, and records of every
// length.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "framework/timer.h"
#include "jorvat/gsm/dtmf.h"
#include "platform/g711/g711.h"
#include "platform/syscfg/syscfg.h"

namespace {

timer_time g_now = 1'000'000;
timer_time fake_clock() {
    return g_now;
}

struct recorder : dtmf_port {
    std::vector<int> keys;
    std::vector<int> modes;
    void dtmf_encode_detect(int on) override { modes.push_back(on); }
    void dtmf_key(int code) override { keys.push_back(code); }
};

// Samples of one record in the tests: 80 samples, 10 ms.
constexpr size_t kRecordSamples = 80;

std::vector<uint8_t> record_of(const uint8_t* alaw, size_t samples) {
    std::vector<uint8_t> rec(6 + samples, 0);
    rec[2] = static_cast<uint8_t>(samples / 2);
    for (size_t j = 0; j < samples / 2; ++j) {
        rec[6 + 2 * j + 1] = alaw[2 * j];  // the earlier sample in the high byte
        rec[6 + 2 * j] = alaw[2 * j + 1];
    }
    return rec;
}

class DtmfTest : public ::testing::Test {
  protected:
    // A private configuration store for DTMF_MIN_T_GAP.
    void SetUp() override {
        char tmpl[] = "/tmp/jorvatgsm-dtmf-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("SYSCFG_DB", (dir_ / "store.db").c_str(), 1);
        setenv("SYSCFG_DEFAULTS", (dir_ / "no-defaults").c_str(), 1);
        timer_set_clock(fake_clock);
    }
    void TearDown() override {
        timer_set_clock(nullptr);
        syscfg_close();
        std::filesystem::remove_all(dir_);
    }

    // A new detector with the gap setting given (null: unset).
    void init(const char* gap = nullptr) {
        if (gap)
            ASSERT_EQ(setsyscfg("DTMF_MIN_T_GAP", gap), 0);
        else
            ASSERT_EQ(unsetsyscfg("DTMF_MIN_T_GAP"), 0);
        port = recorder{};
        det = dtmf_detector{};
        ASSERT_EQ(dtmf_detect_init(det, &port, 0), 0);
    }

    // Feeds A-law audio record by record, 10 ms of the clock per record, running the due timers
    // after each; then 300 ms of silence so that a pending key is reported.
    void play(std::vector<uint8_t> alaw) {
        alaw.insert(alaw.end(), 2400, g711::kAlawSilence);
        alaw.resize(alaw.size() / kRecordSamples * kRecordSamples, g711::kAlawSilence);
        for (size_t at = 0; at < alaw.size(); at += kRecordSamples) {
            dtmf_feed_frame(det, record_of(alaw.data() + at, kRecordSamples));
            g_now += 10'000;
            timer_check_timeout();
        }
    }

    std::filesystem::path dir_;
    recorder port;
    dtmf_detector det;
};

// A-law audio: tone pairs with peaks per tone and silences.
struct audio {
    std::vector<uint8_t> alaw;
    size_t n = 0;  // sample clock, so that the phase runs on across segments
    audio& tones(int f1, int peak1, int f2, int peak2, int ms) {
        for (int i = 0; i < ms * 8; ++i, ++n) {
            const double t = double(n) / 8000.0;
            const double v =
                peak1 * std::sin(2 * M_PI * f1 * t) + peak2 * std::sin(2 * M_PI * f2 * t);
            alaw.push_back(g711::linear2alaw(static_cast<int16_t>(std::lround(v))));
        }
        return *this;
    }
    audio& silence(int ms) {
        alaw.insert(alaw.end(), size_t(ms) * 8, g711::kAlawSilence);
        n += size_t(ms) * 8;
        return *this;
    }
};

std::vector<uint8_t> fixture(const char* name) {
    const char* src = std::getenv("GW_SOURCE_DIR");
    const std::string path = std::string(src ? src : ".") + "/tests/jorvatgsm/dtmf/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(DtmfTest, KeyTableAndCodes) {
    const char* keypad = "123A456B789C*0#D";
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col)
            EXPECT_EQ(dtmf_key_of((1 << row) | (1 << (col + 4))), keypad[row * 4 + col]);
    EXPECT_EQ(dtmf_key_of(0), 0);
    for (int mask : {0x01, 0x10, 0x03, 0x30, 0x31, 0x13, 0xFF, 0x80})
        EXPECT_EQ(dtmf_key_of(mask), '?') << mask;
    EXPECT_EQ(keycode_conver('#'), 11);
    EXPECT_EQ(keycode_conver('*'), 10);
    EXPECT_EQ(keycode_conver('0'), 0);
    EXPECT_EQ(keycode_conver('9'), 9);
    EXPECT_EQ(keycode_conver('A'), 17);
    EXPECT_EQ(keycode_conver('D'), 20);
}

TEST_F(DtmfTest, GapSetting) {
    const struct {
        const char* value;
        int gap;
    } cases[] = {{nullptr, 60}, {"", 20},     {"5", 20},    {"20", 20},
                 {"75", 75},    {"150", 150}, {"500", 150}, {"x", 20}};
    for (const auto& c : cases)
        EXPECT_EQ(dtmf_gap_from(c.value), c.gap) << (c.value ? c.value : "(unset)");
    init("500");
    EXPECT_EQ(det.gap_ms, 150);
    EXPECT_EQ(timer_interval(det.gap_timer.get()), 150u);
    EXPECT_EQ(det.fd, -1);
    EXPECT_EQ(det.running, 0);
}

// The sox recordings: every key of the keypad in keypad order, and a sequence.
TEST_F(DtmfTest, SoxRecordings) {
    const struct {
        const char* file;
        std::vector<int> codes;
    } cases[] = {
        {"keys16.al", {1, 2, 3, 17, 4, 5, 6, 18, 7, 8, 9, 19, 10, 0, 11, 20}},
        {"seq_1234hash.al", {1, 2, 3, 4, 11}},
        {"noise.al", {}},
        {"buzz.al", {}},
    };
    for (const auto& c : cases) {
        init();
        play(fixture(c.file));
        EXPECT_EQ(port.keys, c.codes) << c.file;
    }
}

// Tones made from the frequency table: length, level, single tones, twist and gaps.
TEST_F(DtmfTest, ToneEdges) {
    const struct {
        const char* what;
        const char* gap_setting;
        audio sound;
        std::vector<int> codes;
    } cases[] = {
        {"5, 40 ms then 60 ms silence",
         nullptr,
         audio().tones(770, 8000, 1336, 8000, 40).silence(60),
         {5}},
        {"5, 20 ms", nullptr, audio().tones(770, 8000, 1336, 8000, 20), {}},
        {"5, 30 ms", nullptr, audio().tones(770, 8000, 1336, 8000, 30), {}},
        {"5, peaks 2000, 40 ms", nullptr, audio().tones(770, 2000, 1336, 2000, 40), {}},
        {"5, peaks 2000, 500 ms", nullptr, audio().tones(770, 2000, 1336, 2000, 500), {}},
        {"770 Hz alone", nullptr, audio().tones(770, 8000, 770, 8000, 200), {}},
        {"1336 Hz alone", nullptr, audio().tones(1336, 16000, 0, 0, 200), {}},
        {"A gives 17", nullptr, audio().tones(697, 8000, 1633, 8000, 100), {17}},
        {"0 at 12000 each", nullptr, audio().tones(941, 12000, 1336, 12000, 100), {0}},
        // Twist: each tone must stand above the smoothed input level on its own.
        {"twist column 3 dB weaker", nullptr, audio().tones(770, 8000, 1336, 5664, 100), {5}},
        {"twist row 3 dB weaker", nullptr, audio().tones(770, 5664, 1336, 8000, 100), {5}},
        {"twist column 12 dB weaker", nullptr, audio().tones(770, 8000, 1336, 2000, 100), {}},
        {"twist row 12 dB weaker", nullptr, audio().tones(770, 2000, 1336, 8000, 100), {}},
        // Once a key has been heard for 80 samples, a break of up to 160 samples does not lose
        // what was heard: 28 ms and 8 ms of tone around a 15 ms break add up to a key.
        {"5 for 28 ms, broken 15 ms, 8 ms more",
         nullptr,
         audio().tones(770, 8000, 1336, 8000, 28).silence(15).tones(770, 8000, 1336, 8000, 8),
         {5}},
        {"5 for 28 ms alone", nullptr, audio().tones(770, 8000, 1336, 8000, 28), {}},
        // Gaps: a gap shorter than the gap time joins two tones into one key.
        {"5 5 with 10 ms between",
         nullptr,
         audio().tones(770, 8000, 1336, 8000, 100).silence(10).tones(770, 8000, 1336, 8000, 100),
         {5}},
        {"5 5 with 100 ms between",
         nullptr,
         audio().tones(770, 8000, 1336, 8000, 100).silence(100).tones(770, 8000, 1336, 8000, 100),
         {5, 5}},
        {"gap 20 ms: 5 5 with 40 ms between",
         "5",
         audio().tones(770, 8000, 1336, 8000, 100).silence(40).tones(770, 8000, 1336, 8000, 100),
         {5, 5}},
        {"gap 60 ms: 5 5 with 40 ms between",
         nullptr,
         audio().tones(770, 8000, 1336, 8000, 100).silence(40).tones(770, 8000, 1336, 8000, 100),
         {5}},
        {"gap 150 ms: 5 5 with 100 ms between",
         "500",
         audio().tones(770, 8000, 1336, 8000, 100).silence(100).tones(770, 8000, 1336, 8000, 100),
         {5}},
        {"gap 150 ms: 5 5 with 200 ms between",
         "500",
         audio().tones(770, 8000, 1336, 8000, 100).silence(200).tones(770, 8000, 1336, 8000, 100),
         {5, 5}},
    };
    for (const auto& c : cases) {
        init(c.gap_setting);
        play(c.sound.alaw);
        EXPECT_EQ(port.keys, c.codes) << c.what;
    }
}

// The key is reported the gap time after the tone stops.
TEST_F(DtmfTest, ReportTiming) {
    const struct {
        const char* setting;
        int gap_ms;
    } cases[] = {{nullptr, 60}, {"5", 20}, {"500", 150}};
    for (const auto& c : cases) {
        init(c.setting);
        const auto tone = audio().tones(770, 8000, 1336, 8000, 80).alaw;
        for (size_t at = 0; at < tone.size(); at += kRecordSamples) {
            dtmf_feed_frame(det, record_of(tone.data() + at, kRecordSamples));
            g_now += 10'000;
            timer_check_timeout();
        }
        const timer_time tone_end = g_now - 10'000;
        const std::vector<uint8_t> quiet(kRecordSamples, g711::kAlawSilence);
        while (port.keys.empty() && g_now < tone_end + 1'000'000) {
            dtmf_feed_frame(det, record_of(quiet.data(), kRecordSamples));
            g_now += 1'000;
            timer_check_timeout();
        }
        ASSERT_EQ(port.keys, std::vector<int>{5}) << c.gap_ms;
        // The first silent samples still show the key while the resonators ring down.
        EXPECT_GE(g_now - tone_end, timer_time(c.gap_ms) * 1000) << c.gap_ms;
        EXPECT_LE(g_now - tone_end, timer_time(c.gap_ms + 12) * 1000) << c.gap_ms;
        EXPECT_TRUE(timer_is_armed(det.repeat_timer.get()));
        EXPECT_EQ(det.hits, 0);
        EXPECT_EQ(det.detected_mask, 0);
    }
}

TEST_F(DtmfTest, SilenceSetsNoBit) {
    init();
    for (int i = 0; i < 8000; ++i) dtmf_decode(det, g711::alaw2linear(g711::kAlawSilence));
    for (int i = 0; i < 8000; ++i) dtmf_decode(det, 0);
    for (int i = 0; i < DTMF_TONES; ++i) EXPECT_LT(det.power[i], DTMF_MIN_POWER) << i;
    EXPECT_EQ(det.hits, 0);
    EXPECT_FALSE(timer_is_armed(det.gap_timer.get()));
}

// Records of every length, with every word count claimed: only the words the bytes hold are
// read, and full-scale input at any tone keeps the resonators within bounds.
TEST_F(DtmfTest, RecordsOfAnyLength) {
    init();
    std::vector<uint8_t> tone = audio().tones(770, 16000, 1336, 16000, 100).alaw;
    for (size_t len = 0; len <= 200; ++len) {
        for (int claimed : {0, 1, 30, 61, 62, 255}) {
            std::vector<uint8_t> rec(tone.begin(), tone.begin() + long(len));
            if (len > 2) rec[2] = static_cast<uint8_t>(claimed);
            dtmf_feed_frame(det, rec);  // ASan sees any read past the record
        }
    }
    // A record that claims more words than it holds decodes as the words it holds.
    dtmf_detector a, b;
    ASSERT_EQ(dtmf_detect_init(a, nullptr, 0), 0);
    ASSERT_EQ(dtmf_detect_init(b, nullptr, 0), 0);
    std::vector<uint8_t> rec = record_of(tone.data(), 20);
    rec[2] = 61;
    dtmf_feed_frame(a, rec);
    rec[2] = 10;
    dtmf_feed_frame(b, rec);
    for (int i = 0; i < DTMF_TONES; ++i) {
        EXPECT_EQ(a.s1[i], b.s1[i]);
        EXPECT_EQ(a.power[i], b.power[i]);
    }
    // Full-scale input: sine at each tone and square waves, the extremes A-law can give.
    for (int f : kDtmfFreq) {
        dtmf_detector d;
        ASSERT_EQ(dtmf_detect_init(d, nullptr, 0), 0);
        for (int n = 0; n < 16000; ++n) {
            const double v = std::sin(2 * M_PI * f * n / 8000.0);
            const int s = n < 8000 ? int(32767 * v) : (v >= 0 ? 32767 : -32768);
            dtmf_decode(d, g711::alaw2linear(g711::linear2alaw(int16_t(s))));
            for (int i = 0; i < DTMF_TONES; ++i) {
                ASSERT_LT(std::abs(d.s1[i]), 1 << 20) << f;
                ASSERT_LT(std::abs(d.s2[i]), 1 << 20) << f;
            }
        }
    }
}

// The loop's reader: short and over-claiming records from the line, and the line's end.
TEST_F(DtmfTest, ReaderOnTheLine) {
    init();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    det.fd = sv[0];
    det.running = 1;
    const uint8_t short_rec[3] = {0, 0, 61};
    ASSERT_EQ(write(sv[1], short_rec, sizeof short_rec), 3);
    dsp_callback(&det, POLLIN, sv[0]);
    std::vector<uint8_t> big(300, 0xD5);
    big[2] = 255;
    ASSERT_EQ(write(sv[1], big.data(), big.size()), 300);
    dsp_callback(&det, POLLIN, sv[0]);  // only the first 128 bytes are read
    EXPECT_EQ(det.running, 1);
    close(sv[1]);
    dsp_callback(&det, POLLIN | POLLHUP, sv[0]);
    EXPECT_EQ(det.running, 0);
    EXPECT_EQ(det.fd, -1);
    EXPECT_EQ(port.modes, std::vector<int>{1});
    dtmf_detect_close(det);  // already closed: nothing
    EXPECT_EQ(port.modes, std::vector<int>{1});
}

}  // namespace
