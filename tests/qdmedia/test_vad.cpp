// Voice activity detector, in the parameter rule of the build this program links
// (VAD_RULE_QD: 1 for qd's first build, 0 for the second).
#include <gtest/gtest.h>

#include <vector>

#include "platform/g711/g711.h"
#include "qd/vad/vad.h"
#include "tests/qdmedia/helpers.h"

namespace {

using namespace qdmedia_test;
using bytes = std::vector<uint8_t>;

struct Unit : vad_unit {
    bool reading = true;
    std::vector<int> reports;
    std::deque<bytes> flushed;
    vad_ptr detector;
    void process_vad(int active) override {
        reports.push_back(active);
        if (active == 0) {
            flushed = vad_take_held(detector.get());
            detector.reset();  // from inside the detector's own timer
        }
    }
    bool vad_reading() const override { return reading; }
};

// A DSP frame: 12 header bytes (the first carries the frame number), then A-law samples.
bytes frame(int number, int amplitude, size_t voice = 160) {
    bytes f(12 + voice, g711::linear2alaw(static_cast<int16_t>(amplitude)));
    for (size_t i = 0; i < 12; ++i) f[i] = 0;
    f[0] = static_cast<uint8_t>(number);
    return f;
}

int feed(Unit& u, const bytes& f, bytes* out = nullptr) {
    bytes buf = f;
    buf.resize(512);
    int len = static_cast<int>(f.size());
    int r = vad_detect(u.detector.get(), buf, &len);
    if (out && r > 0) *out = bytes(buf.begin(), buf.begin() + r);
    return r;
}

class QdmediaVadTest : public testing::Test {
  protected:
    void SetUp() override { use_fake_clock(); }
    void TearDown() override {
        set_options({});
        timer_set_clock(nullptr);
    }
};

TEST_F(QdmediaVadTest, ParameterRule) {
    struct Case {
        std::vector<opt> options;
        vad_params expected;
    } cases[] = {
#if VAD_RULE_QD
        {{}, {16, 18905, 300}},
        {{{"vad_win_size", "20"}, {"vad_thr_p", "1000"}}, {160, 160000, 300}},
        {{{"vad_thr_p", "1000"}}, {16, 16000, 300}},
        {{{"vad_win_size", ""}, {"vad_active_exp", "450"}}, {16, 18905, 450}},
#else
        {{}, {130, 2457600, 3000}},
        {{{"vad_win_size", "20"}, {"vad_thr_p", "1000"}}, {20, 1000, 3000}},
        {{{"vad_win_size", ""}, {"vad_active_exp", "450"}}, {130, 2457600, 450}},
#endif
    };
    for (const Case& c : cases) {
        set_options(c.options);
        vad_params p = vad_params_setting();
        EXPECT_EQ(p.window, c.expected.window);
        EXPECT_EQ(p.threshold, c.expected.threshold);
        EXPECT_EQ(p.expiry_ms, c.expected.expiry_ms);
    }
}

TEST_F(QdmediaVadTest, BadOptionIsNamedAndTheDefaultKept) {
    vad_params defaults = vad_params_setting();
    for (const char* bad : {"-3", "0", "99999999"}) {
        set_options({{"vad_win_size", bad}});
        testing::internal::CaptureStderr();
        vad_params p = vad_params_setting();
        EXPECT_NE(testing::internal::GetCapturedStderr().find("vad_win_size"), std::string::npos)
            << bad;
        EXPECT_EQ(p.window, defaults.window) << bad;
    }
}

TEST_F(QdmediaVadTest, SilenceNeverReportsAndTheHoldLineRolls) {
    Unit u;
    u.detector = create_vad(&u);
    ASSERT_TRUE(u.detector);
    for (int i = 0; i < 45; ++i) EXPECT_EQ(feed(u, frame(i, 0)), 0);
    EXPECT_TRUE(u.reports.empty());
    EXPECT_EQ(u.detector->held.size(), VAD_HOLD_FRAMES);
    EXPECT_EQ(u.detector->held.front()[0], 15);
    advance_ms(10000);
    EXPECT_TRUE(u.reports.empty()) << "no silence report before speech";
}

TEST_F(QdmediaVadTest, OnlyTheVoiceBytesOfTheFirst256AreExamined) {
    Unit u;
    u.detector = create_vad(&u);
    bytes loud_header = frame(1, 0);
    for (int i = 0; i < 12; ++i) loud_header[i] = g711::linear2alaw(30000);
    bytes loud_tail = frame(2, 0, 400);
    for (size_t i = 256; i < loud_tail.size(); ++i) loud_tail[i] = g711::linear2alaw(30000);
    for (int i = 0; i < 5; ++i) {
        feed(u, loud_header);
        feed(u, loud_tail);
    }
    EXPECT_TRUE(u.reports.empty());
}

TEST_F(QdmediaVadTest, SpeechIsHandedOnWithThe29FrameDelayThenSilenceExpires) {
    Unit u;
    u.detector = create_vad(&u);
    uint32_t expiry = u.detector->params.expiry_ms;
    for (int i = 0; i < 40; ++i) feed(u, frame(i, 0));
    bytes out;
    ASSERT_EQ(feed(u, frame(40, 30000), &out), 172);
    EXPECT_EQ(u.reports, std::vector<int>{1});
    EXPECT_EQ(out[0], 40 - 29) << "the frame read 29 frames before the current one";
    for (int i = 41; i < 50; ++i) {
        ASSERT_EQ(feed(u, frame(i, i < 45 ? 30000 : 0), &out), 172);
        EXPECT_EQ(out[0], i - 29);
    }
    // Frame 44 was the last loud one; it was read at this same clock time.
    advance_ms(static_cast<int>(expiry) - 1);
    EXPECT_EQ(u.reports, std::vector<int>{1});
    advance_ms(1);
    EXPECT_EQ(u.reports, (std::vector<int>{1, 0}));
    EXPECT_FALSE(u.detector);
    ASSERT_EQ(u.flushed.size(), VAD_HOLD_FRAMES);
    EXPECT_EQ(u.flushed.front()[0], 20);
    EXPECT_EQ(u.flushed.back()[0], 49);
    advance_ms(static_cast<int>(expiry) * 2);
    EXPECT_EQ(u.reports.size(), 2u) << "the report with 0 comes once";
}

TEST_F(QdmediaVadTest, NothingHandedOnOutsideRead) {
    Unit u;
    u.reading = false;
    u.detector = create_vad(&u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(feed(u, frame(i, 30000)), 0);
    EXPECT_EQ(u.reports, std::vector<int>{1});
}

}  // namespace
