// Telephone events and comfort noise on the write side, on a line whose descriptor is one end of
// a socket pair and whose UI path is a socket of the test; the packet interface against the
// simulator.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

extern "C" {
#include <gsm.h>
}

#include <cmath>
#include <cstring>
#include <filesystem>

#include "platform/g711/g711.h"
#include "qd/vp/vpdsp.h"
#include "tests/vpdev/opts.h"
#include "tests/vpdev/sim.h"

using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> te_packet(uint8_t pt, uint32_t ts, std::vector<std::array<int, 2>> events) {
    std::vector<uint8_t> p(12);
    p[0] = 0x80;
    p[1] = pt;
    p[4] = uint8_t(ts >> 24);
    p[5] = uint8_t(ts >> 16);
    p[6] = uint8_t(ts >> 8);
    p[7] = uint8_t(ts);
    for (auto [ev, dur] : events) {
        p.push_back(uint8_t(ev));
        p.push_back(0x0A);
        p.push_back(uint8_t(dur >> 8));
        p.push_back(uint8_t(dur));
    }
    return p;
}

// A device on line record 10: its descriptor a socket pair, its UI path a datagram socket here.
struct PairDevice {
    std::string dir;
    int peer = -1;
    int ui = -1;
    std::unique_ptr<vpdsp_device> dev;
    vpdsp_line* line = vpdsp_line_record(10);

    explicit PairDevice(vpdsp_device::variant v = vpdsp_device::variant::voice) {
        char t[] = "/tmp/vpdevui.XXXXXX";
        dir = mkdtemp(t) ? t : "";
        int sv[2];
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sv);
        line->fd = sv[0];
        peer = sv[1];
        line->ui_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        line->ui_path = dir + "/ui";
        ui = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strcpy(sa.sun_path, line->ui_path.c_str());
        bind(ui, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        dev = std::make_unique<vpdsp_device>(v, *line, 32);
    }
    ~PairDevice() {
        dev.reset();  // closes the line's descriptor and UI socket
        close(peer);
        close(ui);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::vector<std::string> datagrams() {
        std::vector<std::string> out;
        char buf[64];
        ssize_t n;
        while ((n = recv(ui, buf, sizeof(buf), 0)) >= 0) out.emplace_back(buf, size_t(n));
        return out;
    }
    std::vector<vpframe::record> frames() {
        std::vector<vpframe::record> out;
        vpframe::record r;
        while (recv(peer, r.data(), r.size(), 0) == ssize_t(r.size())) out.push_back(r);
        return out;
    }
};

media_fmt format(const char* name, uint8_t pt, uint16_t fpp) {
    media_fmt f;
    f.name = name;
    f.payload_type = pt;
    f.frames_per_packet = fpp;
    return f;
}

}  // namespace

TEST(VpdevEvents, OneDatagramPerKeyPress) {
    struct Packet {
        uint8_t pt;
        uint32_t ts;
        std::vector<std::array<int, 2>> events;
    };
    struct Case {
        const char* what;
        std::vector<Packet> packets;
        std::vector<std::string> want;
    } cases[] = {
        {"growing durations of one press",
         {{101, 1000, {{5, 160}}}, {101, 1000, {{5, 320}}}, {101, 1000, {{5, 480}}}},
         {"DTMF 5"}},
        {"the same digit again after the end of the first",
         {{101, 1000, {{5, 160}}}, {101, 1000, {{5, 320}}}, {101, 1400, {{5, 160}}}},
         {"DTMF 5", "DTMF 5"}},
        {"a new digit at once",
         {{101, 1000, {{1, 160}}}, {101, 1000, {{2, 160}}}},
         {"DTMF 1", "DTMF 2"}},
        {"events 10 to 15 and unknown ones",
         {{101, 0, {{10, 10}, {11, 10}, {12, 10}, {15, 10}, {16, 10}, {200, 10}}}},
         {"DTMF *", "DTMF #", "DTMF A", "DTMF D"}},
        {"payload types 96 and the channel's own",
         {{96, 0, {{3, 1}}}, {97, 100, {{4, 1}}}},
         {"DTMF 3", "DTMF 4"}},
        {"an event record cut short", {{101, 0, {{7, 100}}}}, {"DTMF 7"}},
        {"across the timestamp wrap",
         {{101, 0xFFFFFF00u, {{8, 0x200}}}, {101, 0xFFFFFF00u, {{8, 0x280}}}},
         {"DTMF 8"}},
    };
    for (const auto& c : cases) {
        PairDevice pd;
        media_fmt f = format("ulaw", 0, 20);
        int ch = pd.dev->open(&f, 1, 2);
        media_fmt te = format("rfc2833", 97, 0);
        ASSERT_EQ(0, pd.dev->setfmt(ch, &te));
        for (const auto& p : c.packets) {
            auto pkt = te_packet(p.pt, p.ts, p.events);
            if (std::string(c.what) == "an event record cut short") pkt.push_back(9);
            EXPECT_EQ(0, pd.dev->write(ch, pkt)) << c.what;
        }
        EXPECT_EQ(c.want, pd.datagrams()) << c.what;
        EXPECT_TRUE(pd.frames().empty()) << c.what;  // events never reach the DSP as voice
    }
}

TEST(VpdevEvents, DisarmingTheWriteSideForgetsTheLastDigit) {
    PairDevice pd;
    media_fmt f = format("ulaw", 0, 20);
    int ch = pd.dev->open(&f, 1, 2);
    EXPECT_EQ(0, pd.dev->write(ch, te_packet(101, 1000, {{5, 160}})));
    pd.line->write_ch = nullptr;  // as a disarm leaves it
    pd.line->last_event = -1;
    EXPECT_EQ(0, pd.dev->write(ch, te_packet(101, 1000, {{5, 320}})));
    EXPECT_EQ((std::vector<std::string>{"DTMF 5", "DTMF 5"}), pd.datagrams());
}

TEST(VpdevEvents, G729ComfortNoiseFrame) {
    PairDevice pd;
    media_fmt f = format("g729", 18, 2);
    int ch = pd.dev->open(&f, 1, 2);
    ASSERT_GE(ch, 0);
    pd.line->payload_id = 16;
    pd.line->write_fn = vpdsp_codec_table()[4].write;
    std::vector<uint8_t> voice = te_packet(18, 800, {});
    for (int i = 0; i < 10; ++i) voice.push_back(i == 0 ? 0xB7 : i == 1 ? 0xAA : 0);
    EXPECT_EQ(22, pd.dev->write(ch, voice));
    std::vector<uint8_t> cn = te_packet(13, 1602, {});
    cn.push_back(40);  // noise level
    EXPECT_EQ(13, pd.dev->write(ch, cn));
    auto got = pd.frames();
    ASSERT_EQ(2u, got.size());
    const uint8_t want[] = {16, 0, 1, 1, 0x21, 0x03, 0xA0, 0x9A};  // 0x9AA0 = word of B7 AA
    EXPECT_EQ(0, std::memcmp(got[1].data(), want, sizeof(want)));
    EXPECT_EQ(1602u, pd.line->next_write_ts);
    // Comfort noise on a line that carries another codec is ignored.
    pd.line->payload_id = 0;
    EXPECT_EQ(0, pd.dev->write(ch, cn));
    EXPECT_TRUE(pd.frames().empty());
}

TEST(VpdevPacketInterface, WholePacketsAndTheReadThreshold) {
    Sim sim({"--caps", "1"});
    ASSERT_TRUE(sim.ok());
    ScopedOptions opts({{"vpdsp-device", sim.base()}});
    device_ptr d = vpdsp_init(0);
    ASSERT_TRUE(d);
    auto* vp = static_cast<vpdsp_device*>(d.get());
    EXPECT_EQ(vpdsp_device::variant::rtpdata, vp->kind());
    sim.log();
    struct Case {
        const char* codec;
        uint8_t pt;
        uint16_t fpp;
        const char* threshold;
        const char* codec_req;
    } cases[] = {
        {"ulaw", 0, 160, "vpdsp0 0x40045651 10000000", "vpdsp0 0x40045609 500000c0"},
        {"gsm", 3, 1, "vpdsp0 0x40045651 02000000", "vpdsp0 0x40045609 500000c0"},
        {"g729", 18, 4, "vpdsp0 0x40045651 04000000", "vpdsp0 0x40045609 0a0010c0"},
    };
    for (const auto& c : cases) {
        media_fmt f = format(c.codec, c.pt, c.fpp);
        int ch = d->open(&f, 1, 3);
        ASSERT_GE(ch, 0) << c.codec;
        struct Reader {
            audio_device_ops* d;
            int ch;
            std::vector<std::vector<uint8_t>> got;
            static void cb(void* a, audio_device_ops*, int, uint32_t) {
                auto* r = static_cast<Reader*>(a);
                std::vector<uint8_t> b(2048);
                int n = r->d->read(r->ch, b);
                if (n > 0) {
                    b.resize(size_t(n));
                    static_cast<vpdsp_device*>(r->d)->raw2rtp(r->ch, b);
                    r->got.push_back(b);
                }
            }
        } rd{d.get(), ch, {}};
        ASSERT_EQ(0, d->poll(ch, DEV_SIDE_READ, &rd, Reader::cb));
        EXPECT_EQ(
            (std::vector<std::string>{"vpdsp0 0x4004561e 00000000", c.threshold, c.codec_req}),
            sim.log())
            << c.codec;
        ASSERT_TRUE(run_loop_until([&] { return rd.got.size() >= 2; }, 5s)) << c.codec;
        // The DSP's packets pass whole; the payload type becomes the channel's, the first one
        // marked.
        EXPECT_EQ(0x80 | c.pt, rd.got[0][1]) << c.codec;
        EXPECT_EQ(c.pt, rd.got[1][1]) << c.codec;
        ASSERT_EQ(0, d->poll(ch, DEV_SIDE_READ, nullptr, nullptr));
        sim.log();
        d->close(ch);
    }
    // Around the write side: packets of the channel's type are written whole.
    media_fmt f = format("ulaw", 0, 20);
    int ch = d->open(&f, 1, 3);
    ASSERT_EQ(0, d->poll(ch, DEV_SIDE_WRITE, &sim, [](void*, audio_device_ops*, int, uint32_t) {}));
    std::vector<uint8_t> pkt(12 + 160, 0xFF);
    std::fill(pkt.begin(), pkt.begin() + 12, 0);
    pkt[0] = 0x80;
    EXPECT_EQ(0, vp->rtp2raw(ch, pkt));
    EXPECT_EQ(172, d->write(ch, pkt));
    EXPECT_EQ(-1, vp->rtp2raw(ch, std::span(pkt).first(12)));
    pkt[1] = 9;
    EXPECT_EQ(-1, vp->rtp2raw(ch, pkt));
    pkt[1] = 13;
    EXPECT_EQ(0, vp->rtp2raw(ch, pkt));  // comfort noise: nothing to do here
    EXPECT_TRUE(run_loop_until([&] { return sim.state(0)["frames_in"] == "1"; }, 5s));
}

// A GSM channel on the packet interface: the DSP is programmed for u-law and exchanges u-law
// packets; the network sees GSM.
TEST(VpdevPacketInterface, GsmIsCodedHereAroundTheDspsULaw) {
    PairDevice pd(vpdsp_device::variant::rtpdata);
    pd.line->flags |= kLinePacketIf;
    media_fmt f = format("gsm", 3, 1);
    int ch = pd.dev->open(&f, 1, 3);
    ASSERT_GE(ch, 0);
    vpdsp_channel* c = pd.dev->channel(ch);
    pd.line->read_ch = c;  // as arming leaves it (the pair answers no requests)

    // Read side: 20 ms of a 1 kHz tone in u-law, as the DSP sends it.
    int16_t pcm[160];
    for (int i = 0; i < 160; ++i) pcm[i] = int16_t(8000 * std::sin(2 * M_PI * 1000 * i / 8000.0));
    std::vector<uint8_t> dsp = te_packet(0, 4800, {});
    for (int16_t v : pcm) dsp.push_back(g711::linear2ulaw(v));
    ASSERT_EQ(ssize_t(dsp.size()), send(pd.peer, dsp.data(), dsp.size(), 0));
    std::vector<uint8_t> buf(2048);
    int n = pd.dev->read(ch, buf);
    ASSERT_EQ(12 + 33, n);
    buf.resize(size_t(n));
    ASSERT_EQ(0, pd.dev->raw2rtp(ch, buf));
    EXPECT_EQ(0x80 | 3, buf[1]);  // GSM's payload type, marked as the first packet
    EXPECT_EQ(0, std::memcmp(buf.data() + 4, dsp.data() + 4, 4));  // the DSP's timestamp
    // The frame is what a fresh encoder makes of the same samples.
    gsm enc = gsm_create();
    gsm_signal lin[160];
    for (int i = 0; i < 160; ++i) lin[i] = g711::ulaw2linear(dsp[12 + size_t(i)]);
    gsm_byte want[33];
    gsm_encode(enc, lin, want);
    gsm_destroy(enc);
    EXPECT_EQ(0, std::memcmp(want, buf.data() + 12, 33));

    // Write side: two GSM frames, the second refused by the decoder, reach the DSP as one u-law
    // packet of 320 samples, the refused frame as silence in its place.
    ASSERT_EQ(0, pd.dev->poll(ch, DEV_SIDE_READ, nullptr, nullptr));
    std::vector<uint8_t> net = te_packet(3, 9600, {});
    net.insert(net.end(), buf.begin() + 12, buf.end());
    net.insert(net.end(), buf.begin() + 12, buf.end());
    net[12 + 33] = 0x10;
    EXPECT_EQ(0, pd.dev->rtp2raw(ch, net));
    EXPECT_EQ(int(net.size()), pd.dev->write(ch, net));
    std::vector<uint8_t> got(2048);
    ssize_t m = recv(pd.peer, got.data(), got.size(), MSG_DONTWAIT);
    ASSERT_EQ(12 + 320, m);
    EXPECT_EQ(0, got[1] & 0x7F);  // u-law
    EXPECT_EQ(0, std::memcmp(got.data() + 4, net.data() + 4, 4));
    double energy = 0;
    for (int i = 0; i < 160; ++i) energy += std::abs(g711::ulaw2linear(got[12 + size_t(i)]));
    EXPECT_GT(energy / 160, 1000);
    for (int i = 160; i < 320; ++i) EXPECT_EQ(0, g711::ulaw2linear(got[12 + size_t(i)])) << i;

    // Telephone events pass to the DSP as they are; a GSM packet without a whole frame is refused.
    auto te = te_packet(101, 100, {{5, 160}});
    EXPECT_EQ(int(te.size()), pd.dev->write(ch, te));
    EXPECT_EQ(ssize_t(te.size()), recv(pd.peer, got.data(), got.size(), MSG_DONTWAIT));
    EXPECT_EQ(-1, pd.dev->write(ch, std::span(net).first(12 + 20)));
    EXPECT_EQ(0, pd.dev->close(ch));
}

// A format request takes the device's own format of that name with the request's payload type,
// unless the request gives none (0 or the protocol's "none"); packets read carry that type and
// writes are taken only in it.
TEST(VpdevFormat, PayloadTypeOfTheRequestWinsUnlessNoneIsGiven) {
    struct Case {
        const char* codec;
        uint8_t asked;
        uint8_t want;
        uint8_t other;  // a voice payload type that the channel must refuse
    } cases[] = {
        {"ulaw", 0, 0, 8}, {"alaw", 0, 8, 0},  {"alaw", qdproto::kNoPayloadType, 8, 0},
        {"ulaw", 8, 8, 0}, {"gsm", 97, 97, 3}, {"g729", 99, 99, 18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " asked " + std::to_string(c.asked));
        PairDevice pd;
        media_fmt f = format(c.codec, c.asked, 0);
        int ch = pd.dev->open(&f, 1, 3);
        ASSERT_GE(ch, 0);
        EXPECT_EQ(c.want, f.payload_type);  // the caller's format is the channel's
        EXPECT_EQ(c.want, pd.dev->getfmt(ch)->payload_type);
        // Another request on the open channel follows the same rule.
        media_fmt again = format(c.codec, c.asked, 0);
        ASSERT_EQ(0, pd.dev->setfmt(ch, &again));
        EXPECT_EQ(c.want, again.payload_type);

        // Read side: the gathered payload goes out under the channel's type.
        vpdsp_channel* vc = pd.dev->channel(ch);
        pd.line->read_ch = vc;
        pd.line->fill = 10;
        std::vector<uint8_t> buf(256, 0);
        buf[0] = 0x80;
        ASSERT_EQ(22, pd.dev->read(ch, buf));
        EXPECT_EQ(c.want, buf[1] & 0x7F);
        pd.line->read_ch = nullptr;
        pd.line->fill = 0;

        // Write side: voice in the channel's type reaches the DSP, in another type it does not.
        const auto* row = vc->row;
        pd.line->payload_id = int((row->code >> 16) & 0xFF);
        pd.line->write_fn = row->write;
        std::vector<uint8_t> voice = te_packet(c.want, 800, {});
        voice.resize(12 + 80, 0xD5);  // one whole frame of each codec here (GSM's signature)
        EXPECT_EQ(int(voice.size()), pd.dev->write(ch, voice));
        EXPECT_FALSE(pd.frames().empty());
        voice[1] = c.other;
        EXPECT_EQ(-1, pd.dev->write(ch, voice));
        EXPECT_TRUE(pd.frames().empty());
        EXPECT_EQ(0, pd.dev->close(ch));
    }
}
