// Media control units: the text commands, groups, bindings and opt states, and the voice that
// a group carries between device channels and the RTP channels of a gateway.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>
#include <set>
#include <string>

#include "qd/gw/gw.h"
#include "tests/qdgw/helpers.h"

namespace {

using qdgw_test::bytes;

// A device channel table that records what is asked of it. Like the DSP it buffers jitter
// itself and takes packets as they come, unless made a device that asks for each packet it plays.
class fake_device final : public audio_device_ops {
  public:
    fake_device() { flags_ = DEV_FLAG_JITTER; }
    void plays_at_own_pace() { flags_ = 0; }
    struct chan {
        bool open = false;
        media_fmt fmt;
        void* read_arg = nullptr;
        dev_callback read_cb = nullptr;
        void* write_arg = nullptr;
        dev_callback write_cb = nullptr;  // a null callback disarms the side
        std::deque<bytes> to_read;
        std::vector<bytes> written;
    };
    int open(media_fmt* f, uint32_t, int mode) override {
        opens++;
        last_mode = mode;
        if (fail_open) return -1;
        chans.emplace_back();
        chans.back().open = true;
        if (f) chans.back().fmt = *f;
        return int(chans.size() - 1);
    }
    int close(int ch) override {
        if (!valid(ch)) return -1;
        chans[size_t(ch)].open = false;
        chans[size_t(ch)].read_cb = nullptr;
        chans[size_t(ch)].write_cb = nullptr;
        return 0;
    }
    int setfmt(int, media_fmt*) override { return 0; }
    const media_fmt* getfmt(int) override { return nullptr; }
    int write(int ch, std::span<const uint8_t> b) override {
        if (!valid(ch)) return -1;
        chans[size_t(ch)].written.emplace_back(b.begin(), b.end());
        return int(b.size());
    }
    int read(int ch, std::span<uint8_t> b) override {
        if (!valid(ch) || chans[size_t(ch)].to_read.empty()) return 0;
        bytes f = chans[size_t(ch)].to_read.front();
        chans[size_t(ch)].to_read.pop_front();
        std::copy(f.begin(), f.end(), b.begin());
        return int(f.size());
    }
    int poll(int ch, int mask, void* arg, dev_callback cb) override {
        if (!valid(ch)) return -1;
        if (mask & DEV_SIDE_READ) {
            chans[size_t(ch)].read_arg = arg;
            chans[size_t(ch)].read_cb = cb;
        }
        if (mask & DEV_SIDE_WRITE) {
            chans[size_t(ch)].write_arg = arg;
            chans[size_t(ch)].write_cb = cb;
        }
        return 0;
    }
    int skip(int, std::span<const uint8_t>) override { return 0; }
    // The device has a frame for the channel's reader.
    void capture(int ch, bytes f) {
        chan& c = chans[size_t(ch)];
        c.to_read.push_back(std::move(f));
        if (c.read_cb) c.read_cb(c.read_arg, this, DEV_SIDE_READ, 0);
    }
    // The device wants the next packet to play; false when the side is not armed.
    bool want(int ch) {
        chan& c = chans[size_t(ch)];
        if (!c.open || !c.write_cb) return false;
        c.write_cb(c.write_arg, this, DEV_SIDE_WRITE, 0);
        return true;
    }
    bool valid(int ch) const {
        return ch >= 0 && size_t(ch) < chans.size() && chans[size_t(ch)].open;
    }
    std::vector<chan> chans;
    int opens = 0;
    int last_mode = 0;
    bool fail_open = false;
};

bytes frame_of(uint8_t fill, size_t n = 172) {
    bytes f(n, fill);
    for (size_t i = 0; i < 12; ++i) f[i] = 0;
    return f;
}

class QdgwUnits : public testing::Test {
  protected:
    void SetUp() override {
        qdgw_test::set_options({});
        qdgw_test::plain_transport();
        mc_ = create_media_control();
        for (int i = 0; i < 2; ++i) media_control_register_media_device(mc_.get(), i, &dev_[i]);
        std::string fmt = qdgw_test::scratch_dir() + "/u" + std::to_string(counter_++) + "_%d";
        ASSERT_EQ(media_control_init(mc_.get(), fmt.c_str()), 0);
        ASSERT_EQ(mc_->units.size(), 19u);
        std::vector<device_ptr> none;
        std::string path = qdgw_test::scratch_dir() + "/ugw" + std::to_string(counter_++);
        gw_ = create_media_gw(mc_.get(), path.c_str(), &none);
        ASSERT_TRUE(gw_);
        media_control_register_media_gw(mc_.get(), 3, gw_.get());
    }
    void TearDown() override {
        mc_.reset();
        gw_.reset();
    }
    media_control_unit* unit(int n) { return mc_->units[size_t(n - 1)].get(); }
    void say(int n, std::initializer_list<const char*> commands) {
        for (const char* c : commands) media_control_unit_process_packet(unit(n), c);
    }
    // A client connected to the unit's socket, given the loop's turns to take it; -1 when the
    // connection is refused.
    int connect_client(media_control_unit* u) {
        const int c = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", u->name.c_str());
        if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(c);
            return -1;
        }
        for (int i = 0; i < 20 && u->fd < 0; ++i) qdgw_test::turn_loop(10);
        return c;
    }
    // A session of the gateway with one channel toward the peer.
    // A channel toward the peer, in a new session of the gateway or in the one given; a
    // non-zero rtp_id joins (or names) that RTP session of the session.
    media_channel* channel(uint8_t dir, uint16_t peer_port, uint32_t rtp_id = 0,
                           media_session* s = nullptr) {
        if (!s) s = create_media_session(gw_.get());
        qdproto::channel_info ci;
        ci.channel_id = ++channel_ids_;
        ci.rtp_session_id = rtp_id;
        ci.direction = dir;
        ci.remote_rtp = qdproto::make_sin(INADDR_LOOPBACK, peer_port);
        return media_channel_open(s, ci);
    }

    static inline int counter_ = 0;
    int channel_ids_ = 0;
    fake_device dev_[2];
    std::unique_ptr<media_control> mc_;
    std::unique_ptr<media_gw> gw_;
};

TEST_F(QdgwUnits, GroupsHoldEachUnitOnce) {
    say(1, {"group=4"});
    EXPECT_EQ(unit(1)->group, nullptr);
    say(1, {"group=x", "group=", "group"});
    EXPECT_EQ(unit(1)->group, nullptr);
    say(1, {"group=1", "group=1"});
    EXPECT_EQ(mc_->groups[1].members.size(), 1u);
    say(1, {"group=2"});
    EXPECT_TRUE(mc_->groups[1].members.empty());
    ASSERT_EQ(mc_->groups[2].members.size(), 1u);
    EXPECT_EQ(unit(1)->group, &mc_->groups[2]);
}

TEST_F(QdgwUnits, CommandsSetTypeBindingAndCodec) {
    struct {
        const char* command;
        int type;
    } types[] = {{"type=PTT", MCU_TYPE_PTT},     {"type=GSM1", MCU_TYPE_GSM},
                 {"type=SFCLI", MCU_TYPE_SFCLI}, {"type=REC", MCU_TYPE_REC},
                 {"type=FOO", MCU_TYPE_REC},     {"type", MCU_TYPE_REC}};
    for (const auto& t : types) {
        say(1, {t.command});
        EXPECT_EQ(unit(1)->type, t.type) << t.command;
    }
    say(2, {"hw=1"});
    EXPECT_TRUE(unit(2)->device_bound);
    EXPECT_EQ(unit(2)->device, &dev_[1]);
    say(2, {"hw=4", "hw=-1"});
    EXPECT_EQ(unit(2)->device_index, 1);
    // A codec without a group has nothing to set.
    say(2, {"codec=alaw", "group=0", "codec=g7231", "codec=ulaw", "codec=opus"});
    ASSERT_TRUE(mc_->groups[0].codec);
    EXPECT_EQ(mc_->groups[0].codec->name, "g7231");
    EXPECT_EQ(mc_->groups[0].codec->payload_type, 4);
    // Nothing else breaks on unknown, empty or odd commands.
    say(2, {"", "bogus", "addr=1.2.3.4", "opt=", "opt=read", "protocal_sock=/tmp/qd99",
            "protocal_sock=/tmp/qd"});
    EXPECT_EQ(unit(2)->opt, MCU_OPT_NONE);
    EXPECT_EQ(unit(2)->gw, nullptr);
}

TEST_F(QdgwUnits, GatewayInfoComesFromTheFirstBoundGroup) {
    say(1, {"protocal_sock=/tmp/qd3"});
    EXPECT_EQ(unit(1)->gw, gw_.get());
    EXPECT_FALSE(gw_->info);  // no group yet
    say(2, {"group=2", "codec=ulaw", "protocal_sock=/tmp/qd3"});
    ASSERT_TRUE(gw_->info);
    EXPECT_EQ(gw_->info->name, "simple qd");
    ASSERT_EQ(gw_->info->devices.size(), 1u);
    EXPECT_EQ(gw_->info->devices[0].kind, "audio");
    EXPECT_EQ(gw_->info->devices[0].name, "vpdsp");
    ASSERT_EQ(gw_->info->devices[0].formats.size(), 1u);
    EXPECT_EQ(gw_->info->devices[0].formats[0].name, "ulaw");
    // A later unit of another group leaves the record as it is.
    say(3, {"group=1", "codec=alaw", "protocal_sock=/tmp/qd3"});
    EXPECT_EQ(gw_->info->devices[0].formats[0].name, "ulaw");
}

TEST_F(QdgwUnits, DeviceFramesReachTheWritersOfTheGroup) {
    say(1, {"group=1", "type=PTT", "hw=0", "codec=alaw", "opt=READ"});
    ASSERT_GE(unit(1)->handle, 0);
    EXPECT_EQ(dev_[0].last_mode, DEV_MODE_CAPTURE | DEV_MODE_PLAYBACK);
    EXPECT_EQ(dev_[0].chans[0].fmt.name, "alaw");
    say(2, {"group=1", "type=PTT", "hw=1", "opt=WRITE"});
    ASSERT_GE(unit(2)->handle, 0);
    EXPECT_TRUE(dev_[1].chans[size_t(unit(2)->handle)].write_cb);
    say(4, {"group=1", "type=PTT", "hw=1", "opt=PAUSE"});  // a member not writing
    say(5, {"group=2", "type=PTT", "hw=1", "opt=WRITE"});  // another group

    dev_[0].capture(unit(1)->handle, frame_of(0x11));
    auto& written = dev_[1].chans[size_t(unit(2)->handle)].written;
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], frame_of(0x11));
    EXPECT_EQ(unit(1)->count.dsp_read, 1u);
    EXPECT_EQ(unit(2)->count.dsp_write, 1u);
    EXPECT_EQ(unit(4)->count.ignored, 1u);
    EXPECT_EQ(unit(1)->count.ignored, 1u);  // the reader itself is not writing
    EXPECT_EQ(unit(5)->count.dsp_write, 0u);

    // A pause closes the reader's channel; nothing more is read.
    int h = unit(1)->handle;
    say(1, {"opt=PAUSE"});
    EXPECT_EQ(unit(1)->handle, -1);
    EXPECT_FALSE(dev_[0].chans[size_t(h)].open);
    EXPECT_EQ(unit(1)->count.dsp_read, 0u);  // counters reset
}

TEST_F(QdgwUnits, DeviceThatPlaysAtItsOwnPaceIsHandedEachPacketInTurn) {
    dev_[1].plays_at_own_pace();
    say(1, {"group=1", "type=PTT", "hw=0", "codec=alaw", "opt=READ"});
    say(2, {"group=1", "type=PTT", "hw=1", "opt=WRITE"});
    int h = unit(2)->handle;
    ASSERT_GE(h, 0);
    auto& written = dev_[1].chans[size_t(h)].written;
    for (uint8_t n = 1; n <= 3; ++n) dev_[0].capture(unit(1)->handle, frame_of(n));
    EXPECT_TRUE(written.empty());  // nothing is pushed at the device
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(dev_[1].want(h));
    ASSERT_EQ(written.size(), 4u);
    for (uint8_t n = 1; n <= 3; ++n) EXPECT_EQ(written[n - 1], frame_of(n));
    EXPECT_TRUE(written[3].empty());  // nothing queued: the codec's comfort noise
    EXPECT_EQ(unit(2)->count.dsp_write, 3u);

    // A device that falls behind loses the oldest packets, not the newest.
    written.clear();
    for (int n = 0; n < 100; ++n) dev_[0].capture(unit(1)->handle, frame_of(uint8_t(n)));
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(dev_[1].want(h));
        if (written.back().empty()) break;
    }
    written.pop_back();
    ASSERT_EQ(written.size(), 64u);
    EXPECT_EQ(written.front(), frame_of(36));
    EXPECT_EQ(written.back(), frame_of(99));

    // What is queued goes with the channel.
    dev_[0].capture(unit(1)->handle, frame_of(0x77));
    say(2, {"opt=PAUSE", "opt=WRITE"});
    h = unit(2)->handle;
    ASSERT_TRUE(dev_[1].want(h));
    ASSERT_EQ(dev_[1].chans[size_t(h)].written.size(), 1u);
    EXPECT_TRUE(dev_[1].chans[size_t(h)].written[0].empty());
}

TEST_F(QdgwUnits, DeviceUnitWithoutGroupOpensNothing) {
    say(1, {"type=PTT", "hw=0", "opt=READ", "opt=WRITE"});
    EXPECT_EQ(dev_[0].opens, 0);
    EXPECT_EQ(unit(1)->handle, -1);
    dev_[0].fail_open = true;
    say(1, {"group=1", "codec=alaw", "opt=READ"});
    EXPECT_EQ(dev_[0].opens, 1);
    EXPECT_EQ(unit(1)->handle, -1);
}

TEST_F(QdgwUnits, VadOnlyForGsmUnits) {
    say(1, {"group=1", "type=PTT", "hw=0", "codec=alaw", "opt=VADDETECT"});
    EXPECT_FALSE(unit(1)->vad);
    EXPECT_EQ(unit(1)->opt, MCU_OPT_NONE);
    EXPECT_EQ(dev_[0].opens, 0);
    say(2, {"group=1", "type=GSM", "hw=1", "opt=VADDETECT"});
    EXPECT_TRUE(unit(2)->vad);
    EXPECT_GE(unit(2)->handle, 0);
    EXPECT_EQ(unit(2)->opt, MCU_OPT_VADDETECT);
    say(2, {"opt=STOP"});
    EXPECT_FALSE(unit(2)->vad);
    EXPECT_EQ(unit(2)->handle, -1);
}

TEST_F(QdgwUnits, VoiceBetweenDeviceAndGatewayChannels) {
    qdgw_test::udp_endpoint peer;
    media_channel* out = channel(qdproto::kDirSend | qdproto::kDirRecv, peer.port, 7);
    media_channel* out2 = channel(qdproto::kDirSend, peer.port);
    ASSERT_TRUE(out && out2);
    start_media_channel(out);
    ASSERT_TRUE(out->keepalive_timer);
    EXPECT_TRUE(timer_is_armed(out->keepalive_timer.get()));

    say(1, {"group=1", "type=PTT", "hw=0", "codec=alaw", "opt=READ"});
    say(2, {"group=1", "type=SFCLI", "protocal_sock=/tmp/qd3", "opt=WRITE"});
    bytes f = frame_of(0x5A);
    f[2] = 0x12;  // what the device left in the header
    dev_[0].capture(unit(1)->handle, f);
    auto got = peer.drain(500);
    for (int i = 0; i < 10 && got.size() < 2; ++i) {
        auto more = peer.drain(100);
        got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_EQ(got.size(), 2u);
    std::set<uint32_t> ssrcs;
    for (const auto& p : got) {
        ASSERT_EQ(p.size(), f.size());
        EXPECT_EQ(p[0] & 0xC0, 0x80);
        ssrcs.insert(qdgw_test::be32(p, 8));
        EXPECT_TRUE(std::equal(p.begin() + 12, p.end(), f.begin() + 12));
    }
    EXPECT_EQ(ssrcs, (std::set<uint32_t>{out->rtp->ssrc, out2->rtp->ssrc}));
    EXPECT_FALSE(timer_is_armed(out->keepalive_timer.get()));
    EXPECT_EQ(unit(2)->count.rtp_send, 2u);
    // A pause of the writing gateway unit re-arms the keepalive.
    say(2, {"opt=PAUSE"});
    EXPECT_TRUE(timer_is_armed(out->keepalive_timer.get()));

    // The other way: RTP from the peer reaches the device writer of the group.
    say(2, {"opt=READ"});
    say(1, {"opt=WRITE"});
    ASSERT_EQ(out->reading_unit, unit(2));
    EXPECT_EQ(out2->reading_unit, nullptr);  // sends only
    auto rtp = [](uint16_t seq, uint8_t fill) {
        bytes p(172, fill);
        p[0] = 0x80;
        p[1] = 8;
        p[2] = uint8_t(seq >> 8);
        p[3] = uint8_t(seq);
        for (size_t i = 4; i < 12; ++i) p[i] = 0;  // timestamp 0
        p[8] = 0x0B;                               // SSRC
        return p;
    };
    uint16_t port = ntohs(out->info.local_rtp->sin_port);
    auto& written = dev_[0].chans[size_t(unit(1)->handle)].written;
    // The first packet of a new source is held back by the sequence check; the next one in
    // order passes, as it came.
    peer.send_to(port, rtp(1, 0x31));
    for (int i = 0; i < 50 && !out->rtp->source.known; ++i) qdgw_test::turn_loop(20);
    ASSERT_TRUE(out->rtp->source.known);
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(unit(2)->count.rtp_recv, 0u);
    peer.send_to(port, rtp(2, 0x32));
    for (int i = 0; i < 50 && written.empty(); ++i) qdgw_test::turn_loop(20);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], rtp(2, 0x32));
    EXPECT_EQ(unit(2)->count.rtp_recv, 1u);

    // A closed channel's RTP session that lives on with another channel of the session
    // reports to nobody: what arrives on it is not read for the unit.
    media_channel* twin = channel(qdproto::kDirSend, peer.port, 7, out->session);
    ASSERT_TRUE(twin);
    ASSERT_EQ(twin->rtp, out->rtp);
    rtp_session* shared = out->rtp;
    media_channel_close(out);
    EXPECT_EQ(shared->open_count, 1);
    peer.send_to(port, rtp(3, 0x33));
    for (int i = 0; i < 5; ++i) qdgw_test::turn_loop(20);
    EXPECT_EQ(written.size(), 1u);
    EXPECT_EQ(unit(2)->count.rtp_recv, 1u);
}

TEST_F(QdgwUnits, ReconnectedClientKeepsTheUnit) {
    say(1, {"group=3", "type=GSM", "hw=0"});
    media_control_unit* u = unit(1);
    for (int round = 0; round < 2; ++round) {
        const int c = connect_client(u);
        ASSERT_GE(c, 0);
        ASSERT_GE(u->fd, 0);
        // One command split in the middle of its prefix, then one over the buffer, then one more.
        std::string cmd = "codec=ulaw";
        bytes b{uint8_t(cmd.size())};
        ASSERT_EQ(write(c, b.data(), 1), 1);
        qdgw_test::turn_loop(10);
        b = {0};
        b.insert(b.end(), cmd.begin(), cmd.end());
        b.push_back(0x00);
        b.push_back(0x08);  // 2048 bytes
        b.resize(b.size() + 2048, 'x');
        std::string last = "type=PTT";
        b.push_back(uint8_t(last.size()));
        b.push_back(0);
        b.insert(b.end(), last.begin(), last.end());
        ASSERT_EQ(write(c, b.data(), b.size()), ssize_t(b.size()));
        for (int i = 0; i < 20 && u->type != MCU_TYPE_PTT; ++i) qdgw_test::turn_loop(10);
        EXPECT_EQ(u->type, MCU_TYPE_PTT);
        ASSERT_TRUE(mc_->groups[3].codec);
        EXPECT_EQ(mc_->groups[3].codec->name, "ulaw");
        say(1, {"type=GSM"});
        close(c);
        for (int i = 0; i < 20 && u->fd >= 0; ++i) qdgw_test::turn_loop(10);
        EXPECT_LT(u->fd, 0);
        EXPECT_EQ(u->group, &mc_->groups[3]);
        EXPECT_TRUE(u->device_bound);
    }
}

TEST_F(QdgwUnits, ReportsWaitForAClientThatReadsLate) {
    timer_set_clock(qdgw_test::fake_now);
    media_control_unit* u = unit(1);
    const int c = connect_client(u);
    ASSERT_GE(c, 0);
    ASSERT_GE(u->fd, 0);
    int small = 4096;
    setsockopt(u->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    for (int i = 0; i < 3000; ++i) u->process_vad(i % 2);
    ASSERT_GT(u->out.waiting_bytes(), 0u);
    // While reports wait, the client's commands wait too; then they are read.
    std::string cmd = "type=REC";
    bytes b{uint8_t(cmd.size()), 0};
    b.insert(b.end(), cmd.begin(), cmd.end());
    ASSERT_EQ(write(c, b.data(), b.size()), ssize_t(b.size()));
    for (int i = 0; i < 5; ++i) qdgw_test::turn_loop(0);
    EXPECT_EQ(u->type, MCU_TYPE_NONE);
    std::string got;
    for (int round = 0; round < 1000 && got.size() < 15000; ++round) {
        char buf[4096];
        ssize_t n = recv(c, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, size_t(n));
        qdgw_test::turn_loop(0);
    }
    std::string want;
    for (int i = 0; i < 3000; ++i) want += i % 2 ? "VAD=1" : "VAD=0";
    EXPECT_EQ(got, want);
    for (int i = 0; i < 5 && u->type != MCU_TYPE_REC; ++i) qdgw_test::turn_loop(0);
    EXPECT_EQ(u->type, MCU_TYPE_REC);

    // A client that takes nothing for half a minute loses its connection; the unit stays.
    for (int i = 0; i < 3000; ++i) u->process_vad(1);
    ASSERT_GT(u->out.waiting_bytes(), 0u);
    qdgw_test::advance_ms(int(kStalledPeerMs) - 1000);
    EXPECT_GE(u->fd, 0);
    qdgw_test::advance_ms(2000);
    EXPECT_LT(u->fd, 0);
    EXPECT_TRUE(u->out.empty());
    EXPECT_EQ(u->type, MCU_TYPE_REC);
    close(c);
    timer_set_clock(nullptr);
}

}  // namespace

namespace {

TEST_F(QdgwUnits, VadDelaysSpeechAndHandsOnEveryFrameOnce) {
    timer_set_clock(qdgw_test::fake_now);
    say(1, {"group=1", "type=GSM", "hw=0", "codec=alaw", "opt=VADDETECT", "opt=READ"});
    ASSERT_TRUE(unit(1)->vad);
    say(2, {"group=1", "type=PTT", "hw=1", "opt=WRITE"});
    auto& written = dev_[1].chans[size_t(unit(2)->handle)].written;
    // Frames tagged with their number in the header; A-law 0xD5 is silence, 0xAA is loud.
    auto tagged = [](int n, uint8_t fill) {
        bytes f = frame_of(fill);
        f[2] = uint8_t(n >> 8);
        f[3] = uint8_t(n);
        return f;
    };
    int n = 0;
    for (; n < 10; ++n) dev_[0].capture(unit(1)->handle, tagged(n, 0xD5));
    EXPECT_TRUE(written.empty());
    for (; n < 50; ++n) {
        dev_[0].capture(unit(1)->handle, tagged(n, 0xAA));
        // The 30th frame read hands on the first; from then on one per frame read.
        EXPECT_EQ(written.size(), size_t(n >= 29 ? n - 28 : 0)) << n;
    }
    for (; n < 55; ++n) dev_[0].capture(unit(1)->handle, tagged(n, 0xD5));
    qdgw_test::advance_ms(1000);  // the silence timer expires
    EXPECT_FALSE(unit(1)->vad);
    EXPECT_EQ(unit(1)->handle, -1);
    ASSERT_EQ(written.size(), 55u);
    for (size_t i = 0; i < written.size(); ++i)
        EXPECT_EQ(written[i][2] << 8 | written[i][3], int(i)) << i;
    timer_set_clock(nullptr);
}

}  // namespace
