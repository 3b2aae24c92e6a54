// RTP/RTCP sessions: stamping, input checks, the RFC 3550 sequence rules and jitter, reports.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "qd/codec/rtp.h"
#include "qd/rtp/session.h"
#include "tests/qdmedia/helpers.h"
#include "tests/qdmedia/udp_peer.h"

namespace {

using namespace qdmedia_test;
using bytes = std::vector<uint8_t>;

timeval g_wall{1700000000, 500000};
void fake_wall(timeval* t) {
    *t = g_wall;
}

class QdmediaSessionTest : public testing::Test {
  protected:
    void SetUp() override {
        set_options({});
        use_fake_clock();
        rtp_set_wall_clock(fake_wall);
        ASSERT_EQ(rtp_transport_init(0, 0), 0);
        rtp = rtp_session_create(5, 0, 0);
        ASSERT_TRUE(rtp);
        ASSERT_EQ(rtp_session_open(rtp.get(), 0), 0);
        sockaddr_in r = peer.address(), c = rtcp_peer.address();
        rtp_session_set_remote_addr(rtp.get(), &r, &c);
    }
    void TearDown() override {
        rtp.reset();
        timer_set_clock(nullptr);
        rtp_set_wall_clock(nullptr);
    }
    uint16_t rtp_port() { return local_port(rtp_session_get_rtp_socket(rtp.get())); }
    uint16_t rtcp_port() { return local_port(rtp_session_get_rtcp_socket(rtp.get())); }
    // Sends d to the session and reads it back through rtp_recv.
    int deliver(const bytes& d) {
        peer.send_to(rtp_port(), d);
        uint8_t buf[2048];
        return rtp_recv(rtp.get(), buf);
    }
    int deliver(uint16_t seq, uint32_t ts = 0, uint32_t ssrc = 0xABCD) {
        return deliver(rtp_bytes(0, seq, ts ? ts : seq * 160u, ssrc));
    }
    // The report block of the next RTCP report (24 bytes), or empty.
    bytes report_block() {
        uint8_t buf[2048];
        size_t n = rtcp_build_report(rtp.get(), buf, sizeof(buf));
        if (n < 52 || (buf[0] & 0x1F) != 1) return {};
        return bytes(buf + 28, buf + 52);
    }

    UdpPeer peer, rtcp_peer;
    rtp_session_ptr rtp;
};

TEST_F(QdmediaSessionTest, SendStampsSequenceSsrcAndVersion) {
    bytes pkt(172, 0);
    rtp_header_init(rtp.get(), pkt.data(), pkt.size());
    ::rtp::set_timestamp(pkt.data(), 1000);
    bytes second = pkt;
    ASSERT_EQ(rtp_send(rtp.get(), pkt), 172);
    ASSERT_EQ(rtp_send(rtp.get(), second), 172);
    auto got = peer.drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0][0] >> 6, 2);
    EXPECT_EQ(be32(&got[0][8]), rtp->ssrc);
    uint16_t s0 = static_cast<uint16_t>(got[0][2] << 8 | got[0][3]);
    uint16_t s1 = static_cast<uint16_t>(got[1][2] << 8 | got[1][3]);
    EXPECT_EQ(static_cast<uint16_t>(s0 + 1), s1);
    EXPECT_EQ(rtp->packets_sent, 2u);
    EXPECT_EQ(rtp->octets_sent, 320u);
    bytes tiny(8, 0);
    EXPECT_EQ(rtp_send(rtp.get(), tiny), -EINVAL);
}

TEST_F(QdmediaSessionTest, ProbationThenInOrder) {
    EXPECT_EQ(deliver(100), 0) << "first packet of a new source is held back";
    EXPECT_EQ(deliver(101), 172);
    EXPECT_EQ(deliver(102), 172);
    EXPECT_EQ(rtp->source.received, 2u);
    // Out of sequence during probation restarts it.
    EXPECT_EQ(deliver(500, 0, 0x1111), 0);
    EXPECT_EQ(deliver(502, 0, 0x1111), 0);
    EXPECT_EQ(deliver(503, 0, 0x1111), 172);
}

TEST_F(QdmediaSessionTest, WrapAddsACycle) {
    deliver(65534);
    deliver(65535);
    EXPECT_EQ(deliver(0), 172);
    EXPECT_EQ(deliver(1), 172);
    bytes b = report_block();
    ASSERT_EQ(b.size(), 24u);
    EXPECT_EQ(be32(&b[8]), 65536u + 1);
    EXPECT_EQ(b[4], 0);
    EXPECT_EQ(b[5] | b[6] | b[7], 0);
}

TEST_F(QdmediaSessionTest, JumpRefusedOnceThenRestarts) {
    deliver(10);
    deliver(11);
    deliver(12);
    EXPECT_EQ(deliver(5012), 0);
    EXPECT_EQ(deliver(5013), 172);
    EXPECT_EQ(rtp->source.base_seq, 5013u);
    EXPECT_EQ(rtp->source.received, 1u) << "statistics start again with 5013";
    EXPECT_EQ(deliver(5014), 172);
    // A late packet within 100 behind is accepted.
    EXPECT_EQ(deliver(4990), 172);
}

TEST_F(QdmediaSessionTest, LossAndFractionPerInterval) {
    deliver(1);
    for (uint16_t s = 2; s <= 11; ++s)
        if (s != 5 && s != 6) deliver(s);
    bytes b = report_block();
    ASSERT_EQ(b.size(), 24u);
    // Expected 2..11 = 10, received 8: two lost.
    EXPECT_EQ(b[4], 2 * 256 / 10);
    EXPECT_EQ(b[7], 2);
    EXPECT_EQ(be32(&b[8]), 11u);
    for (uint16_t s = 12; s <= 20; ++s) deliver(s);
    b = report_block();
    EXPECT_EQ(b[4], 0) << "nothing lost since the previous report";
    EXPECT_EQ(b[7], 2) << "cumulative loss does not grow";
    EXPECT_EQ(be32(&b[16]), 0u) << "no SR received: LSR 0";
    EXPECT_EQ(be32(&b[20]), 0u);
}

TEST_F(QdmediaSessionTest, InputChecks) {
    struct Case {
        const char* what;
        bytes datagram;
        int result;
    } cases[] = {
        {"short", bytes(11, 0x80), -EIO},
        {"version 1",
         [] {
             bytes p = rtp_bytes(0, 1, 0, 1);
             p[0] = 0x40;
             return p;
         }(),
         -EIO},
        {"CSRC list beyond the end",
         [] {
             bytes p = rtp_bytes(0, 1, 0, 1, 8);
             p[0] = 0x83;
             return p;
         }(),
         -EIO},
        {"extension beyond the end",
         [] {
             bytes p = rtp_bytes(0, 1, 0, 1, 8);
             p[0] = 0x90;
             p[14] = 0;
             p[15] = 9;
             return p;
         }(),
         -EIO},
        {"padding count beyond the payload",
         [] {
             bytes p = rtp_bytes(0, 1, 0, 1, 8);
             p[0] = 0xA0;
             p.back() = 9;
             return p;
         }(),
         -EIO},
        {"padding count 0",
         [] {
             bytes p = rtp_bytes(0, 1, 0, 1, 8);
             p[0] = 0xA0;
             p.back() = 0;
             return p;
         }(),
         -EIO},
    };
    for (const Case& c : cases) EXPECT_EQ(deliver(c.datagram), c.result) << c.what;
    EXPECT_FALSE(rtp->source.known) << "statistics unchanged";
}

TEST_F(QdmediaSessionTest, PaddingRemoved) {
    deliver(1);
    bytes p = rtp_bytes(0, 2, 320, 0xABCD, 20);
    p[0] |= 0x20;
    p.back() = 4;
    peer.send_to(rtp_port(), p);
    uint8_t buf[256];
    ASSERT_EQ(rtp_recv(rtp.get(), buf), 32 - 4);
    EXPECT_EQ(buf[0] & 0x20, 0);
}

TEST_F(QdmediaSessionTest, JitterFollowsRfc3550) {
    // Packets every 20 ms of RTP time; arrivals off by these milliseconds.
    const int offsets_ms[] = {0, 0, 0, 5, -3, 12, 0, 0, 7, -8, 2, 0};
    double j = 0;
    double prev_transit = 0;
    for (int i = 0; i < 12; ++i) {
        g_now = 2'000'000'000 + (i * 20 + offsets_ms[i]) * 1000LL;
        deliver(static_cast<uint16_t>(1000 + i), 160u * i + 7);
        double transit = (i * 20 + offsets_ms[i]) * 8.0 - 160.0 * i;
        // The source leaves probation with the second packet; jitter counts from the third.
        if (i >= 2) j += (std::fabs(transit - prev_transit) - j) / 16;
        prev_transit = transit;
    }
    EXPECT_NEAR(rtp->source.jitter >> 4, j, 1.0);
    bytes b = report_block();
    EXPECT_NEAR(be32(&b[12]), j, 1.0);
    EXPECT_GT(j, 20);
}

TEST_F(QdmediaSessionTest, SenderReportFields) {
    rtp_session_set_sdes(rtp.get(), 1, "qd0@gw");
    EXPECT_EQ(rtp_session_set_sdes(rtp.get(), 9, "x"), -EINVAL);
    bytes pkt(172, 0);
    rtp_header_init(rtp.get(), pkt.data(), pkt.size());
    ::rtp::set_timestamp(pkt.data(), 48000);
    rtp_send(rtp.get(), pkt);
    advance_ms(20);
    ASSERT_GT(rtcp_send(rtp.get()), 0);
    auto got = rtcp_peer.drain();
    ASSERT_EQ(got.size(), 1u);
    const bytes& r = got[0];
    ASSERT_TRUE(rtcp_compound_ok(r));
    EXPECT_EQ(r[0], 0x80) << "no report block before a source";
    EXPECT_EQ(r[1], 200);
    EXPECT_EQ(r[3], 6);
    EXPECT_EQ(be32(&r[4]), rtp->ssrc);
    EXPECT_EQ(be32(&r[8]), 1700000000u + 2208988800u);
    EXPECT_NEAR(be32(&r[12]) / 4294967296.0, 0.5, 1e-4);
    EXPECT_EQ(be32(&r[16]), 48000u + 160) << "20 ms after the last packet";
    EXPECT_EQ(be32(&r[20]), 1u);
    EXPECT_EQ(be32(&r[24]), 160u);
    // SDES: one chunk, CNAME, end, padded to 4.
    EXPECT_EQ(r[28], 0x81);
    EXPECT_EQ(r[29], 202);
    EXPECT_EQ(r[36], 1);
    EXPECT_EQ(r[37], 6);
    EXPECT_EQ(std::string(r.begin() + 38, r.begin() + 44), "qd0@gw");
    EXPECT_EQ(r[44], 0);
    EXPECT_EQ(r.size() % 4, 0u);
    EXPECT_EQ((r[30] << 8 | r[31]) + 1, static_cast<int>(r.size() - 28) / 4);
}

TEST_F(QdmediaSessionTest, LastSenderReportAndDelay) {
    deliver(1, 0, 0x5151);
    deliver(2, 0, 0x5151);
    bytes sr(28, 0);
    sr[0] = 0x80;
    sr[1] = 200;
    sr[3] = 6;
    sr[4] = 0;
    sr[5] = 0;
    sr[6] = 0x51;
    sr[7] = 0x51;
    const uint8_t ntp[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    memcpy(&sr[8], ntp, 8);
    rtcp_peer.send_to(rtcp_port(), sr);
    ASSERT_EQ(rtcp_recv(rtp.get()), 28);
    advance_ms(500);
    bytes b = report_block();
    EXPECT_EQ(be32(&b[16]), 0x33445566u);
    EXPECT_EQ(be32(&b[20]), 32768u);
    sockaddr_in rtcp{};
    rtp->transport->get_remote_addr(nullptr, &rtcp);
    EXPECT_EQ(ntohs(rtcp.sin_port), local_port(rtcp_peer.fd()));
}

TEST_F(QdmediaSessionTest, MalformedRtcpRefusedAndDoesNotMoveTheDestination) {
    UdpPeer stranger;
    struct Case {
        const char* what;
        bytes datagram;
    } cases[] = {
        {"short", {0x80, 200, 0, 1}},
        {"version 1", {0x40, 201, 0, 1, 0, 0, 0, 1}},
        {"length beyond", {0x80, 201, 0, 9, 0, 0, 0, 1}},
        {"second packet beyond", {0x80, 201, 0, 1, 0, 0, 0, 1, 0x80, 202, 0, 5}},
        {"sender report without sender info", {0x80, 200, 0, 1, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        stranger.send_to(rtcp_port(), c.datagram);
        EXPECT_EQ(rtcp_recv(rtp.get()), -EIO) << c.what;
    }
    sockaddr_in rtcp{};
    rtp->transport->get_remote_addr(nullptr, &rtcp);
    EXPECT_EQ(ntohs(rtcp.sin_port), local_port(rtcp_peer.fd()));
    stranger.send_to(rtcp_port(), {0x80, 201, 0, 1, 0, 0, 0, 1});
    EXPECT_EQ(rtcp_recv(rtp.get()), 8);
    rtp->transport->get_remote_addr(nullptr, &rtcp);
    EXPECT_EQ(ntohs(rtcp.sin_port), local_port(stranger.fd()));
}

TEST_F(QdmediaSessionTest, SymmetricRtpLatchesOnlyOnWellFormedRtp) {
    rtp_session_close(rtp.get());
    ASSERT_EQ(rtp_session_open(rtp.get(), RTP_FLAG_SYMMETRIC), 0);
    sockaddr_in r = peer.address();
    rtp_session_set_remote_addr(rtp.get(), &r, nullptr);
    UdpPeer other;
    auto destination = [&] {
        sockaddr_in a{};
        rtp->transport->get_remote_addr(&a, nullptr);
        return ntohs(a.sin_port);
    };
    bytes bad_version = rtp_bytes(0, 1, 0, 9);
    bad_version[0] = 0x40;
    bytes short_csrc = rtp_bytes(0, 1, 0, 9, 4);
    short_csrc[0] = 0x82;
    uint8_t buf[512];
    for (const bytes& junk : {bytes{1, 2, 3, 4}, bad_version, short_csrc}) {
        other.send_to(rtp_port(), junk);
        EXPECT_EQ(rtp_recv(rtp.get(), buf), -EIO);
        EXPECT_EQ(destination(), local_port(peer.fd())) << "junk does not move it";
    }
    // A packet held back by probation is still well formed RTP from the new source.
    other.send_to(rtp_port(), rtp_bytes(0, 1, 0, 9));
    EXPECT_EQ(rtp_recv(rtp.get(), buf), 0);
    EXPECT_EQ(destination(), local_port(other.fd()));
}

TEST_F(QdmediaSessionTest, OpenCountKeepsTheTransport) {
    ASSERT_EQ(rtp_session_open(rtp.get(), 0), 0);
    EXPECT_EQ(rtp->open_count, 2);
    rtp_session_close(rtp.get());
    EXPECT_GE(rtp_session_get_rtp_socket(rtp.get()), 0);
    rtp_session_close(rtp.get());
    EXPECT_EQ(rtp_session_get_rtp_socket(rtp.get()), -1);
    EXPECT_EQ(rtp_session_open(rtp.get(), 0), 0) << "may be opened again";
    EXPECT_GE(rtp_session_get_rtp_socket(rtp.get()), 0);
}

class Refuse : public crypt_ops {
  public:
    int encrypt(std::span<uint8_t>&) override { return -1; }
    int decrypt(std::span<uint8_t>) override { return -1; }
};

TEST_F(QdmediaSessionTest, ScramblerRefusals) {
    rtp_set_crypt(rtp.get(), std::make_unique<Refuse>());
    bytes pkt(20, 0);
    rtp_header_init(rtp.get(), pkt.data(), pkt.size());
    EXPECT_EQ(rtp_send(rtp.get(), pkt), -1);
    EXPECT_TRUE(peer.drain().empty());
    EXPECT_EQ(deliver(1), -1);
    rtp_session_close(rtp.get());
    EXPECT_FALSE(rtp->crypt) << "the last close drops the scrambler";
}

TEST_F(QdmediaSessionTest, ReportDump) {
    deliver(1, 0, 77);
    deliver(2, 0, 77);
    rtp_session_set_sdes(rtp.get(), 1, "qd0@gw");
    rtp_session_set_sdes(rtp.get(), 6, "tool");
    // At the default debug level a report goes out without its dump.
    testing::internal::CaptureStderr();
    ASSERT_GT(rtcp_send(rtp.get()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("RTCP"), std::string::npos);
    auto sent = rtcp_peer.drain();
    ASSERT_EQ(sent.size(), 1u);
    testing::internal::CaptureStderr();
    rtcp_dump("Send RTCP packet:", sent[0], 0);
    std::string out = testing::internal::GetCapturedStderr();
    for (const char* line : {"Send RTCP packet:\n", "\tSender Report:\n", "\tReceiver Statitics\n",
                             "\t\tssrc: 77\n", "\t\tlast seq: 2\n", "\tSource Description:\n",
                             "\t\tcanonical name: \"qd0@gw\"\n", "\t\ttool: \"tool\"\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    // An item whose length runs past its packet is not printed.
    bytes bad = {0x81, 202, 0, 2, 0, 0, 0, 77, 1, 40, 'a', 'b'};
    testing::internal::CaptureStderr();
    rtcp_dump("Received RTCP Packet", bad, 0);
    out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Source Description"), std::string::npos);
    EXPECT_EQ(out.find("canonical name"), std::string::npos);
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(QdmediaSessionTest, JunkFromTheNetworkAddsAFewLinesAMinute) {
    advance_ms(61000);  // a window of its own, whatever the earlier tests logged
    UdpPeer stranger;
    uint8_t buf[512];
    auto junk = [&](int count) {
        testing::internal::CaptureStderr();
        for (int i = 0; i < count; ++i) {
            bytes d(1 + i % 40, static_cast<uint8_t>(i));
            d[0] &= 0x3F;  // never version 2
            stranger.send_to(rtp_port(), d);
            EXPECT_EQ(rtp_recv(rtp.get(), buf), -EIO);
            advance_ms(10);
        }
        return testing::internal::GetCapturedStderr();
    };
    std::string out = junk(1000);  // 10 s of it
    EXPECT_EQ(count_of(out, "invalid packet header!"), 10u);
    EXPECT_LT(out.size(), 1000u);
    advance_ms(60000);
    out = junk(1);
    EXPECT_EQ(count_of(out, "990 similar lines not logged"), 1u) << out;
    EXPECT_EQ(count_of(out, "invalid packet header!"), 1u);
    // New sources that never leave probation (a random SSRC and sequence each time).
    advance_ms(61000);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 500; ++i) {
        stranger.send_to(rtp_port(), rtp_bytes(0, static_cast<uint16_t>(i * 7919),
                                               static_cast<uint32_t>(i), 0x1000u + i));
        EXPECT_EQ(rtp_recv(rtp.get(), buf), 0);
    }
    out = testing::internal::GetCapturedStderr();
    EXPECT_LE(count_of(out, "\n"), 11u) << out;  // ten, and the count of those held back
}

TEST(QdmediaSession, NtpFraction) {
    EXPECT_EQ(rtp_ntp_fraction(0), 0u);
    EXPECT_NEAR(rtp_ntp_fraction(250000) / 4294967296.0, 0.25, 1e-4);
    EXPECT_NEAR(rtp_ntp_fraction(999999) / 4294967296.0, 0.999999, 1e-4);
}

}  // namespace
