// The prompt player: file look-up, the voice records, the frames of each tick and the DSP
// requests. A tick is a SIGALRM that the loop's pending-tick runner then takes, as in the
// program; the real interval timer is stopped so that only the test's ticks count. The voice
// node of channel k is a plain file here (VPDSP_DEV), so what was written can be read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "clock.h"
#include "framework/itimer.h"
#include "jorvat/prompts.h"
#include "platform/vpdsp/vpdsp.h"
#include "tests/vpdsp/sim_process.h"

namespace {

using bytes = std::vector<uint8_t>;

void put(const std::string& path, const bytes& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}
bytes get(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
}
bytes pattern(size_t n, uint8_t start) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
    return b;
}

struct Prompts : ::testing::Test {
    jt::scratch s;
    audio_player a, b;

    void SetUp() override {
        jt::use_fake_clock();
        setenv("VPDSP_DEV", (s.dir + "/vpdsp").c_str(), 1);
        setenv("AU_DIR", (s.dir + "/au").c_str(), 1);
        ASSERT_EQ(system(("mkdir -p " + s.dir + "/au/digit").c_str()), 0);
        for (int k : {0, 1}) put(voice(k), {});
        audio_dev_init();
        ASSERT_EQ(register_audio(&a, 0), 0);
        ASSERT_EQ(register_audio(&b, 1), 0);
    }
    void TearDown() override {
        dsp_stop_music(&a);
        dsp_stop_music(&b);
        stop_itimer();
        itimer_run_pending();
        timer_set_clock(nullptr);
        unsetenv("VPDSP_DEV");
        unsetenv("AU_DIR");
    }
    std::string voice(int k) const { return s.dir + "/vpdsp" + std::to_string(k); }
    std::string au(const std::string& name) const { return s.dir + "/au/" + name; }
    // One 40 ms tick, as the interval timer's signal and the loop give it.
    static void tick() {
        stop_itimer();
        raise(SIGALRM);
        ASSERT_EQ(itimer_run_pending(), 1);
    }
    // The records written to channel k's voice node so far.
    std::vector<bytes> records(int k) const {
        bytes all = get(voice(k));
        std::vector<bytes> out;
        for (size_t i = 0; i + AUDIO_RECORD_SIZE <= all.size(); i += AUDIO_RECORD_SIZE)
            out.emplace_back(all.begin() + static_cast<long>(i),
                             all.begin() + static_cast<long>(i + AUDIO_RECORD_SIZE));
        EXPECT_EQ(all.size() % AUDIO_RECORD_SIZE, 0u);
        return out;
    }
    // The file bytes a record carries (pairs swapped back).
    static bytes payload(const bytes& record) {
        bytes p;
        for (size_t i = 6; i < 86; i += 2) {
            p.push_back(record[i + 1]);
            p.push_back(record[i]);
        }
        return p;
    }
};

TEST(PromptFrame, CarriesFortyWordsWithEachPairExchanged) {
    bytes file = pattern(80, 1);
    auto f = audio_frame(file.data(), 80, 7, 0x1234);
    EXPECT_EQ((bytes{f[0], f[1], f[2], f[3], f[4], f[5]}), (bytes{1, 0, 40, 7, 0x34, 0x12}));
    EXPECT_EQ(f[6], 2);  // the file's 1, 2 is written as 2, 1
    EXPECT_EQ(f[7], 1);
    EXPECT_EQ(f[85], 79);
    for (size_t i = 86; i < AUDIO_RECORD_SIZE; ++i) EXPECT_EQ(f[i], 0) << i;
    // A file's last few bytes: A-law silence after them, still in exchanged pairs.
    auto last = audio_frame(file.data(), 3, 0, 0);
    EXPECT_EQ((bytes{last[6], last[7], last[8], last[9], last[10]}),
              (bytes{2, 1, AUDIO_ALAW_SILENCE, 3, AUDIO_ALAW_SILENCE}));
    EXPECT_EQ(last[85], AUDIO_ALAW_SILENCE);
}

TEST_F(Prompts, FilesAreLookedForInTheLanguageThenAsAu) {
    struct row {
        std::vector<std::string> files;  // under AU_DIR
        const char* name;
        const char* language;  // argument; null: none
        const char* lang;      // LANG in the store; null: unset
        const char* found;     // the file whose bytes are loaded; null: none
    };
    const row rows[] = {
        {{"digit/1.en_US", "digit/1.au"}, "/usr/au/digit/1", "en_US", nullptr, "digit/1.en_US"},
        {{"digit/1.au"}, "/usr/au/digit/1", "en_US", nullptr, "digit/1.au"},
        {{"digit/1.zh_CN", "digit/1.au"}, "/usr/au/digit/1", nullptr, "zh_CN", "digit/1.zh_CN"},
        {{"digit/1.zh_CN", "digit/1.au"}, "/usr/au/digit/1", "", "zh_CN", "digit/1.zh_CN"},
        {{"digit/1", "digit/1.au"}, "/usr/au/digit/1", nullptr, nullptr, "digit/1"},
        // A name with a dot is taken as it is, whatever the language.
        {{"busy.raw", "busy.raw.en_US"}, "/usr/au/busy.raw", "en_US", nullptr, "busy.raw"},
        {{"digit/1.en_US"}, "/usr/au/digit/1", "zh_CN", nullptr, nullptr},
        {{}, "/usr/au/busy", nullptr, nullptr, nullptr},
    };
    int n = 0;
    for (const row& c : rows) {
        ASSERT_EQ(system(("rm -rf " + s.dir + "/au && mkdir -p " + s.dir + "/au/digit").c_str()),
                  0);
        uint8_t mark = 0x10;
        for (const auto& f : c.files) put(au(f), pattern(50, mark++));
        if (c.lang != nullptr)
            ASSERT_EQ(setsyscfg("LANG", c.lang), 0);
        else
            unsetsyscfg("LANG");
        audio_player p;
        int got = load_file(c.name, &p, c.language);
        if (c.found == nullptr) {
            EXPECT_EQ(got, -1) << n;
        } else {
            EXPECT_EQ(got, 50) << n;
            EXPECT_EQ(p.data, get(au(c.found))) << n;
        }
        ++n;
    }
}

TEST_F(Prompts, EachTickWritesUpToFourFramesAndAFileEndsWithItsLastFrame) {
    bytes file = pattern(250, 0);
    ASSERT_EQ(dsp_play_music(&a, file, 0), 0);
    EXPECT_TRUE(audio_timer_running());
    // The signal only counts the tick: the frames are written when the loop runs it.
    stop_itimer();
    raise(SIGALRM);
    EXPECT_EQ(records(0).size(), 0u);
    ASSERT_EQ(itimer_run_pending(), 1);
    auto r = records(0);
    ASSERT_EQ(r.size(), 4u);  // three full frames and the last from position 240
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r[i][3], i) << i;                            // sequence before it is raised
        EXPECT_EQ(r[i][4] | r[i][5] << 8, 40 * (i + 1)) << i;  // time stamp after
    }
    EXPECT_EQ(payload(r[1]), bytes(file.begin() + 80, file.begin() + 160));
    bytes tail(file.begin() + 240, file.end());
    tail.resize(80, AUDIO_ALAW_SILENCE);
    EXPECT_EQ(payload(r[3]), tail);
    EXPECT_EQ(a.playing, 0);  // finished, not looping: the node stays open
    EXPECT_GE(a.write_fd, 0);
    tick();
    EXPECT_EQ(records(0).size(), 4u);
}

TEST_F(Prompts, ALoopingFileStartsAgainWithinTheTick) {
    bytes file = pattern(100, 0);
    ASSERT_EQ(dsp_play_music(&a, file, 1), 0);
    tick();
    auto r = records(0);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(payload(r[0]), payload(r[2]));
    EXPECT_EQ(payload(r[1]), payload(r[3]));
    EXPECT_EQ(payload(r[1])[19], 99);
    EXPECT_EQ(payload(r[1])[20], AUDIO_ALAW_SILENCE);
    EXPECT_EQ(a.playing, 1);
}

TEST_F(Prompts, TwoPlayersEachGetFourFramesAndTheTimerStopsWithTheLast) {
    ASSERT_EQ(dsp_play_music(&a, pattern(800, 0), 0), 0);
    ASSERT_EQ(dsp_play_music(&b, pattern(800, 9), 0), 0);
    tick();
    EXPECT_EQ(records(0).size(), 4u);
    EXPECT_EQ(records(1).size(), 4u);
    EXPECT_EQ(payload(records(1)[0])[0], 9);
    dsp_stop_music(&a);
    EXPECT_EQ(a.write_fd, -1);
    EXPECT_TRUE(a.data.empty());
    EXPECT_TRUE(audio_timer_running());
    tick();
    EXPECT_EQ(records(0).size(), 4u);
    EXPECT_EQ(records(1).size(), 8u);
    dsp_stop_music(&b);
    EXPECT_FALSE(audio_timer_running());
}

TEST_F(Prompts, AScheduledPromptReplacedWithinItsDelayPlaysOnlyTheLaterOne) {
    put(au("dialed.au"), pattern(160, 1));
    put(au("busy.au"), pattern(240, 2));
    ivr(&a, "/usr/au/dialed", 0, 500);
    jt::advance_ms(300);
    ivr(&a, "/usr/au/busy", 0, 500);
    jt::advance_ms(300);
    EXPECT_EQ(a.write_fd, -1);  // nothing yet: the delay started again
    jt::advance_ms(200);
    EXPECT_EQ(a.data, pattern(240, 2));
    EXPECT_EQ(a.playing, 1);
    ivr(&a, "/usr/au/missing", 0, -1);  // a file that is not there: what played is stopped
    jt::advance_ms(500);
    EXPECT_EQ(a.write_fd, -1);
    EXPECT_EQ(a.playing, 0);
}

TEST_F(Prompts, OnlyDspChannelsZeroToThreeHaveAPlayer) {
    audio_player p;
    for (int channel : {-1, 4, 31, 1000}) {
        EXPECT_EQ(register_audio(&p, channel), -1) << channel;
        EXPECT_EQ(audio_player_of(channel), nullptr) << channel;
    }
    // A player left out of the table plays nowhere, not on some other channel's line.
    EXPECT_EQ(dsp_play_music(&p, pattern(80, 0), 0), -1);
    EXPECT_EQ(p.write_fd, -1);
    audio_player second;
    ASSERT_EQ(register_audio(&second, 0), 0);  // takes channel 0 from a
    EXPECT_EQ(dsp_play_music(&a, pattern(80, 0), 0), -1);
    EXPECT_EQ(dsp_play_music(&second, pattern(80, 0), 0), 0);
    dsp_stop_music(&second);
    EXPECT_EQ(register_audio(&p, 3), 0);
    EXPECT_EQ(audio_player_of(3), &p);
    EXPECT_EQ(handle_star_cmd(5, "*61"), 0);  // no player there: nothing spoken
}

TEST_F(Prompts, DigitFilesAreKnownForDigitsAndTheDotOnly) {
    EXPECT_STREQ(digit_file('0'), "/usr/au/digit/0");
    EXPECT_STREQ(digit_file('9'), "/usr/au/digit/9");
    EXPECT_STREQ(digit_file('.'), "/usr/au/digit/dot");
    for (char c : {'a', ':', '/', ' ', '\0', '*'}) EXPECT_EQ(digit_file(c), nullptr) << int(c);
}

TEST_F(Prompts, ADisabledPlayerStartsNothing) {
    disable_audio_itimer();
    EXPECT_EQ(dsp_play_music(&a, pattern(80, 0), 0), -1);
    EXPECT_EQ(a.write_fd, -1);
    audio_re_register_itimer();
    EXPECT_EQ(dsp_play_music(&a, pattern(80, 0), 0), 0);
}

// The DSP requests of tones, DTMF generation and detection, as vpsim's request log shows them.
struct DspRequests : ::testing::Test {
    jt::scratch s;
    SimProcess sim;
    int ctl = -1;
    audio_player p;

    void SetUp() override {
        ASSERT_TRUE(sim.ok());
        ctl = vpdsp_open(sim.node("vpdspctl0").c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(ctl, 0);
        p.ctl_fd = ctl;
        log();
    }
    void TearDown() override { vpdsp_close(ctl); }
    std::vector<std::string> log() {
        std::vector<std::string> lines;
        sim.ctl("log", &lines);
        return lines;
    }
};

TEST_F(DspRequests, DetectionIsSwitchedOnInBandOrOutOfBand) {
    struct row {
        const char* endpoint;  // ENDPOINT_TYPE
        const char* sip;       // INBAND_DTMF
        const char* h323;      // H323_INBAND_DTMF
        const char* mode;      // the second request's value
    };
    for (const row& c : {row{"SIP", "1", "0", "03000000"}, row{"SIP", "0", "1", "07000000"},
                         row{"H323", "1", "0", "07000000"}, row{"H323", "0", "1", "03000000"},
                         row{"", "", "", "07000000"}}) {
        ASSERT_EQ(setsyscfg("ENDPOINT_TYPE", c.endpoint), 0);
        ASSERT_EQ(setsyscfg("INBAND_DTMF", c.sip), 0);
        ASSERT_EQ(setsyscfg("H323_INBAND_DTMF", c.h323), 0);
        dtmf_encode_detect(ctl, 1);
        EXPECT_EQ(log(), (std::vector<std::string>{"vpdspctl0 0x4004560f 02000000",
                                                   std::string("vpdspctl0 0x4004560f ") + c.mode}))
            << c.endpoint << c.sip << c.h323;
    }
    dtmf_encode_detect(ctl, 0);
    EXPECT_EQ(log(), std::vector<std::string>{"vpdspctl0 0x4004560f 02000000"});
}

TEST_F(DspRequests, TonesAndDtmfKeys) {
    EXPECT_EQ(gen_tone(&p, 0x80000003), 0);
    EXPECT_EQ(p.current_tone, 0x80000003u);
    EXPECT_EQ(gen_tone_2(&p, 5), 0);
    EXPECT_EQ(log(), (std::vector<std::string>{"vpdspctl0 0x40045601 03000080",
                                               "vpdspctl0 0x40045601 05000080"}));
    struct row {
        char key;
        const char* code;  // null: refused
    };
    for (const row& c :
         {row{'1', "01810000"}, row{'9', "09810000"}, row{'0', "0b810000"}, row{'*', "0a810000"},
          row{'#', "0c810000"}, row{'A', nullptr}, row{'x', nullptr}}) {
        EXPECT_EQ(gen_dtmf(&p, c.key), c.code ? 0 : -1) << c.key;
        std::vector<std::string> want;
        if (c.code)
            want = {"vpdspctl0 0x40045603 -", std::string("vpdspctl0 0x40045603 ") + c.code};
        EXPECT_EQ(log(), want) << c.key;
    }
}

}  // namespace
