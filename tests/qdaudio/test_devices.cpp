// The audio device layer and the OSS, EP7211, file and dummy devices, on an injected timer
// clock, with stand-ins for the sound drivers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "framework/options.h"
#include "framework/sockreg.h"
#include "framework/timer.h"
#include "platform/g711/g711.h"
#include "qd/codec/rtp.h"
#include "qd/dev/audio.h"
#include "qd/dev/dummy.h"
#include "qd/dev/ep7211.h"
#include "qd/dev/file.h"
#include "qd/dev/oss.h"
#include "qd/dev/soundio.h"
#include "tests/qdaudio/tools.h"

namespace {

timer_time g_now = 1'000'000'000;
timer_time fake_clock() {
    return g_now;
}

// Runs the due timers while moving the clock forward to `until` in steps of 1 ms.
void advance_to(timer_time until) {
    for (;;) {
        timer_check_timeout();
        if (g_now >= until) break;
        g_now += 1000;
    }
}

const app_option kOptions[] = {
    {"codec-preference", 0, "AUDIO_CODEC_PREFERENCE", OPT_TEXT, ""},
    {"record-device", 0, nullptr, OPT_TEXT, ""},
    {"playback-device", 0, nullptr, OPT_TEXT, ""},
    {nullptr, 0, nullptr, OPT_FLAG, nullptr},
};

void set_options(std::map<std::string, std::string> values) {
    app_options() = Options(kOptions);
    for (const auto& [k, v] : values)
        for (const app_option* o = kOptions; o->name; ++o)
            if (k == o->name) app_options().store(*o, v);
}

int g_realtime_calls = 0;
int failing_realtime() {
    ++g_realtime_calls;
    errno = EPERM;
    return -1;
}

class Devices : public testing::Test {
  protected:
    void SetUp() override {
        timer_set_clock(fake_clock);
        set_realtime_request(failing_realtime);
        set_options({});
        for (const char* v : {"AUFILE", "AUFILEPAT", "AUFILEPAT0", "AUFILEPAT1", "RECORD_DEV",
                              "PLAY_DEV", "AUDIO_CODEC_PREFERENCE", "SILENCETHRESHOLD"})
            unsetenv(v);
    }
    void TearDown() override {
        set_sound_io(nullptr);
        set_realtime_request(nullptr);
        timer_set_clock(nullptr);
        app_options() = Options();
    }
    qdtest::scratch tmp;
};

std::vector<std::string> names(const device_info& d) {
    std::vector<std::string> n;
    for (const auto& f : d.formats) n.push_back(f.name);
    return n;
}

media_fmt fmt(const char* name, uint8_t pt, uint16_t fpp = 0) {
    media_fmt f;
    f.name = name;
    f.payload_type = pt;
    f.frames_per_packet = fpp;
    return f;
}

std::vector<uint8_t> rtp_packet(uint8_t pt, uint32_t ts, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> p(12 + payload.size(), 0);
    p[0] = 0x80;
    p[1] = pt;
    rtp::set_timestamp(p.data(), ts);
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    return p;
}

// ---------------------------------------------------------------- device descriptions

TEST_F(Devices, CodecPreferenceTexts) {
    std::vector<codec_ptr> codecs;
    codecs.push_back(create_gsm_codec());
    codecs.push_back(create_g711alaw_codec());
    codecs.push_back(create_g711ulaw_codec());
    struct {
        const char* text;  // null: unset
        std::vector<std::string> expect;
    } const cases[] = {
        {nullptr, {"gsm", "alaw", "ulaw"}},
        {"", {"gsm", "alaw", "ulaw"}},
        {"ulaw,alaw", {"ulaw", "alaw", "gsm"}},
        {"ulaw !gsm", {"ulaw", "alaw"}},
        {"!gsm ulaw", {"alaw", "ulaw"}},
        {"!gsm-hr", {"gsm", "alaw", "ulaw"}},
        {"!gsm,!alaw", {"ulaw"}},
        {"  alaw : ulaw", {"alaw", "ulaw", "gsm"}},
        {"ulaw,,alaw", {"ulaw", "gsm", "alaw"}},  // the second comma stops the scan
        {"ulaw ulaw", {"ulaw", "gsm", "alaw"}},
        {"g729,alaw", {"alaw", "gsm", "ulaw"}},
        {"ALAW", {"gsm", "alaw", "ulaw"}},  // names compare exactly
        {"alaw2", {"gsm", "alaw", "ulaw"}},
        {"ulaw !alaw!gsm", {"ulaw"}},
        {"a-very-long-codec-name-that-runs-past-sixty-four-characters-xxxxxxxxxx,ulaw",
         {"ulaw", "gsm", "alaw"}},
    };
    for (const auto& c : cases) {
        device_info d = build_device_info("audio", "x", codecs, c.text);
        EXPECT_EQ(names(d), c.expect) << (c.text ? c.text : "(unset)");
        EXPECT_EQ(d.kind, "audio");
    }
}

// A sound driver stand-in: OSS requests answered from a table, reads served from a queue,
// writes collected; EP7211 nodes are pipes whose other ends the test holds.
class fake_driver : public sound_io {
  public:
    std::vector<std::string> opened;
    std::vector<std::pair<unsigned long, long>> requests;
    std::map<unsigned long, int> answer;  // OSS request -> value written back
    std::deque<std::vector<uint8_t>> reads;
    int read_errno = EAGAIN;
    std::vector<uint8_t> written;
    int write_errno = 0;
    bool use_pipes = false;
    std::map<std::string, int> other_end;  // EP7211: "path r|w" -> test's end of the pipe
    std::vector<int> fds;

    ~fake_driver() override {
        for (int fd : fds) ::close(fd);
    }
    int open(const char* path, int flags) override {
        opened.push_back(std::string(path) + ((flags & O_ACCMODE) == O_RDONLY   ? " r"
                                              : (flags & O_ACCMODE) == O_WRONLY ? " w"
                                                                                : " rw"));
        if (missing.count(path)) {
            errno = ENOENT;
            return -1;
        }
        if (!use_pipes) return 100 + static_cast<int>(opened.size());
        int p[2];
        if (pipe2(p, O_NONBLOCK | O_CLOEXEC) < 0) return -1;
        bool reading = (flags & O_ACCMODE) == O_RDONLY;
        other_end[std::string(path) + (reading ? " r" : " w")] = reading ? p[1] : p[0];
        fds.push_back(reading ? p[1] : p[0]);
        return reading ? p[0] : p[1];
    }
    int ioctl_ptr(int, unsigned long request, int* arg) override {
        requests.push_back({request, *arg});
        auto it = answer.find(request);
        if (it != answer.end()) *arg = it->second;
        return 0;
    }
    int ioctl_value(int, unsigned long request, long value) override {
        requests.push_back({request, value});
        return fail_request.count(request) ? (errno = EINVAL, -1) : 0;
    }
    ssize_t read(int fd, void* buf, size_t n) override {
        if (use_pipes) return sound_io::read(fd, buf, n);
        if (reads.empty()) {
            errno = read_errno;
            return -1;
        }
        auto& front = reads.front();
        size_t k = std::min(n, front.size());
        std::memcpy(buf, front.data(), k);
        front.erase(front.begin(), front.begin() + static_cast<long>(k));
        if (front.empty()) reads.pop_front();
        return static_cast<ssize_t>(k);
    }
    ssize_t write(int fd, const void* buf, size_t n) override {
        if (use_pipes) return sound_io::write(fd, buf, n);
        if (write_errno) {
            errno = write_errno;
            return -1;
        }
        auto* b = static_cast<const uint8_t*>(buf);
        written.insert(written.end(), b, b + n);
        return static_cast<ssize_t>(n);
    }
    int close(int fd) override { return use_pipes ? sound_io::close(fd) : 0; }

    std::set<std::string> missing;
    std::set<unsigned long> fail_request;
};

TEST_F(Devices, EachDeviceDescribesItsCodecsByPreference) {
    fake_driver drv;
    drv.use_pipes = true;
    set_sound_io(&drv);
    struct {
        device_ptr (*init)(int);
        const char* name;
        const char* pref;
        std::vector<std::string> expect;
    } const cases[] = {
        {audio_dsp_init, "audio_dsp", nullptr, {"gsm", "alaw", "ulaw"}},
        {audio_dsp_init, "audio_dsp", "ulaw !gsm", {"ulaw", "alaw"}},
        {audio_ep7211_init, "audio_ep7211", nullptr, {"alaw", "ulaw", "gsm"}},
        {audio_ep7211_init, "audio_ep7211", "gsm", {"gsm", "alaw", "ulaw"}},
        {audio_file_init, "audio_file", nullptr, {"alaw", "ulaw", "gsm"}},
        {audio_file_init, "audio_file", "!alaw,ulaw", {"ulaw", "gsm"}},
    };
    for (const auto& c : cases) {
        if (c.pref)
            set_options({{"codec-preference", c.pref}});
        else
            set_options({});
        device_ptr d = c.init(0);
        ASSERT_TRUE(d) << c.name;
        EXPECT_EQ(d->info()->name, c.name);
        EXPECT_EQ(d->info()->kind, "audio");
        EXPECT_EQ(names(*d->info()), c.expect) << c.name << " " << (c.pref ? c.pref : "");
        EXPECT_EQ(d->flags(), 0u);
    }
}

TEST_F(Devices, DummyFormatLists) {
    struct {
        const char* pref;
        std::vector<std::string> expect;
    } const cases[] = {
        {nullptr, {"g7231", "g729a", "gsm", "alaw", "ulaw"}},
        {"alaw", {"alaw", "g7231", "g729a", "gsm", "ulaw"}},
        {"ulaw:gsm", {"ulaw", "gsm", "g7231", "g729a", "alaw"}},
        {"!g7231", {"g729a", "gsm", "alaw", "ulaw"}},
        {"alaw !g729a", {"alaw", "g7231", "gsm", "ulaw"}},
        {"!g729ab", {"g7231", "g729a", "gsm", "alaw", "ulaw"}},
    };
    for (const auto& c : cases) {
        if (c.pref)
            setenv("AUDIO_CODEC_PREFERENCE", c.pref, 1);
        else
            unsetenv("AUDIO_CODEC_PREFERENCE");
        device_ptr d = dummy_dev_init(0);
        EXPECT_EQ(names(*d->info()), c.expect) << (c.pref ? c.pref : "(unset)");
        EXPECT_EQ(d->info()->name, "dummy");
    }
    const auto& all = dummy_format_list(nullptr);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].payload_type, 4);
    EXPECT_EQ(all[0].samples_per_frame, 240);
    EXPECT_EQ(all[1].payload_type, 18);
    EXPECT_EQ(all[1].frames_per_packet, 2);
}

// ---------------------------------------------------------------- the generic layer

device_ptr file_device() {
    return audio_file_init(0);
}

TEST_F(Devices, SetfmtFindsCodecsAndFillsFramesPerPacket) {
    device_ptr d = file_device();
    ASSERT_TRUE(d);
    auto* ad = static_cast<audio_device*>(d.get());
    struct {
        media_fmt req;
        const char* codec;  // null: refused
        uint16_t fpp_after;
        size_t capture;
    } cases[] = {
        {fmt("alaw", 8), "alaw", 20, 320},
        {fmt("other", 0), "ulaw", 20, 320},  // payload type wins over the name
        {fmt("gsm", 255), "gsm", 1, 320},    // 255 matches by name only
        {fmt("gsm", 3, 2), "gsm", 2, 640},
        {fmt("alaw", 255, 10), "alaw", 10, 160},
        {fmt("g729", 18), nullptr, 0, 0},
        {fmt("alaw", 255, 5000), nullptr, 0, 0},  // a capture the device cannot take
    };
    for (auto& c : cases) {
        media_fmt req = c.req;
        int ch = d->open(&req, 0, 3);
        if (!c.codec) {
            EXPECT_EQ(ch, -1) << c.req.name;
            continue;
        }
        ASSERT_GE(ch, 0) << c.req.name;
        EXPECT_EQ(d->getfmt(ch)->name, c.codec);
        EXPECT_EQ(req.frames_per_packet, c.fpp_after);
        EXPECT_EQ(ad->channel(ch)->capture_size, c.capture);
        EXPECT_EQ(ad->channel(ch)->kind, KIND_LINEAR);
        EXPECT_EQ(d->close(ch), 0);
    }
    // A refused open leaves its slot free: all 16 channels still open.
    std::vector<int> chans;
    for (int i = 0; i < 16; ++i) {
        media_fmt req = fmt("alaw", 8);
        chans.push_back(d->open(&req, 0, 3));
        EXPECT_EQ(chans.back(), i);
    }
    media_fmt req = fmt("alaw", 8);
    EXPECT_EQ(d->open(&req, 0, 3), -1);
}

TEST_F(Devices, BadChannelsAndSidesAreRefused) {
    device_ptr d = file_device();
    media_fmt req = fmt("alaw", 8);
    int w = d->open(&req, 0, DEV_MODE_PLAYBACK);
    ASSERT_GE(w, 0);
    auto cb = [](void*, audio_device_ops*, int, uint32_t) {};
    EXPECT_EQ(d->poll(w, DEV_SIDE_READ, nullptr, cb), -1);
    EXPECT_EQ(static_cast<audio_device*>(d.get())->channel(w)->read_cb, nullptr);
    uint8_t buf[64];
    for (int bad : {-1, 5, 16, 1000}) {
        EXPECT_EQ(d->close(bad), -1);
        EXPECT_EQ(d->setfmt(bad, &req), -1);
        EXPECT_EQ(d->getfmt(bad), nullptr);
        EXPECT_EQ(d->write(bad, buf), -1);
        EXPECT_EQ(d->read(bad, buf), -1);
        EXPECT_EQ(d->skip(bad, buf), -1);
        EXPECT_EQ(d->poll(bad, 1, nullptr, nullptr), -1);
    }
    // No capture yet: read has nothing to encode.
    EXPECT_EQ(d->read(w, buf), -1);
    // Open without a format: no codec, nothing to convert.
    int n = d->open(nullptr, 0, 3);
    ASSERT_GE(n, 0);
    EXPECT_EQ(d->getfmt(n), nullptr);
    EXPECT_EQ(d->write(n, buf), -1);
    EXPECT_FALSE(d->has_conference());
}

TEST_F(Devices, WriteAndSkipThroughTheDecoder) {
    device_ptr d = file_device();
    auto* ad = static_cast<audio_device*>(d.get());
    media_fmt req = fmt("alaw", 8);
    int ch = d->open(&req, 0, 3);
    auto pkt = rtp_packet(8, 4000, std::vector<uint8_t>(80, 0xD5));
    EXPECT_EQ(d->skip(ch, pkt), 160);
    EXPECT_EQ(ad->channel(ch)->playback_pos, 80u);
    EXPECT_EQ(d->write(ch, pkt), 160);
    EXPECT_EQ(ad->channel(ch)->playback_len, 160u);
    EXPECT_EQ(ad->channel(ch)->playback_ts, 4080u);
    // A packet of another payload type plays nothing.
    EXPECT_EQ(d->write(ch, rtp_packet(0, 9, {1, 2})), 0);
    EXPECT_EQ(ad->channel(ch)->playback_len, 0u);
    // Bytes shorter than an RTP header are dropped.
    std::vector<uint8_t> junk = {0x8F, 8, 0, 0, 0};
    EXPECT_EQ(d->write(ch, junk), 0);
}

// ---------------------------------------------------------------- file device

struct recorder {
    audio_device* dev = nullptr;
    int ch = 0;
    std::vector<std::vector<uint8_t>> captures;
    std::vector<timer_time> when;
    std::vector<std::vector<uint8_t>> packets;
    std::deque<std::vector<uint8_t>> to_play;
    int write_calls = 0;
    bool silence_when_empty = false;

    static void on_read(void* arg, audio_device_ops*, int side, uint32_t) {
        auto* r = static_cast<recorder*>(arg);
        EXPECT_EQ(side, DEV_SIDE_READ);
        audio_channel* c = r->dev->channel(r->ch);
        r->captures.emplace_back(c->capture_buf.begin(), c->capture_buf.end());
        r->when.push_back(g_now);
        std::vector<uint8_t> buf(1500, 0);
        buf[0] = 0x80;
        int n = r->dev->read(r->ch, buf);
        if (n > 0) r->packets.emplace_back(buf.begin(), buf.begin() + n);
    }
    static void on_write(void* arg, audio_device_ops*, int side, uint32_t) {
        auto* r = static_cast<recorder*>(arg);
        EXPECT_EQ(side, DEV_SIDE_WRITE);
        ++r->write_calls;
        if (r->to_play.empty()) {
            if (r->silence_when_empty) r->dev->write(r->ch, {});
            return;
        }
        r->dev->write(r->ch, r->to_play.front());
        r->to_play.pop_front();
    }
};

TEST_F(Devices, FileCaptureLoopsOverItsContents) {
    std::vector<uint8_t> contents(1000);
    for (size_t i = 0; i < contents.size(); ++i)
        contents[i] = static_cast<uint8_t>(i * 7 + i / 256);
    qdtest::write_file(tmp.path("in.pcm"), contents);
    setenv("AUFILE", tmp.path("in.pcm").c_str(), 1);
    device_ptr d = audio_file_init(1);
    ASSERT_TRUE(d);
    EXPECT_EQ(g_realtime_calls > 0, true);  // asked, failed, only logged
    recorder r;
    r.dev = static_cast<audio_device*>(d.get());
    media_fmt req = fmt("alaw", 8);
    r.ch = d->open(&req, 0, DEV_MODE_CAPTURE);
    ASSERT_GE(r.ch, 0);
    timer_time start = g_now;
    ASSERT_EQ(d->poll(r.ch, DEV_SIDE_READ, &r, recorder::on_read), 0);
    advance_to(start + 90'000);
    ASSERT_EQ(r.captures.size(), 5u);  // at 0, 20, 40, 60 and 80 ms
    for (size_t i = 0; i < r.when.size(); ++i) EXPECT_EQ(r.when[i] - r.when[0], 20'000 * i);
    auto at = [&](size_t off, size_t n) {
        std::vector<uint8_t> v;
        for (size_t i = 0; i < n; ++i) v.push_back(contents[(off + i) % 1000]);
        return v;
    };
    EXPECT_EQ(r.captures[0], at(0, 320));
    EXPECT_EQ(r.captures[3], at(960, 320));  // last 40 bytes, then the first 280
    EXPECT_EQ(r.captures[4], at(280, 320));
    // The packets: A-law of the samples, 160-sample timestamp steps.
    ASSERT_EQ(r.packets.size(), 5u);
    for (size_t i = 1; i < r.packets.size(); ++i)
        EXPECT_EQ(rtp::timestamp(r.packets[i].data()) - rtp::timestamp(r.packets[i - 1].data()),
                  160u);
    EXPECT_EQ(r.packets[0].size(), 172u);
    EXPECT_EQ(r.packets[0][12], g711::linear2alaw(g711::load_le16(contents.data())));
    // Disarming stops the capture.
    ASSERT_EQ(d->poll(r.ch, DEV_SIDE_READ, nullptr, nullptr), 0);
    advance_to(g_now + 100'000);
    EXPECT_EQ(r.captures.size(), 5u);
}

TEST_F(Devices, FileWithoutContentsCapturesSilence) {
    setenv("AUFILE", tmp.path("absent.pcm").c_str(), 1);
    device_ptr d = audio_file_init(0);
    ASSERT_TRUE(d);
    EXPECT_EQ(audio_file_init(4), nullptr);
    recorder r;
    r.dev = static_cast<audio_device*>(d.get());
    media_fmt req = fmt("ulaw", 0);
    r.ch = d->open(&req, 0, DEV_MODE_CAPTURE);
    d->poll(r.ch, DEV_SIDE_READ, &r, recorder::on_read);
    advance_to(g_now + 10'000);
    ASSERT_EQ(r.captures.size(), 1u);
    EXPECT_EQ(r.captures[0], std::vector<uint8_t>(320, 0));
}

TEST_F(Devices, FilePlaybackLandsInThePatternFileForEachCodec) {
    struct {
        const char* codec;
        uint8_t pt;
    } const cases[] = {{"alaw", 8}, {"ulaw", 0}, {"gsm", 3}};
    for (const auto& c : cases) {
        std::string pattern = tmp.path(std::string("out-") + c.codec + "-%d.raw");
        setenv("AUFILEPAT", pattern.c_str(), 1);
        device_ptr d = audio_file_init(2);
        ASSERT_TRUE(d);
        recorder r;
        r.dev = static_cast<audio_device*>(d.get());
        media_fmt req = fmt(c.codec, c.pt);
        r.ch = d->open(&req, 0, DEV_MODE_PLAYBACK);
        ASSERT_GE(r.ch, 0) << c.codec;
        // Packets and what a decoder of our own makes of them.
        auto cdc = c.pt == 3   ? create_gsm_codec()
                   : c.pt == 8 ? create_g711alaw_codec()
                               : create_g711ulaw_codec();
        media_fmt f = cdc->format();
        auto dec = cdc->create_decoder(f, KIND_LINEAR);
        auto enc = cdc->create_encoder(f, KIND_LINEAR);
        codec_channel cap, ref;
        cap.capture_size = 320;
        std::vector<uint8_t> expected;
        for (int k = 0; k < 6; ++k) {
            cap.capture_buf.assign(320, 0);
            for (size_t i = 0; i < 320; i += 2)
                g711::store_le16(&cap.capture_buf[i],
                                 static_cast<int16_t>((i * 97 + k * 1000) % 20000 - 10000));
            std::vector<uint8_t> buf(1500, 0);
            buf[0] = 0x80;
            int n = enc->convert(cap, buf);
            ASSERT_GT(n, 0);
            buf.resize(static_cast<size_t>(n));
            r.to_play.push_back(buf);
            int m = dec->convert(ref, buf);
            expected.insert(expected.end(), ref.playback_buf.begin(), ref.playback_buf.begin() + m);
        }
        timer_time start = g_now;
        ASSERT_EQ(d->poll(r.ch, DEV_SIDE_WRITE, &r, recorder::on_write), 0);
        advance_to(start + 119'000);  // six periods of 20 ms
        EXPECT_EQ(r.write_calls, 6) << c.codec;
        d.reset();
        std::string name = tmp.path(std::string("out-") + c.codec + "-0.raw");
        EXPECT_EQ(qdtest::read_file(name), expected) << c.codec;
    }
}

TEST_F(Devices, FileDisarmingTheReadSideEndsPlaybackToo) {
    device_ptr d = audio_file_init(0);
    recorder r;
    r.dev = static_cast<audio_device*>(d.get());
    media_fmt req = fmt("alaw", 8);
    r.ch = d->open(&req, 0, 3);
    d->poll(r.ch, DEV_SIDE_READ, &r, recorder::on_read);
    d->poll(r.ch, DEV_SIDE_WRITE, &r, recorder::on_write);
    advance_to(g_now + 50'000);
    EXPECT_GT(r.write_calls, 0);
    EXPECT_GT(r.captures.size(), 0u);
    ASSERT_EQ(d->poll(r.ch, DEV_SIDE_READ, nullptr, nullptr), 0);
    int calls = r.write_calls;
    advance_to(g_now + 100'000);
    EXPECT_EQ(r.write_calls, calls);
    EXPECT_NE(r.dev->channel(r.ch)->write_cb, nullptr);  // still stored
    // Arming the write side again starts it once more.
    d->poll(r.ch, DEV_SIDE_WRITE, &r, recorder::on_write);
    advance_to(g_now + 30'000);
    EXPECT_GT(r.write_calls, calls);
}

TEST_F(Devices, FilePatternsThatAreNotOneNumberAreRefused) {
    struct {
        const char* pattern;
        bool opens;
        const char* file;
    } const cases[] = {
        {"plain.raw", true, "plain.raw"},   {"num%d.raw", true, "num0.raw"},
        {"pct%%%d.raw", true, "pct%0.raw"}, {"str%s.raw", false, nullptr},
        {"two%d%d.raw", false, nullptr},    {"n%n.raw", false, nullptr},
    };
    for (const auto& c : cases) {
        setenv("AUFILEPAT", tmp.path(c.pattern).c_str(), 1);
        device_ptr d = audio_file_init(0);
        ASSERT_TRUE(d);
        media_fmt req = fmt("alaw", 8);
        int ch = d->open(&req, 0, DEV_MODE_PLAYBACK);
        EXPECT_EQ(ch >= 0, c.opens) << c.pattern;
        if (c.file) {
            EXPECT_EQ(access(tmp.path(c.file).c_str(), F_OK), 0) << c.pattern;
        }
        // A capture-only channel needs no output file.
        EXPECT_GE(d->open(&req, 0, DEV_MODE_CAPTURE), 0);
    }
    // The per-index pattern wins over the general one.
    setenv("AUFILEPAT1", tmp.path("one.raw").c_str(), 1);
    setenv("AUFILEPAT", tmp.path("any.raw").c_str(), 1);
    device_ptr d = audio_file_init(1);
    EXPECT_EQ(*static_cast<audio_file_device*>(d.get())->pattern(), tmp.path("one.raw"));
}

// ---------------------------------------------------------------- OSS device

TEST_F(Devices, OssConfiguresItsNodes) {
    struct {
        const char* record;
        const char* play;
        std::map<unsigned long, int> answer;
        bool ok;
        std::vector<std::string> opened;
        size_t requests;
    } const cases[] = {
        {nullptr, nullptr, {}, true, {"/dev/dsp rw"}, 3},
        {"/x/rec", nullptr, {}, true, {"/x/rec rw"}, 3},
        {"/x/rec", "/x/play", {}, true, {"/x/rec r", "/x/play w"}, 6},
        {nullptr, nullptr, {{kSndctlDspSpeed, 8012}}, false, {"/dev/dsp rw"}, 3},
        {nullptr, nullptr, {{kSndctlDspSetfmt, 8}}, false, {"/dev/dsp rw"}, 1},
        {nullptr, nullptr, {{kSndctlDspChannels, 2}}, false, {"/dev/dsp rw"}, 2},
    };
    for (const auto& c : cases) {
        fake_driver drv;
        drv.answer = c.answer;
        set_sound_io(&drv);
        if (c.record)
            setenv("RECORD_DEV", c.record, 1);
        else
            unsetenv("RECORD_DEV");
        if (c.play)
            setenv("PLAY_DEV", c.play, 1);
        else
            unsetenv("PLAY_DEV");
        device_ptr d = audio_dsp_init(7);
        EXPECT_EQ(d != nullptr, c.ok);
        EXPECT_EQ(drv.opened, c.opened);
        ASSERT_EQ(drv.requests.size(), c.requests);
        const std::pair<unsigned long, long> order[] = {
            {kSndctlDspSetfmt, 16}, {kSndctlDspChannels, 1}, {kSndctlDspSpeed, 8000}};
        for (size_t i = 0; i < drv.requests.size(); ++i) EXPECT_EQ(drv.requests[i], order[i % 3]);
        set_sound_io(nullptr);
    }
    fake_driver drv;
    drv.missing = {"/dev/dsp"};
    set_sound_io(&drv);
    unsetenv("RECORD_DEV");
    unsetenv("PLAY_DEV");
    EXPECT_EQ(audio_dsp_init(0), nullptr);
}

TEST_F(Devices, OssCapturePacingAndErrors) {
    fake_driver drv;
    set_sound_io(&drv);
    device_ptr d = audio_dsp_init(0);
    ASSERT_TRUE(d);
    recorder r;
    r.dev = static_cast<audio_device*>(d.get());
    media_fmt req = fmt("alaw", 8);
    r.ch = d->open(&req, 0, DEV_MODE_CAPTURE);
    ASSERT_GE(r.ch, 0);
    EXPECT_EQ(r.dev->channel(r.ch)->capture_size, 320u);
    // Only one capturing channel.
    EXPECT_EQ(d->open(&req, 0, DEV_MODE_CAPTURE), -1);
    int play = d->open(&req, 0, DEV_MODE_PLAYBACK);
    EXPECT_GE(play, 0);

    // 20 ms of audio arrives in two halves, then nothing for a while, then a bad error.
    std::vector<uint8_t> half(160);
    for (size_t i = 0; i < half.size(); ++i) half[i] = static_cast<uint8_t>(i);
    drv.reads = {half, half, half, half};
    timer_time start = g_now;
    d->poll(r.ch, DEV_SIDE_READ, &r, recorder::on_read);
    advance_to(start + 100'000);
    ASSERT_EQ(r.captures.size(), 2u);
    std::vector<uint8_t> full = half;
    full.insert(full.end(), half.begin(), half.end());
    EXPECT_EQ(r.captures[0], full);
    EXPECT_EQ(r.packets.size(), 2u);
    // EAGAIN keeps polling: new data are picked up.
    drv.reads = {full};
    advance_to(g_now + 10'000);
    EXPECT_EQ(r.captures.size(), 3u);
    // Any other error stops the capture for good.
    drv.read_errno = EIO;
    advance_to(g_now + 10'000);
    drv.reads = {full};
    advance_to(g_now + 50'000);
    EXPECT_EQ(r.captures.size(), 3u);
    // Only one playing channel either.
    EXPECT_EQ(d->open(&req, 0, DEV_MODE_PLAYBACK), -1);
    // Closing and reopening lets a new channel capture.
    EXPECT_EQ(d->close(r.ch), 0);
    EXPECT_GE(d->open(&req, 0, DEV_MODE_CAPTURE), 0);
}

TEST_F(Devices, OssPlaybackWritesWhatItIsGiven) {
    fake_driver drv;
    set_sound_io(&drv);
    device_ptr d = audio_dsp_init(0);
    recorder r;
    r.dev = static_cast<audio_device*>(d.get());
    media_fmt req = fmt("ulaw", 0);
    r.ch = d->open(&req, 0, DEV_MODE_PLAYBACK);
    std::vector<uint8_t> expected;
    for (int k = 0; k < 3; ++k) {
        std::vector<uint8_t> payload(160);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i + k * 50);
        r.to_play.push_back(rtp_packet(0, 160u * k, payload));
        for (uint8_t u : payload) {
            uint8_t b[2];
            g711::store_le16(b, g711::ulaw2linear(u));
            expected.insert(expected.end(), b, b + 2);
        }
    }
    r.silence_when_empty = true;  // as a media unit does: comfort noise when nothing came
    d->poll(r.ch, DEV_SIDE_WRITE, &r, recorder::on_write);
    advance_to(g_now + 200'000);
    ASSERT_GE(drv.written.size(), expected.size());
    EXPECT_EQ(std::vector<uint8_t>(drv.written.begin(), drv.written.begin() + 960), expected);
    EXPECT_EQ(std::count(drv.written.begin() + 960, drv.written.end(), 0),
              static_cast<long>(drv.written.size() - 960));
    // 200 ms at 16 bytes per ms, give or take the period in progress.
    EXPECT_NEAR(static_cast<double>(drv.written.size()), 3200.0, 320.0);
    // Disarmed: the timer may run on but calls no callback.
    int calls = r.write_calls;
    d->poll(r.ch, DEV_SIDE_WRITE, nullptr, nullptr);
    advance_to(g_now + 100'000);
    EXPECT_EQ(r.write_calls, calls);
}

// ---------------------------------------------------------------- EP7211 device

void run_loop_once() {
    int n = sockreg_poll(0);
    if (n > 0) dispatch_sock_events(n);
    pfd_defragment();
}

TEST_F(Devices, Ep7211NodesLawsAndBlocks) {
    fake_driver drv;
    drv.use_pipes = true;
    set_sound_io(&drv);
    set_options({{"record-device", "/x/rec"}});
    device_ptr d = audio_ep7211_init(3);
    ASSERT_TRUE(d);
    EXPECT_EQ(drv.opened, (std::vector<std::string>{"/x/rec3 r", "/x/rec3 w"}));
    EXPECT_GT(g_realtime_calls, 0);
    auto* ep = static_cast<audio_ep7211_device*>(d.get());

    recorder r;
    r.dev = ep;
    media_fmt req = fmt("alaw", 8);
    r.ch = d->open(&req, 0, 3);
    ASSERT_GE(r.ch, 0);
    EXPECT_EQ(ep->channel(r.ch)->kind, KIND_ALAW);
    EXPECT_EQ(ep->channel(r.ch)->capture_size, 160u);
    drv.requests.clear();
    ASSERT_EQ(d->poll(r.ch, DEV_SIDE_READ | DEV_SIDE_WRITE, &r, recorder::on_read), 0);
    // Both sides armed with the read callback for the read side ...
    ASSERT_EQ(d->poll(r.ch, DEV_SIDE_WRITE, &r, recorder::on_write), 0);
    EXPECT_EQ(drv.requests, (std::vector<std::pair<unsigned long, long>>{
                                {kEp7211SetLaw, 1},
                                {kEp7211CaptureBlock, 160},
                                {kEp7211SetLaw, 1},
                                {kEp7211PlaybackBlock, 80},
                                {kEp7211SetLaw, 1},
                                {kEp7211PlaybackBlock, 80},
                            }));
    // A second channel may neither capture nor play.
    media_fmt req2 = fmt("ulaw", 0);
    int other = d->open(&req2, 0, 3);
    ASSERT_GE(other, 0);
    EXPECT_EQ(d->poll(other, DEV_SIDE_READ, &r, recorder::on_read), -1);
    EXPECT_EQ(d->poll(other, DEV_SIDE_WRITE, &r, recorder::on_write), -1);

    // Nothing to play: 40 bytes of A-law silence and a call for data.
    int play_end = drv.other_end["/x/rec3 w"];
    int rec_end = drv.other_end["/x/rec3 r"];
    run_loop_once();
    uint8_t got[512];
    ssize_t n = ::read(play_end, got, sizeof got);
    ASSERT_EQ(n, 40);
    EXPECT_EQ(std::count(got, got + 40, 0x55), 40);
    EXPECT_EQ(r.write_calls, 1);
    // With data: the callback's packet is played as its A-law bytes.
    std::vector<uint8_t> payload(80, 0x21);
    r.to_play.push_back(rtp_packet(8, 0, payload));
    run_loop_once();  // silence again; the write callback takes the packet
    run_loop_once();  // the packet is played
    n = ::read(play_end, got, sizeof got);
    ASSERT_EQ(n, 120);
    EXPECT_EQ(std::count(got, got + 40, 0x55), 40);
    EXPECT_EQ(std::vector<uint8_t>(got + 40, got + 120), payload);
    EXPECT_EQ(r.write_calls, 3);
    // Captured bytes come back as an RTP packet once 160 are in.
    std::vector<uint8_t> chip(160, 0x2A);
    ASSERT_EQ(::write(rec_end, chip.data(), 100), 100);
    run_loop_once();
    EXPECT_TRUE(r.captures.empty());
    ASSERT_EQ(::write(rec_end, chip.data() + 100, 60), 60);
    run_loop_once();
    ASSERT_EQ(r.packets.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(r.packets[0].begin() + 12, r.packets[0].end()), chip);
    // Disarming only the read side hands the device the mask 0: playback ends too.
    ASSERT_EQ(d->poll(r.ch, DEV_SIDE_READ, nullptr, nullptr), 0);
    EXPECT_EQ(ep->capturing(), nullptr);
    EXPECT_EQ(ep->playing(), nullptr);
    EXPECT_NE(ep->channel(r.ch)->write_cb, nullptr);
    EXPECT_FALSE(sock_is_registered(play_end, ep->channel(r.ch), nullptr));
}

TEST_F(Devices, Ep7211OpeningAndFailingRequests) {
    struct {
        int index;
        std::set<std::string> missing;
        std::map<std::string, std::string> options;
        bool ok;
        std::vector<std::string> opened;
    } const cases[] = {
        {0, {}, {}, true, {"/dev/audio0 r", "/dev/audio0 w"}},
        {0,
         {"/dev/audio0"},
         {},
         true,
         {"/dev/audio0 r", "/dev/audio r", "/dev/audio0 w", "/dev/audio w"}},
        {2, {"/dev/audio2"}, {}, false, {"/dev/audio2 r"}},
        {1,
         {},
         {{"record-device", "/r/a"}, {"playback-device", "/p/b"}},
         true,
         {"/r/a1 r", "/p/b1 w"}},
    };
    for (const auto& c : cases) {
        fake_driver drv;
        drv.use_pipes = true;
        drv.missing = c.missing;
        set_sound_io(&drv);
        set_options(c.options);
        device_ptr d = audio_ep7211_init(c.index);
        EXPECT_EQ(d != nullptr, c.ok);
        EXPECT_EQ(drv.opened, c.opened);
        d.reset();
        set_sound_io(nullptr);
    }
    // A refused law request fails the format; a refused block size fails the arming.
    fake_driver drv;
    drv.use_pipes = true;
    set_sound_io(&drv);
    set_options({});
    device_ptr d = audio_ep7211_init(0);
    media_fmt req = fmt("ulaw", 0);
    int ch = d->open(&req, 0, 3);
    ASSERT_GE(ch, 0);
    drv.fail_request = {kEp7211CaptureBlock};
    auto cb = [](void*, audio_device_ops*, int, uint32_t) {};
    EXPECT_EQ(d->poll(ch, DEV_SIDE_READ, nullptr, cb), -1);
    drv.fail_request = {kEp7211SetLaw};
    EXPECT_EQ(d->poll(ch, DEV_SIDE_WRITE, nullptr, cb), -1);
    // Neither GSM nor linear fits the chip's laws: GSM is converted to A-law.
    media_fmt g = fmt("gsm", 3);
    drv.fail_request = {};
    int gch = d->open(&g, 0, 3);
    ASSERT_GE(gch, 0);
    EXPECT_EQ(static_cast<audio_device*>(d.get())->channel(gch)->kind, KIND_ALAW);
}

// ---------------------------------------------------------------- dummy device

TEST_F(Devices, DummyTakesPacketsAtItsPace) {
    device_ptr d = dummy_dev_init(5);
    media_fmt req = fmt("g729a", 255);
    int ch = d->open(&req, 0, 3);
    ASSERT_GE(ch, 0);
    EXPECT_EQ(req.frames_per_packet, 2);
    EXPECT_EQ(d->getfmt(ch)->name, "g729a");
    uint8_t buf[100] = {};
    EXPECT_EQ(d->read(ch, buf), 0);
    EXPECT_EQ(d->write(ch, std::span<const uint8_t>(buf, 33)), 33);
    EXPECT_EQ(d->skip(ch, std::span<const uint8_t>(buf, 20)), 20);
    EXPECT_EQ(d->write(99, buf), -1);

    struct counter {
        audio_device_ops* dev;
        int ch;
        std::vector<timer_time> at;
        static void cb(void* arg, audio_device_ops* dev, int side, uint32_t ts) {
            auto* c = static_cast<counter*>(arg);
            EXPECT_EQ(side, DEV_SIDE_WRITE);
            EXPECT_EQ(ts, 0u);
            c->at.push_back(g_now);
            uint8_t pkt[44] = {};
            dev->write(c->ch, pkt);  // each packet takes 5 ms
        }
    } c{d.get(), ch, {}};
    timer_time start = g_now;
    d->poll(ch, DEV_SIDE_WRITE, &c, counter::cb);
    advance_to(start + 50'000);
    // Each packet takes 5 ms; the next is asked for 4 ms before the last one is done.
    ASSERT_GE(c.at.size(), 5u);
    EXPECT_EQ(c.at[0], start);
    for (size_t k = 1; k < c.at.size(); ++k) EXPECT_EQ(c.at[k], start + 1000 + 5000 * (k - 1)) << k;
    d->poll(ch, DEV_SIDE_WRITE, nullptr, nullptr);
    size_t seen = c.at.size();
    advance_to(g_now + 50'000);
    EXPECT_EQ(c.at.size(), seen);
    // 16 channels at most.
    for (int i = 1; i < 16; ++i) EXPECT_GE(d->open(&req, 0, 3), 0);
    EXPECT_EQ(d->open(&req, 0, 3), -1);
    EXPECT_EQ(d->close(ch), 0);
    EXPECT_EQ(d->close(ch), -1);
}

}  // namespace
