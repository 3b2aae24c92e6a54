// The voice and fax devices against the DSP simulator: a tone through two bridged lines in each
// codec, RTP timestamps across the DSP's 16-bit wrap, the requests that arming sends, T.38
// fragments on the wire and packets read back whole, conferences.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>

#include "framework/sockreg.h"
#include "platform/vpdsp/vpdsp.h"
#include "qd/vp/vpdsp.h"
#include "tests/vpdev/opts.h"
#include "tests/vpdev/sim.h"

using namespace std::chrono_literals;

namespace {

media_fmt format(const char* name, uint8_t pt = qdproto::kNoPayloadType, uint16_t fpp = 0) {
    media_fmt f;
    f.name = name;
    f.payload_type = pt;
    f.frames_per_packet = fpp;
    return f;
}

// Carries every packet read from one device channel to another device channel.
struct Bridge {
    audio_device_ops* from = nullptr;
    int from_ch = -1;
    audio_device_ops* to = nullptr;
    int to_ch = -1;
    uint16_t seq = 0;
    std::vector<uint32_t> stamps;
    std::vector<std::vector<uint8_t>> packets;
    int written = 0, refused = 0;

    static void on_read(void* arg, audio_device_ops*, int side, uint32_t) {
        auto* b = static_cast<Bridge*>(arg);
        if (side != DEV_SIDE_READ) return;
        std::vector<uint8_t> pkt(1500, 0);
        pkt[0] = 0x80;
        pkt[2] = uint8_t(b->seq >> 8);
        pkt[3] = uint8_t(b->seq);
        ++b->seq;
        int n = b->from->read(b->from_ch, pkt);
        if (n <= 0) return;
        pkt.resize(size_t(n));
        // As a control unit does before the packet goes on: the packet interface's packets
        // take the channel's payload type here.
        if (auto* vp = dynamic_cast<vpdsp_device*>(b->from);
            vp && vp->kind() == vpdsp_device::variant::rtpdata)
            vp->raw2rtp(b->from_ch, pkt);
        b->stamps.push_back(uint32_t(pkt[4]) << 24 | uint32_t(pkt[5]) << 16 |
                            uint32_t(pkt[6]) << 8 | pkt[7]);
        b->packets.push_back(pkt);
        if (b->to) (b->to->write(b->to_ch, pkt) > 0 ? b->written : b->refused)++;
    }
    static void on_write(void*, audio_device_ops*, int, uint32_t) {}
};

std::vector<int16_t> load_raw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

size_t file_samples(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? size_t(in.tellg()) / 2 : 0;
}

// Best normalised correlation of y with the simulator's two-tone over every alignment.
double tone_correlation(const std::vector<int16_t>& y, int f1, int f2) {
    std::vector<double> ref(8000);
    for (size_t i = 0; i < ref.size(); ++i)
        ref[i] =
            std::sin(2 * M_PI * f1 * double(i) / 8000) + std::sin(2 * M_PI * f2 * double(i) / 8000);
    double yy = 0;
    for (int16_t v : y) yy += double(v) * v;
    if (yy == 0) return 0;
    double best = 0;
    for (size_t lag = 0; lag < ref.size(); ++lag) {
        double xy = 0, xx = 0;
        for (size_t i = 0; i < y.size(); ++i) {
            double r = ref[(lag + i) % ref.size()];
            xy += r * y[i];
            xx += r * r;
        }
        best = std::max(best, xy / std::sqrt(xx * yy));
    }
    return best;
}

class VpdevVoice : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(sim.ok()); }
    Sim sim;
};

}  // namespace

struct BridgeCase {
    const char* codec;
    uint8_t pt;
    double least;
    bool packet_interface = false;
};

class VpdevBridge : public ::testing::TestWithParam<BridgeCase> {};

TEST_P(VpdevBridge, ToneFromLineZeroIsHeardOnLineOne) {
    const BridgeCase& c = GetParam();
    Sim sim(c.packet_interface ? std::vector<std::string>{"--caps", "1"}
                               : std::vector<std::string>{});
    ASSERT_TRUE(sim.ok());
    ScopedOptions opts({{"vpdsp-device", sim.base()}});
    device_ptr d0 = vpdsp_init(0), d1 = vpdsp_init(1);
    ASSERT_TRUE(d0 && d1);
    media_fmt f0 = format(c.codec, c.pt), f1 = format(c.codec, c.pt);
    int ch0 = d0->open(&f0, 1, DEV_MODE_CAPTURE);
    int ch1 = d1->open(&f1, 2, DEV_MODE_PLAYBACK);
    ASSERT_GE(ch0, 0);
    ASSERT_GE(ch1, 0);
    Bridge b;
    b.from = d0.get();
    b.from_ch = ch0;
    b.to = d1.get();
    b.to_ch = ch1;
    ASSERT_EQ(0, d1->poll(ch1, DEV_SIDE_WRITE, &b, Bridge::on_write));
    ASSERT_EQ(0, d0->poll(ch0, DEV_SIDE_READ, &b, Bridge::on_read));
    std::string rec = sim.dir() + "/line1.raw";
    ASSERT_EQ("ok", sim.ctl("play 0 tone:697,1209"));
    ASSERT_EQ("ok", sim.ctl("record 1 " + rec));
    ASSERT_TRUE(run_loop_until([&] { return file_samples(rec) >= 12000; }, 15s));
    sim.ctl("record 1 stop");
    EXPECT_EQ(0, b.refused);
    EXPECT_GT(b.written, 20);
    auto y = load_raw(rec);
    // The last half second, well after the path has filled.
    std::vector<int16_t> tail(y.end() - 4000, y.end());
    double r = tone_correlation(tail, 697, 1209);
    std::fprintf(stderr, "correlation %s: %.3f\n", c.codec, r);
    EXPECT_GT(r, c.least) << c.codec;
    EXPECT_EQ(0, d0->close(ch0));
    EXPECT_EQ(0, d1->close(ch1));
}

INSTANTIATE_TEST_SUITE_P(Codecs, VpdevBridge,
                         ::testing::Values(BridgeCase{"ulaw", 0, 0.9}, BridgeCase{"alaw", 8, 0.9},
                                           BridgeCase{"gsm", 3, 0.8}, BridgeCase{"g729", 18, 0.8},
                                           BridgeCase{"ulaw", 0, 0.9, true},
                                           BridgeCase{"gsm", 3, 0.8, true}),
                         [](const auto& info) {
                             return std::string(info.param.codec) +
                                    (info.param.packet_interface ? "_packets" : "");
                         });

TEST(VpdevWrap, RtpTimestampsRiseAcrossTheDspWrap) {
    Sim sim({"--ts-start", "65400"});
    ASSERT_TRUE(sim.ok());
    ScopedOptions opts({{"vpdsp-device", sim.base()}});
    device_ptr d0 = vpdsp_init(0);
    ASSERT_TRUE(d0);
    media_fmt f = format("ulaw", 0);
    int ch = d0->open(&f, 1, DEV_MODE_CAPTURE);
    ASSERT_GE(ch, 0);
    EXPECT_EQ(20, f.frames_per_packet);  // the default filled in
    Bridge b;
    b.from = d0.get();
    b.from_ch = ch;
    ASSERT_EQ(0, d0->poll(ch, DEV_SIDE_READ, &b, Bridge::on_read));
    ASSERT_TRUE(run_loop_until([&] { return b.stamps.size() >= 8; }));
    EXPECT_EQ(130800u, b.stamps[0]);
    for (size_t i = 1; i < b.stamps.size(); ++i) EXPECT_EQ(b.stamps[i - 1] + 160, b.stamps[i]) << i;
    EXPECT_GT(b.stamps.back(), 131072u);
    // 160 samples of u-law behind a 12-byte header; the first packet carries the marker.
    EXPECT_EQ(172u, b.packets[0].size());
    EXPECT_EQ(0x80, b.packets[0][1]);
    EXPECT_EQ(0x00, b.packets[1][1]);
}

TEST_F(VpdevVoice, SilenceDescriptorGoesAloneAndTheTalkAfterItIsMarked) {
    ScopedOptions opts({{"vpdsp-device", sim.base()}});
    device_ptr d = vpdsp_init(0);
    ASSERT_TRUE(d);
    media_fmt f = format("g729ab", 18, 2);
    int ch = d->open(&f, 1, DEV_MODE_CAPTURE);
    Bridge b;
    b.from = d.get();
    b.from_ch = ch;
    ASSERT_EQ(0, d->poll(ch, DEV_SIDE_READ, &b, Bridge::on_read));
    // The handset is silent: the DSP sends a 2-byte descriptor, handed on at once.
    auto payload = [&](size_t i) { return b.packets[i].size() - 12; };
    auto find = [&](size_t from, size_t bytes) {
        for (size_t i = from; i < b.packets.size(); ++i)
            if (payload(i) == bytes) return i;
        return size_t(-1);
    };
    ASSERT_TRUE(run_loop_until([&] { return find(0, 2) != size_t(-1); }, 5s));
    ASSERT_EQ("ok", sim.ctl("play 0 tone:697,1209"));
    size_t sid = find(0, 2);
    ASSERT_TRUE(run_loop_until(
        [&] { return find(sid, 20) != size_t(-1) && b.packets.size() > find(sid, 20) + 1; }, 5s));
    size_t talk = find(sid, 20);
    EXPECT_EQ(0x80 | 18, b.packets[talk][1]);
    EXPECT_EQ(18, b.packets[talk + 1][1]);
    EXPECT_EQ(20u, payload(talk + 1));
}

TEST_F(VpdevVoice, ALineWhoseNodeHangsUpIsNoLongerPolled) {
    ScopedOptions opts({{"vpdsp-device", sim.base()}});
    device_ptr d = vpdsp_init(0);
    ASSERT_TRUE(d);
    media_fmt f = format("ulaw", 0, 20);
    int ch = d->open(&f, 1, DEV_MODE_CAPTURE);
    Bridge b;
    b.from = d.get();
    b.from_ch = ch;
    ASSERT_EQ(0, d->poll(ch, DEV_SIDE_READ, &b, Bridge::on_read));
    vpdsp_line* l = vpdsp_line_record(0);
    ASSERT_TRUE(run_loop_until([&] { return !b.packets.empty(); }));
    sim.stop();
    EXPECT_TRUE(run_loop_until(
        [&] { return !sock_is_registered(l->fd, l, vpdsp_device::on_readable); }, 5s));
    EXPECT_EQ(0, d->close(ch));
}

TEST_F(VpdevVoice, ArmingAndDisarmingSendTheLineRequests) {
    ScopedOptions opts({{"vpdsp-device", sim.base()}, {"vad", "1"}});
    device_ptr d = vpdsp_init(0);
    ASSERT_TRUE(d);
    sim.log();
    struct Case {
        const char* codec;
        uint8_t pt;
        std::vector<std::string> arm;
    } cases[] = {
        {"ulaw", 0, {"vpdsp0 0x4004561e 00000000", "vpdsp0 0x40045609 50000080"}},
        {"alaw", 8, {"vpdsp0 0x4004561e 00000000", "vpdsp0 0x40045609 50000180"}},
        // With the option vad, G.729 and G.723.1 switch to their silence-suppressing codes.
        {"g729", 18, {"vpdsp0 0x4004561e 01000000", "vpdsp0 0x40045609 1a001080"}},
        {"g729ab", 18, {"vpdsp0 0x4004561e 00000000", "vpdsp0 0x40045609 1a001080"}},
        {"g7231", 4, {"vpdsp0 0x4004561e 01000000", "vpdsp0 0x40045609 36001480"}},
        {"gsm", 3, {"vpdsp0 0x4004561e 00000000", "vpdsp0 0x40045609 50000080"}},
    };
    for (const auto& c : cases) {
        media_fmt f = format(c.codec, c.pt);
        int ch = d->open(&f, 1, DEV_MODE_CAPTURE);
        ASSERT_GE(ch, 0) << c.codec;
        Bridge b;
        b.from = d.get();
        b.from_ch = ch;
        ASSERT_EQ(0, d->poll(ch, DEV_SIDE_READ, &b, Bridge::on_read));
        EXPECT_EQ(c.arm, sim.log()) << c.codec;
        ASSERT_EQ(0, d->poll(ch, DEV_SIDE_READ, nullptr, nullptr));
        EXPECT_EQ(std::vector<std::string>{"vpdsp0 0x40045609 0000ff00"}, sim.log()) << c.codec;
        EXPECT_EQ(0, d->close(ch));
    }
}

TEST_F(VpdevVoice, DeviceDescriptionAndIdentification) {
    {
        ScopedOptions opts({{"vpdsp-device", sim.base()}});
        device_ptr d = vpdsp_init(0);
        ASSERT_TRUE(d);
        EXPECT_EQ(DEV_FLAG_JITTER, d->flags());
        EXPECT_EQ("audio", d->info()->kind);
        std::vector<std::string> names;
        for (auto& f : d->info()->formats) names.push_back(f.name);
        EXPECT_EQ(
            (std::vector<std::string>{"ulaw", "alaw", "g729a", "g729ab", "g729", "gsm", "g7231"}),
            names);
        auto log = sim.log();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ("vpdsp0 0x80045650 -", log[0]);
        EXPECT_EQ("vpdsp0 0x80045608 -", log[1]);
    }
    {
        // The per-index preference wins; only named formats, each once; '!' names nothing.
        ScopedOptions opts({{"vpdsp-device", sim.base()},
                            {"codec-preference", "ulaw"},
                            {"codec-preference0", " gsm, g729 :gsm !alaw ulaw"}});
        device_ptr d = vpdsp_init(0);
        ASSERT_TRUE(d);
        std::vector<std::string> names;
        for (auto& f : d->info()->formats) names.push_back(f.name);
        EXPECT_EQ((std::vector<std::string>{"gsm", "g729", "ulaw"}), names);
    }
    ASSERT_EQ("ok", sim.ctl("type 0 101CQC"));
    {
        ScopedOptions opts({{"vpdsp-device", sim.base()}});
        device_ptr d = vpdsp_init(0);
        ASSERT_TRUE(d);
        EXPECT_EQ(DEV_FLAG_JITTER | 4u, d->flags());
    }
    ASSERT_EQ("ok", sim.ctl("type 0 999"));
    {
        ScopedOptions opts({{"vpdsp-device", sim.base()}});
        EXPECT_FALSE(vpdsp_init(0));
        // The refused line is given back: another try opens it again.
        ASSERT_EQ("ok", sim.ctl("type 0 140"));
        EXPECT_TRUE(vpdsp_init(0));
    }
    {
        ScopedOptions opts({{"vpdsp-device", sim.dir() + "/nothing"}});
        EXPECT_FALSE(vpdsp_init(1));
    }
}

TEST_F(VpdevVoice, FormatsAndPacketisations) {
    ScopedOptions opts({{"vpdsp-device", sim.base()}, {"packetize-period", "30"}});
    device_ptr d = vpdsp_init(0);
    ASSERT_TRUE(d);
    struct Case {
        const char* codec;
        uint16_t fpp;
        int ok;
        uint16_t fpp_after;
    } cases[] = {
        {"ulaw", 0, 0, 30},    {"ulaw", 160, -1, 0}, {"ulaw", 130, -1, 0}, {"ulaw", 25, -1, 0},
        {"ulaw", 120, 0, 120}, {"ulaw", 5, -1, 0},   {"g729", 0, 0, 3},    {"g729", 17, -1, 0},
        {"gsm", 0, 0, 2},      {"nosuch", 0, -1, 0},
    };
    for (const auto& c : cases) {
        media_fmt f = format(c.codec, qdproto::kNoPayloadType, c.fpp);
        int ch = d->open(&f, 1, DEV_MODE_CAPTURE);
        EXPECT_EQ(c.ok, ch < 0 ? -1 : 0) << c.codec << " " << c.fpp;
        if (ch < 0) continue;
        EXPECT_EQ(c.fpp_after, f.frames_per_packet) << c.codec;
        EXPECT_EQ(c.fpp_after, d->getfmt(ch)->frames_per_packet);
        d->close(ch);
    }
    {
        ScopedOptions big({{"vpdsp-device", sim.base()}, {"packetize-period", "200"}});
        media_fmt f = format("ulaw");
        EXPECT_LT(d->open(&f, 1, 1), 0);  // 1600 bytes would not fit the gather buffer
    }
    // rfc2833 and rfc3389 only set the channel's payload types.
    media_fmt f = format("ulaw", 0, 20);
    int ch = d->open(&f, 1, 1);
    media_fmt te = format("RFC2833", 97);
    EXPECT_EQ(0, d->setfmt(ch, &te));
    EXPECT_EQ("ulaw", d->getfmt(ch)->name);
}

TEST_F(VpdevVoice, WritesTakeTheWriteSideAndCheckThePacket) {
    ScopedOptions opts({{"vpdsp-device", sim.base()}});
    device_ptr d = vpdsp_init(0);
    ASSERT_TRUE(d);
    media_fmt f = format("ulaw", 0, 20);
    int a = d->open(&f, 1, 2), b = d->open(&f, 1, 2);
    ASSERT_EQ(0, d->poll(a, DEV_SIDE_WRITE, this, Bridge::on_write));
    sim.log();
    std::vector<uint8_t> pkt(12 + 160, 0xFF);
    std::fill(pkt.begin(), pkt.begin() + 12, 0);
    pkt[0] = 0x80;
    EXPECT_EQ(172, d->write(a, pkt));
    // First write after arming: the codec again, then the tone stopped.
    EXPECT_EQ(
        (std::vector<std::string>{"vpdsp0 0x40045609 50000080", "vpdsp0 0x40045601 00000000"}),
        sim.log());
    EXPECT_EQ(172, d->write(a, pkt));
    EXPECT_TRUE(sim.log().empty());
    EXPECT_EQ(-1, d->write(b, pkt));  // another channel holds the write side
    EXPECT_EQ(-1, d->poll(b, DEV_SIDE_WRITE, this, Bridge::on_write));
    std::vector<uint8_t> bad = pkt;
    bad[0] = 0x40;
    EXPECT_EQ(-1, d->write(a, bad));
    EXPECT_EQ(-1, d->write(a, std::span(pkt).first(12)));
    bad = pkt;
    bad[1] = 9;
    EXPECT_EQ(-1, d->write(a, bad));
    bad[0] = 0x8F;  // 15 CSRC: a header longer than the packet
    bad[1] = 0;
    EXPECT_EQ(-1, d->write(a, std::span(bad).first(40)));
    // Two whole frames (the 10 bytes left over are dropped), then the second packet's two.
    ASSERT_TRUE(run_loop_until([&] { return sim.state(0)["frames_in"] == "4"; }, 5s))
        << sim.state(0)["frames_in"];
    EXPECT_EQ("0", sim.state(0)["bad"]);
}

TEST_F(VpdevVoice, ConferenceJoinsLinesBySessionKey) {
    ScopedOptions opts({{"vpdsp-device", sim.base()}});
    device_ptr d0 = vpdsp_init(0), d1 = vpdsp_init(1);
    ASSERT_TRUE(d0 && d1);
    media_fmt f = format("ulaw", 0, 20);
    int a = d0->open(&f, 7, 3), b = d0->open(&f, 7, 3), c = d0->open(&f, 8, 3);
    sim.log();
    ASSERT_TRUE(d0->has_conference());
    EXPECT_EQ(0, d0->conference(a, 42));
    EXPECT_EQ(std::vector<std::string>{"vpdsp0 0x4004561a 01000000"}, sim.log());
    EXPECT_EQ(0, d0->conference(a, 42));   // already in it
    EXPECT_EQ(-1, d0->conference(a, 43));  // in another one
    EXPECT_EQ(0, d0->conference(b, 42));   // same key and session: joins line 0
    EXPECT_TRUE(sim.log().empty());
    // Another session with the key takes the first free conference-capable line: line 1.
    EXPECT_EQ(0, d0->conference(c, 42));
    EXPECT_EQ(std::vector<std::string>{"vpdsp1 0x4004561a 01000000"}, sim.log());
    // Line 1 now belongs to d0: its own device cannot arm it.
    media_fmt g = format("ulaw", 0, 20);
    int e = d1->open(&g, 1, 3);
    EXPECT_EQ(-1, d1->poll(e, DEV_SIDE_READ, this, Bridge::on_write));
    EXPECT_EQ(0, d0->conference(c, 0));
    EXPECT_EQ(std::vector<std::string>{"vpdsp1 0x4004561a 00000000"}, sim.log());
    EXPECT_EQ(0, d1->poll(e, DEV_SIDE_READ, this, Bridge::on_write));
    sim.log();
    EXPECT_EQ(0, d0->conference(a, 0));
    EXPECT_TRUE(sim.log().empty());  // b is still in it
    EXPECT_EQ(0, d0->close(b));      // closing leaves the conference
    EXPECT_EQ(std::vector<std::string>{"vpdsp0 0x4004561a 00000000"}, sim.log());
}

TEST(VpdevFax, T38PacketGoesAsFragmentsAndComesBackWhole) {
    Sim sim;
    ASSERT_TRUE(sim.ok());
    ScopedOptions opts({{"vpdsp-device", sim.base()}});
    device_ptr v0 = vpdsp_init(0), v1 = vpdsp_init(1);
    ASSERT_TRUE(v0 && v1);
    EXPECT_FALSE(vpdsp_t38fax_init(2));  // no voice device on line 2
    device_ptr f0 = vpdsp_t38fax_init(0), f1 = vpdsp_t38fax_init(1);
    ASSERT_TRUE(f0 && f1);
    EXPECT_EQ(DEV_FLAG_JITTER | DEV_FLAG_RTP, f0->flags());
    EXPECT_EQ("data", f0->info()->kind);
    ASSERT_EQ(1u, f0->info()->formats.size());
    EXPECT_EQ("t38fax", f0->info()->formats[0].name);

    media_fmt t = format("t38fax", 0, 1);
    t.bit_rate = 0;
    int c0 = f0->open(&t, 1, 3), c1 = f1->open(&t, 2, 3);
    ASSERT_GE(c0, 0);
    ASSERT_GE(c1, 0);
    media_fmt wrong = format("t38fax", 0, 1);
    wrong.bit_rate = 2;  // flag bit 1 must match the device's format
    EXPECT_EQ(-1, f0->setfmt(c0, &wrong));

    // Before its channel is armed the line is not programmed for T.38: no fax data reach it.
    std::vector<uint8_t> early(40, 1);
    EXPECT_EQ(-1, f0->write(c0, early));
    // While the fax device holds line 0 the voice device cannot arm it.
    ASSERT_EQ(0, f0->poll(c0, DEV_SIDE_WRITE, &sim, Bridge::on_write));
    media_fmt u = format("ulaw", 0, 20);
    int vc = v0->open(&u, 1, 3);
    EXPECT_EQ(-1, v0->poll(vc, DEV_SIDE_WRITE, &sim, Bridge::on_write));
    auto log = sim.log();
    EXPECT_EQ("vpdsp0 0x4004561e 00000000", log[log.size() - 2]);
    EXPECT_EQ("vpdsp0 0x40045609 00009580", log.back());

    std::vector<std::vector<uint8_t>> got;
    struct Sink {
        audio_device_ops* dev;
        int ch;
        std::vector<std::vector<uint8_t>>* got;
        static void on_read(void* arg, audio_device_ops*, int, uint32_t) {
            auto* s = static_cast<Sink*>(arg);
            std::vector<uint8_t> buf(2048);
            int n = s->dev->read(s->ch, buf);
            if (n > 0) s->got->push_back({buf.begin(), buf.begin() + n});
        }
    } sink{f1.get(), c1, &got};
    ASSERT_EQ(0, f1->poll(c1, DEV_SIDE_READ, &sink, Sink::on_read));
    ASSERT_EQ("ok", sim.ctl("wire 0 1"));

    std::vector<uint8_t> pkt(300), second(118);
    std::iota(pkt.begin(), pkt.end(), uint8_t(3));
    std::iota(second.begin(), second.end(), uint8_t(77));
    EXPECT_EQ(300, f0->write(c0, pkt));
    EXPECT_EQ(118, f0->write(c0, second));
    ASSERT_TRUE(run_loop_until([&] { return got.size() >= 2; }, 5s));
    EXPECT_EQ(pkt, got[0]);
    EXPECT_EQ(second, got[1]);
    EXPECT_EQ("4", sim.state(0)["t38"]);  // 118 + 118 + 64, then 118

    ASSERT_EQ(0, f0->poll(c0, DEV_SIDE_WRITE, nullptr, nullptr));
    EXPECT_EQ(0, v0->poll(vc, DEV_SIDE_WRITE, &sim, Bridge::on_write));
    // Closing the armed channel also frees the line for the other device.
    ASSERT_EQ(0, v0->poll(vc, DEV_SIDE_WRITE, nullptr, nullptr));
    ASSERT_EQ(0, f0->poll(c0, DEV_SIDE_WRITE, &sim, Bridge::on_write));
    EXPECT_EQ(-1, v0->poll(vc, DEV_SIDE_WRITE, &sim, Bridge::on_write));
    EXPECT_EQ(0, f0->close(c0));
    EXPECT_EQ(0, v0->poll(vc, DEV_SIDE_WRITE, &sim, Bridge::on_write));
}

TEST(VpdevFax, FragmentsOnTheWire) {
    Sim sim;
    ASSERT_TRUE(sim.ok());
    ScopedOptions opts({{"vpdsp-device", sim.base()}});
    device_ptr v0 = vpdsp_init(0);
    ASSERT_TRUE(v0);
    device_ptr f0 = vpdsp_t38fax_init(0);
    ASSERT_TRUE(f0);
    // Line 1 read raw through the seam, programmed for T.38 by hand.
    int raw = vpdsp_open((sim.base() + "1").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(raw, 0);
    uint32_t code = 0x80950000;
    ASSERT_EQ(0, vpdsp_ioctl(raw, VPDSP_REQ_CODEC, &code));
    ASSERT_EQ("ok", sim.ctl("wire 0 1"));
    media_fmt t = format("t38fax", 0, 1);
    int c0 = f0->open(&t, 1, 3);
    ASSERT_EQ(0, f0->poll(c0, DEV_SIDE_WRITE, &sim, Bridge::on_write));
    std::vector<uint8_t> pkt(300);
    std::iota(pkt.begin(), pkt.end(), uint8_t(0));
    ASSERT_EQ(300, f0->write(c0, pkt));
    std::vector<std::vector<uint8_t>> recs;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (recs.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{raw, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        std::vector<uint8_t> r(128);
        ssize_t n = vpdsp_read(raw, r.data(), r.size());
        if (n > 0) recs.push_back({r.begin(), r.begin() + n});
    }
    ASSERT_EQ(3u, recs.size());
    const int sizes[] = {118, 118, 64}, words[] = {60, 60, 33}, last[] = {0, 0, 1};
    size_t off = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(128u, recs[size_t(i)].size());
        const auto& r = recs[size_t(i)];
        EXPECT_EQ(149, r[0]);
        EXPECT_EQ(words[i], r[2]);
        EXPECT_EQ(uint8_t(i), r[3]);
        EXPECT_EQ(sizes[i], r[6]);
        EXPECT_EQ(last[i], r[7]);
        // Pairs exchanged: packet bytes k, k+1 travel as k+1, k.
        for (int k = 0; k + 1 < sizes[i]; k += 2) {
            ASSERT_EQ(pkt[off + size_t(k) + 1], r[8 + size_t(k)]) << i << " " << k;
            ASSERT_EQ(pkt[off + size_t(k)], r[9 + size_t(k)]) << i << " " << k;
        }
        off += size_t(sizes[i]);
    }
    vpdsp_close(raw);
}
