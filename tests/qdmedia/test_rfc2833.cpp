// RFC 2833 telephone events: the burst, its spacing from the timer, one timestamp per digit,
// the end of a digit cut short by a close, and the bound on the digits held.
#include <gtest/gtest.h>

#include <vector>

#include "qd/codec/rtp.h"
#include "qd/rtp/rfc2833.h"
#include "qd/rtp/session.h"
#include "tests/qdmedia/helpers.h"
#include "tests/qdmedia/udp_peer.h"

namespace {

using namespace qdmedia_test;
using bytes = std::vector<uint8_t>;

class QdmediaRfc2833Test : public testing::Test {
  protected:
    void SetUp() override {
        set_options({});
        use_fake_clock();
        ASSERT_EQ(rtp_transport_init(0, 0), 0);
        rtp = rtp_session_create(1, 0, 0);
        ASSERT_EQ(rtp_session_open(rtp.get(), 0), 0);
        sockaddr_in r = peer.address();
        rtp_session_set_remote_addr(rtp.get(), &r, nullptr);
    }
    void TearDown() override {
        rtp.reset();
        timer_set_clock(nullptr);
    }
    int request(std::initializer_list<uint8_t> data) { return request_of(data); }
    int request_of(std::initializer_list<uint8_t> data) {
        bytes d(data);
        return rtp_session_send_dtmf(rtp.get(), d);
    }
    std::vector<bytes> run_for(int ms) {
        for (int i = 0; i < ms; ++i) advance_ms(1);
        return peer.drain();
    }
    UdpPeer peer;
    rtp_session_ptr rtp;
};

TEST(QdmediaRfc2833, BurstTable) {
    auto e = rfc2833_create_event('#');
    ASSERT_TRUE(e);
    const int durations[] = {0, 160, 320, 480, 640, 800, 800, 800};
    for (int i = 0; i < 8; ++i) {
        uint8_t p[4];
        int len = 0;
        EXPECT_EQ(rfc2833_fill_buffer(*e, p, &len), durations[i]);
        EXPECT_EQ(len, 4);
        EXPECT_EQ(p[0], 11);
        EXPECT_EQ(p[1], i >= 5 ? 141 : 13);
        EXPECT_EQ(p[2] << 8 | p[3], durations[i]);
    }
    uint8_t p[4];
    int len;
    EXPECT_EQ(rfc2833_fill_buffer(*e, p, &len), -1);
    for (char c : {'A', 'a', ' ', '\0'}) EXPECT_FALSE(rfc2833_create_event(c)) << int(c);
    EXPECT_EQ(rfc2833_create_event('*')->code, 10);
    EXPECT_EQ(rfc2833_create_event('7')->code, 7);
}

TEST_F(QdmediaRfc2833Test, TwoDigitsPacedByTheTimer) {
    ASSERT_EQ(request({101, '1', '#'}), 0);
    // Only the first packet has gone: the request does not block the loop.
    std::vector<bytes> got = peer.drain();
    ASSERT_EQ(got.size(), 1u);
    std::vector<int> at_ms = {0};
    for (int ms = 1; ms <= 200; ++ms) {
        advance_ms(1);
        for (bytes& b : peer.drain()) {
            got.push_back(b);
            at_ms.push_back(ms);
        }
    }
    ASSERT_EQ(got.size(), 16u);
    const std::vector<int> digit_times = {0, 15, 30, 45, 60, 75, 75, 75};
    for (int i = 0; i < 16; ++i) {
        const bytes& p = got[i];
        ASSERT_EQ(p.size(), 16u);
        EXPECT_EQ(p[1] & 0x7F, 101);
        EXPECT_EQ((p[1] & 0x80) != 0, i % 8 == 0) << "marker on the first packet of each digit";
        EXPECT_EQ(p[12], i < 8 ? 1 : 11);
        if (i > 0) {
            EXPECT_EQ(static_cast<uint16_t>(::rtp::sequence(p.data()) -
                                            ::rtp::sequence(got[i - 1].data())),
                      1);
        }
        EXPECT_EQ(at_ms[i], digit_times[i % 8] + (i >= 8 ? 75 : 0)) << i;
        EXPECT_EQ(::rtp::timestamp(p.data()), ::rtp::timestamp(got[i < 8 ? 0 : 8].data()));
    }
    EXPECT_EQ(::rtp::timestamp(got[8].data()) - ::rtp::timestamp(got[0].data()), 800u)
        << "the second digit is its own event, after the first one's span";
}

TEST_F(QdmediaRfc2833Test, BadDigitStopsTheRequestAfterEarlierDigits) {
    EXPECT_EQ(request({101, '5', 'A', '6'}), -1);
    std::vector<bytes> got = run_for(300);
    ASSERT_EQ(got.size(), 8u);
    for (const bytes& p : got) EXPECT_EQ(p[12], 5);
}

TEST_F(QdmediaRfc2833Test, OnlyThePayloadType) {
    EXPECT_EQ(request({101}), 0);
    EXPECT_TRUE(run_for(100).empty());
}

TEST_F(QdmediaRfc2833Test, CloseEndsTheDigitWithThreeEndPackets) {
    struct Case {
        int close_after_ms;
        size_t sent_before;  // packets of the burst sent when the close comes
        int end_duration;    // what the next packet would have had
    } cases[] = {{0, 1, 160}, {14, 1, 160}, {15, 2, 320}, {50, 4, 640}, {74, 5, 800}};
    rtp_session_close(rtp.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.close_after_ms);
        ASSERT_EQ(rtp_session_open(rtp.get(), 0), 0);
        sockaddr_in r = peer.address();
        rtp_session_set_remote_addr(rtp.get(), &r, nullptr);
        ASSERT_EQ(request({101, '9', '4'}), 0);
        std::vector<bytes> got = run_for(c.close_after_ms);
        ASSERT_EQ(got.size(), c.sent_before);
        rtp_session_close(rtp.get());
        for (bytes& b : peer.drain()) got.push_back(b);
        ASSERT_EQ(got.size(), c.sent_before + 3);
        for (size_t i = c.sent_before; i < got.size(); ++i) {
            const bytes& p = got[i];
            EXPECT_EQ(p[1], 101) << "no marker";
            EXPECT_EQ(p[12], 9);
            EXPECT_EQ(p[13], 0x80 | 13) << "end bit";
            EXPECT_EQ(p[14] << 8 | p[15], c.end_duration);
            EXPECT_EQ(::rtp::timestamp(p.data()), ::rtp::timestamp(got[0].data()));
            EXPECT_EQ(static_cast<uint16_t>(::rtp::sequence(p.data()) -
                                            ::rtp::sequence(got[i - 1].data())),
                      1);
        }
        EXPECT_TRUE(run_for(200).empty()) << "the queued digit is dropped";
    }
    // A close between digits, or after the last one, adds nothing.
    ASSERT_EQ(rtp_session_open(rtp.get(), 0), 0);
    sockaddr_in r = peer.address();
    rtp_session_set_remote_addr(rtp.get(), &r, nullptr);
    ASSERT_EQ(request({101, '1'}), 0);
    EXPECT_EQ(run_for(100).size(), 8u);
    rtp_session_close(rtp.get());
    EXPECT_TRUE(peer.drain().empty());
}

TEST_F(QdmediaRfc2833Test, QueueIsBoundedAndRefusesWholeRequests) {
    bytes request(1 + kRfc2833MaxDigits, '5');
    request[0] = 101;
    ASSERT_EQ(rtp_session_send_dtmf(rtp.get(), request), 0);
    EXPECT_EQ(rtp->events->held(), kRfc2833MaxDigits);
    // A flood of long requests is refused at once and holds nothing more.
    bytes flood(1001, '7');
    flood[0] = 101;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2000; ++i) EXPECT_EQ(rtp_session_send_dtmf(rtp.get(), flood), -1);
    EXPECT_EQ(request_of({101, '1'}), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_LT(log.size(), 2000u) << "refusals are logged a few at a time";
    EXPECT_EQ(rtp->events->held(), kRfc2833MaxDigits);
    // Once a digit has gone (and the next one has begun), one more fits, and only one.
    std::vector<bytes> got = run_for(75);
    EXPECT_EQ(got.size(), 9u);
    EXPECT_EQ(request_of({101, '1', '2'}), -1);
    EXPECT_EQ(request_of({101, '1'}), 0);
    EXPECT_EQ(rtp->events->held(), kRfc2833MaxDigits);
    // Every digit held goes out in full: 64 x 8 packets, none of them a 7.
    for (int i = 0; i < 70; ++i)
        for (bytes& b : run_for(75)) got.push_back(b);
    EXPECT_EQ(got.size(), 8u * (kRfc2833MaxDigits + 1));
    EXPECT_EQ(got.back()[12], 1);
    for (const bytes& p : got) EXPECT_NE(p[12], 7);
    EXPECT_FALSE(rtp->events->busy());
}

}  // namespace
