// Media sessions: the stream reader, every request with its reply or refusal, and the channels
// with their timers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "qd/gw/gw.h"
#include "tests/qdgw/helpers.h"

namespace {

using qdgw_test::bytes;

bytes frame(const bytes& payload) {
    bytes b{uint8_t(payload.size()), uint8_t(payload.size() >> 8)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

bytes le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes sin_bytes(uint32_t host_addr, uint16_t port) {
    return {uint8_t(host_addr >> 24), uint8_t(host_addr >> 16), uint8_t(host_addr >> 8),
            uint8_t(host_addr),       uint8_t(port >> 8),       uint8_t(port)};
}

// A channel_info body written byte by byte, as the protocol lays it out.
bytes channel_body(uint32_t id, uint32_t rtp_id, uint8_t dir, uint16_t remote_port) {
    return cat({le32(id),
                le32(rtp_id),
                {dir},
                bytes(12, 0),
                remote_port ? sin_bytes(0x7F000001, remote_port) : bytes(6, 0),
                bytes(6, 0)});
}

bytes error_payload(const char* text) {
    std::string t(1, '\0');
    t += text;
    t += '\0';
    return bytes(t.begin(), t.end());
}

class QdgwSession : public testing::Test {
  protected:
    void SetUp() override {
        qdgw_test::set_options({});
        qdgw_test::plain_transport();
        std::vector<device_ptr> none;
        path_ = qdgw_test::scratch_dir() + "/gw" + std::to_string(counter_++);
        gw_ = create_media_gw(nullptr, path_.c_str(), &none);
        ASSERT_TRUE(gw_);
        s_ = connect_session();
    }
    void TearDown() override {
        for (int fd : clients_) close(fd);
        gw_.reset();
        timer_set_clock(nullptr);
    }
    media_session* connect_session() {
        int sp[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sp), 0);
        media_session* s = create_media_session(gw_.get());
        s->fd = sp[0];
        register_sock(sp[0], SOCK_EV_READ, s, media_session_sock_callback);
        clients_.push_back(sp[1]);
        client_ = sp[1];
        return s;
    }
    // Writes the bytes and lets the session read them (one callback per read it needs).
    void feed(const bytes& b) {
        ASSERT_EQ(write(client_, b.data(), b.size()), ssize_t(b.size()));
        for (int i = 0; i < 8 && !gw_->sessions.empty(); ++i) qdgw_test::turn_loop(0);
    }
    // The frames the client has received so far.
    std::vector<bytes> replies() {
        std::vector<bytes> out;
        uint8_t b[8192];
        ssize_t n = read(client_, b, sizeof(b));
        size_t at = 0;
        while (n > 0 && at + 2 <= size_t(n)) {
            size_t len = b[at] | b[at + 1] << 8;
            if (at + 2 + len > size_t(n)) break;
            out.emplace_back(b + at + 2, b + at + 2 + len);
            at += 2 + len;
        }
        return out;
    }
    bytes ask(const bytes& payload) {
        feed(frame(payload));
        auto r = replies();
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? bytes{} : r[0];
    }
    media_channel* open(uint32_t id, uint32_t rtp_id, uint8_t dir, uint16_t port) {
        bytes r = ask(cat({{3}, channel_body(id, rtp_id, dir, port)}));
        EXPECT_EQ(r.size(), 34u);
        if (r.size() != 34 || r[0] != 4) return nullptr;
        return media_session_find_channel(s_, id);
    }

    static inline int counter_ = 0;
    std::string path_;
    std::unique_ptr<media_gw> gw_;
    media_session* s_ = nullptr;
    int client_ = -1;
    std::vector<int> clients_;
};

TEST_F(QdgwSession, RefusalsKeepTheSessionServing) {
    struct {
        const char* what;
        bytes payload;
        const char* error;
    } cases[] = {
        {"type 0", {0}, "unknown request"},
        {"even type", {2, 0, 0}, "unknown request"},
        {"type above 15", {17}, "unknown request"},
        {"info before any unit", {1}, "internal error"},
        {"open, short body", cat({{3}, bytes(20, 0)}), "invalid request"},
        {"open, partial format", cat({{3}, channel_body(1, 0, 3, 0), bytes(30, 0)}),
         "invalid request"},
        {"set info, no id", {5, 1, 0}, "invalid request"},
        {"set info, unknown id", cat({{5}, le32(9), channel_body(0, 0, 3, 0)}),
         "invalid channel id"},
        {"enable, unknown id", cat({{7}, le32(9), {1}}), "invalid channel id"},
        {"enable, no mode", cat({{7}, le32(9)}), "invalid request"},
        {"close, unknown id", cat({{9}, le32(9)}), "invalid channel id"},
        {"close, short", {9, 1}, "invalid request"},
        {"select event", {11, 1, 0, 0}, "request event not support"},
        {"request, other type", cat({{13, 5}, le32(1), {0, 0}}), "process request failed"},
        {"request, data past end", cat({{13, 6}, le32(1), {40, 0}, {101}}),
         "process request failed"},
        {"dtmf, unknown channel", cat({{13, 6}, le32(1), {2, 0}, {101, '1'}}),
         "process request failed"},
        {"attr, unknown name", {15, 3, 'f', 'o', 'o', 0}, "process request failed"},
        {"attr, unknown crypt",
         {15, 5, 'c', 'r', 'y', 'p', 't', 3, 'X', 'Y', 'Z'},
         "process request failed"},
        {"attr, value past end",
         {15, 5, 'c', 'r', 'y', 'p', 't', 9, 'E'},
         "process request failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.payload), error_payload(c.error)) << c.what;
    EXPECT_EQ(gw_->sessions.size(), 1u);
    EXPECT_EQ(ask({15, 5, 'c', 'r', 'y', 'p', 't', 3, 'E', 'C', 'M'}), (bytes{16}));
    EXPECT_EQ(ask({15,  18,  'c', 'a', 'l', 'l', 'R', 'e', 'f', 'e', 'r', 'e', 'n',
                   'c', 'e', 'V', 'a', 'l', 'u', 'e', 5,   '7', '0', '0', '0', '0'}),
              (bytes{16}));
    EXPECT_EQ(s_->call_reference, 4464);
}

TEST_F(QdgwSession, InfoRecordOfTheBoundGroup) {
    media_group g;
    g.codec = qdproto::builtin_formats()[0];  // ulaw
    gw_->info = media_control_group_build_info(g);
    bytes r = ask({1});
    ASSERT_EQ(r.size(), 1u + 35 + 34 + 51);
    EXPECT_EQ(r[0], 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[1])), "simple qd");
    EXPECT_EQ(r[1 + 34], 1);  // one device
    EXPECT_EQ(r[1 + 35], 1);  // "audio"
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[1 + 36])), "vpdsp");
    EXPECT_EQ(r[1 + 35 + 33], 1);  // one format
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[1 + 69])), "ulaw");
    EXPECT_EQ(r[1 + 69 + 32], 0);  // payload type 0
}

TEST_F(QdgwSession, ReaderTakesSplitZeroAndOversizedFrames) {
    // A prefix split over two reads, then the payload in two pieces.
    bytes get = frame({9, 1, 0, 0, 0});
    for (uint8_t b : get) feed({b});
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], error_payload("invalid channel id"));
    // A zero length is passed over; the next frame is answered.
    feed(cat({{0, 0}, frame({0})}));
    r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], error_payload("unknown request"));
    // A frame over the 1024-byte buffer is refused and passed over whole.
    bytes big = {0x00, 0x08};  // 2048
    big.resize(2 + 2048, 0x01);
    feed(cat({big, frame({0})}));
    r = replies();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], error_payload("invalid request"));
    EXPECT_EQ(r[1], error_payload("unknown request"));
    // 1024 bytes is still a request.
    bytes full(1024, 0);
    full[0] = 9;
    feed(frame(full));
    r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], error_payload("invalid channel id"));
    EXPECT_EQ(gw_->sessions.size(), 1u);
}

TEST_F(QdgwSession, VanishingClientsFreeTheirSession) {
    // The prefix, then the end of the stream in the middle of the payload.
    feed({5, 0, 9});
    shutdown(client_, SHUT_WR);
    qdgw_test::turn_loop(0);
    EXPECT_TRUE(gw_->sessions.empty());

    // A request whose reply cannot be sent: the session goes after its callback.
    s_ = connect_session();
    ASSERT_EQ(gw_->sessions.size(), 1u);
    bytes req = frame(cat({{3}, channel_body(1, 0, 3, 40000)}));
    ASSERT_EQ(write(client_, req.data(), req.size()), ssize_t(req.size()));
    close(client_);
    clients_.pop_back();
    for (int i = 0; i < 4; ++i) qdgw_test::turn_loop(0);
    EXPECT_TRUE(gw_->sessions.empty());
}

TEST_F(QdgwSession, AnswersWaitForAClientThatReadsLate) {
    timer_set_clock(qdgw_test::fake_now);
    int small = 4096;
    setsockopt(s_->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Requests for a channel that does not exist, each answered with a refusal.
    auto burst = [&](uint32_t first, int count) {
        bytes all;
        for (int i = 0; i < count; ++i) {
            bytes f = frame(cat({{9}, le32(first + uint32_t(i))}));
            all.insert(all.end(), f.begin(), f.end());
        }
        ASSERT_EQ(write(client_, all.data(), all.size()), ssize_t(all.size()));
        for (int i = 0; i < 20; ++i) qdgw_test::turn_loop(0);
    };
    burst(1, 3000);
    ASSERT_EQ(gw_->sessions.size(), 1u);
    EXPECT_GT(s_->out.waiting_bytes(), 0u);
    // The client takes its answers bit by bit; none is lost and the rest of the requests are
    // read as room comes.
    const bytes refusal = error_payload("invalid channel id");
    size_t answered = 0;
    bytes stream;
    for (int round = 0; round < 2000 && answered < 3000; ++round) {
        uint8_t b[4096];
        ssize_t n = read(client_, b, sizeof b);
        if (n > 0) stream.insert(stream.end(), b, b + n);
        qdgw_test::advance_ms(1000);  // slow, but never still for long
        qdgw_test::turn_loop(0);
        size_t at = 0;
        while (at + 2 <= stream.size() &&
               at + 2 + (stream[at] | stream[at + 1] << 8) <= stream.size()) {
            size_t len = stream[at] | stream[at + 1] << 8;
            ASSERT_EQ(bytes(stream.begin() + long(at) + 2, stream.begin() + long(at + 2 + len)),
                      refusal);
            at += 2 + len;
            ++answered;
        }
        stream.erase(stream.begin(), stream.begin() + long(at));
    }
    EXPECT_EQ(answered, 3000u);
    ASSERT_EQ(gw_->sessions.size(), 1u);
    EXPECT_TRUE(s_->out.empty());

    // A client that takes nothing for half a minute is given up.
    burst(1, 3000);
    ASSERT_GT(s_->out.waiting_bytes(), 0u);
    qdgw_test::advance_ms(int(kStalledPeerMs) - 1000);
    EXPECT_EQ(gw_->sessions.size(), 1u);
    qdgw_test::advance_ms(2000);
    EXPECT_TRUE(gw_->sessions.empty());
}

TEST_F(QdgwSession, AnAnswerThatTakesWhatWaitedWithItLetsTheRequestsBeReadAgain) {
    timer_set_clock(qdgw_test::fake_now);
    int small = 4096;
    setsockopt(s_->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    bytes all;
    for (uint32_t i = 0; i < 3000; ++i) {
        bytes f = frame(cat({{9}, le32(i + 1)}));
        all.insert(all.end(), f.begin(), f.end());
    }
    ASSERT_EQ(write(client_, all.data(), all.size()), ssize_t(all.size()));
    for (int i = 0; i < 20; ++i) qdgw_test::turn_loop(0);
    ASSERT_GT(s_->out.waiting_bytes(), 0u);
    // The client takes what the socket holds, and an answer sent outside the reading (a report)
    // takes what waited out with it, until nothing waits.
    auto drain = [&] {
        size_t got = 0;
        uint8_t b[65536];
        for (ssize_t n; (n = recv(client_, b, sizeof b, MSG_DONTWAIT)) > 0;) got += size_t(n);
        return got;
    };
    const bytes report = error_payload("report");
    for (int i = 0; i < 100 && !s_->out.empty(); ++i) {
        drain();
        ASSERT_EQ(media_session_send_packet(s_, report), 0);
    }
    ASSERT_TRUE(s_->out.empty());
    drain();
    // The requests still in the socket are read and answered.
    for (int i = 0; i < 5; ++i) qdgw_test::turn_loop(0);
    EXPECT_GT(drain(), 0u);
}

TEST_F(QdgwSession, ChannelsShareTheirRtpSessionById) {
    media_channel* a = open(1, 77, 3, 40000);
    ASSERT_TRUE(a);
    rtp_session* rtp = a->rtp;
    media_channel* b = open(2, 77, 3, 40000);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->rtp, rtp);
    ASSERT_TRUE(a->info.local_rtp && b->info.local_rtp);
    EXPECT_EQ(a->info.local_rtp->sin_port, b->info.local_rtp->sin_port);
    EXPECT_EQ(a->info.local_rtcp->sin_port, b->info.local_rtcp->sin_port);
    EXPECT_EQ(rtp->open_count, 2);
    // Id 0 always makes a new RTP session.
    media_channel* c = open(3, 0, 3, 40000);
    media_channel* d = open(4, 0, 3, 40000);
    ASSERT_TRUE(c && d);
    EXPECT_NE(c->rtp, d->rtp);
    EXPECT_NE(c->info.local_rtp->sin_port, d->info.local_rtp->sin_port);

    EXPECT_EQ(ask(cat({{9}, le32(1)})), (bytes{10}));
    EXPECT_EQ(rtp->open_count, 1);
    EXPECT_GE(rtp_session_get_rtp_socket(rtp), 0);
    EXPECT_EQ(ask(cat({{9}, le32(2)})), (bytes{10}));
    EXPECT_EQ(rtp->open_count, 0);
    EXPECT_EQ(s_->rtp_sessions.size(), 3u);
}

TEST_F(QdgwSession, SetInfoRenamesAndMovesTheChannel) {
    ASSERT_TRUE(open(5, 0, 3, 40000));
    // Id 0 keeps the channel id; a new remote address is recorded.
    bytes r = ask(cat({{5}, le32(5), channel_body(0, 0, 3, 40010)}));
    ASSERT_EQ(r.size(), 1u + 4 + 33);
    EXPECT_EQ(r[0], 6);
    EXPECT_EQ(bytes(r.begin() + 1, r.begin() + 5), le32(5));
    EXPECT_EQ(bytes(r.begin() + 5 + 21, r.begin() + 5 + 27), sin_bytes(0x7F000001, 40010));
    // A new positive id renames it, and the RTP session takes the new session id.
    r = ask(cat({{5}, le32(5), channel_body(8, 31, 3, 0)}));
    ASSERT_EQ(r.size(), 1u + 4 + 33);
    EXPECT_EQ(bytes(r.begin() + 1, r.begin() + 5), le32(8));
    EXPECT_EQ(bytes(r.begin() + 5 + 21, r.begin() + 5 + 27), sin_bytes(0x7F000001, 40010));
    EXPECT_EQ(ask(cat({{7}, le32(5), {1}})), error_payload("invalid channel id"));
    EXPECT_EQ(ask(cat({{7}, le32(8), {1}})), (bytes{8}));
    EXPECT_TRUE(media_session_find_rtp_session(s_, 31));
    // A channel naming session 31 joins it.
    media_channel* j = open(9, 31, 1, 40000);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->rtp, media_session_find_rtp_session(s_, 31));
}

TEST_F(QdgwSession, EnableModesAndTimers) {
    qdgw_test::udp_endpoint peer, peer_rtcp;
    timer_set_clock(qdgw_test::fake_now);
    media_channel* recv_only = open(1, 0, 2, peer.port);
    // The sender's RTCP goes to an address of its own.
    bytes r = ask(cat({{3},
                       le32(2),
                       le32(0),
                       {1},
                       bytes(12, 0),
                       sin_bytes(0x7F000001, peer.port),
                       sin_bytes(0x7F000001, peer_rtcp.port)}));
    ASSERT_EQ(r.size(), 34u);
    media_channel* sender = media_session_find_channel(s_, 2);
    ASSERT_TRUE(recv_only && sender);
    EXPECT_EQ(ask(cat({{7}, le32(2), {2}})), error_payload("no format"));
    EXPECT_EQ(ask(cat({{7}, le32(2), {0}})), (bytes{8}));
    EXPECT_FALSE(sender->rtcp_timer);
    EXPECT_EQ(ask(cat({{7}, le32(1), {1}})), (bytes{8}));
    EXPECT_FALSE(recv_only->rtcp_timer);
    EXPECT_FALSE(recv_only->keepalive_timer);
    EXPECT_EQ(ask(cat({{7}, le32(2), {1}})), (bytes{8}));
    ASSERT_TRUE(sender->rtcp_timer && sender->keepalive_timer);
    timer* keepalive = sender->keepalive_timer.get();
    EXPECT_EQ(ask(cat({{7}, le32(2), {3}})), (bytes{8}));
    EXPECT_EQ(sender->keepalive_timer.get(), keepalive);

    // 48 s in steps of 10 ms: when each keepalive (RTP) and each report (RTCP) arrives.
    std::vector<int> keepalive_at, report_at;
    for (int ms = 10; ms <= 48000; ms += 10) {
        qdgw_test::advance_ms(10);
        for (const auto& p : peer.drain()) {
            ASSERT_EQ(p.size(), 40u) << "only keepalives go to the RTP address";
            EXPECT_EQ(p[0], 0x80);
            EXPECT_EQ(p[1], 0) << "payload type 0, no marker";
            EXPECT_EQ(qdgw_test::be32(p, 4), 0u);
            EXPECT_EQ(qdgw_test::be32(p, 8), sender->rtp->ssrc);
            EXPECT_TRUE(std::all_of(p.begin() + 12, p.end(), [](uint8_t b) { return b == 0; }));
            keepalive_at.push_back(ms);
        }
        for (const auto& p : peer_rtcp.drain()) {
            // A sender report of the channel's RTP session, then its SDES with the CNAME.
            ASSERT_GE(p.size(), 36u);
            EXPECT_EQ(p[0], 0x80) << "version 2, no report block: nothing was received";
            EXPECT_EQ(p[1], 200);
            EXPECT_EQ(qdgw_test::be32(p, 4), sender->rtp->ssrc);
            EXPECT_EQ(qdgw_test::be32(p, 20), uint32_t(keepalive_at.size()))
                << "the packet count covers the keepalives sent";
            size_t sdes = (size_t(p[2] << 8 | p[3]) + 1) * 4;
            ASSERT_LT(sdes + 10, p.size());
            EXPECT_EQ(p[sdes + 1], 202);
            EXPECT_EQ(qdgw_test::be32(p, sdes + 4), sender->rtp->ssrc);
            EXPECT_EQ(p[sdes + 8], 1) << "CNAME";
            EXPECT_EQ(std::string(p.begin() + sdes + 10, p.begin() + sdes + 15), "s0000");
            report_at.push_back(ms);
        }
    }
    // The first of each between 500 and 2547 ms, then keepalives every 10 s and reports every
    // 15 s (the report interval).
    ASSERT_EQ(report_at.size(), 4u);
    ASSERT_EQ(keepalive_at.size(), 5u);
    for (const auto* at : {&report_at, &keepalive_at}) {
        EXPECT_GE(at->front(), 500);
        EXPECT_LE(at->front(), 2550);
    }
    for (size_t i = 1; i < report_at.size(); ++i)
        EXPECT_NEAR(report_at[i] - report_at[i - 1], 15000, 10) << i;
    for (size_t i = 1; i < keepalive_at.size(); ++i)
        EXPECT_NEAR(keepalive_at[i] - keepalive_at[i - 1], 10000, 10) << i;
    EXPECT_TRUE(peer_rtcp.drain().empty());
}

TEST_F(QdgwSession, CryptAttributeGivesEachRtpSessionItsOwnScrambler) {
    ASSERT_TRUE(open(1, 0, 3, 40000));
    ASSERT_TRUE(open(2, 0, 3, 40000));
    EXPECT_EQ(ask({15, 5, 'c', 'r', 'y', 'p', 't', 3, 'A', 'V', 'S'}), (bytes{16}));
    ASSERT_EQ(s_->rtp_sessions.size(), 2u);
    crypt_ops* first = s_->rtp_sessions[0]->crypt.get();
    crypt_ops* second = s_->rtp_sessions[1]->crypt.get();
    EXPECT_TRUE(first && second);
    EXPECT_NE(first, second);
    // A later RTP session starts with the session's choice.
    ASSERT_TRUE(open(3, 0, 3, 40000));
    EXPECT_TRUE(s_->rtp_sessions[2]->crypt);
    EXPECT_EQ(ask({15, 5, 'c', 'r', 'y', 'p', 't', 0}), (bytes{16}));
    for (auto& r : s_->rtp_sessions) EXPECT_FALSE(r->crypt);
}

TEST_F(QdgwSession, DtmfDigitsUntilTheFirstBadOne) {
    qdgw_test::udp_endpoint peer;
    ASSERT_TRUE(open(1, 0, 3, peer.port));
    EXPECT_EQ(ask(cat({{13, 6}, le32(1), {3, 0}, {101, '5', '#'}})), (bytes{14}));
    auto got = peer.drain(200);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0][1], 0x80 | 101);  // marker, payload type 101
    EXPECT_EQ(got[0][12], 5);          // event 5
    EXPECT_EQ(ask(cat({{13, 6}, le32(1), {3, 0}, {101, 'x', '1'}})),
              error_payload("process request failed"));
}

}  // namespace

namespace {

TEST(QdgwGateway, OptionsReadAtCreation) {
    std::string wd = qdgw_test::scratch_dir() + "/watchdog";
    FILE* f = std::fopen(wd.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    struct {
        const char* what;
        std::vector<qdgw_test::opt> opts;
        const char* watchdog;
        bool has_watchdog;
        qdproto::crypt_kind crypt;
        uint16_t avs;
    } cases[] = {
        {"defaults", {}, nullptr, false, qdproto::crypt_kind::none, 0},
        {"watchdog", {{"enable-watchdog", ""}}, wd.c_str(), true, qdproto::crypt_kind::none, 0},
        {"watchdog that cannot open",
         {{"enable-watchdog", ""}},
         "/nonexistent/watchdog",
         false,
         qdproto::crypt_kind::none,
         0},
        {"et263 and avs port",
         {{"enable-et263-crypt", "1"},
          {"et263-crypt-type", "1"},
          {"et263-crypt-depth", "12"},
          {"avs-crypt-port", "70001"}},
         nullptr,
         false,
         qdproto::crypt_kind::et263,
         4465},
    };
    qdgw_test::plain_transport();
    int k = 0;
    for (const auto& c : cases) {
        qdgw_test::set_options(c.opts);
        if (c.watchdog)
            setenv("WATCHDOG_DEV", c.watchdog, 1);
        else
            unsetenv("WATCHDOG_DEV");
        std::vector<device_ptr> none;
        std::string path = qdgw_test::scratch_dir() + "/og" + std::to_string(k++);
        testing::internal::CaptureStderr();
        auto gw = create_media_gw(nullptr, path.c_str(), &none);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(gw) << c.what;
        EXPECT_EQ(gw->watchdog_fd >= 0, c.has_watchdog) << c.what;
        EXPECT_EQ(err.find("qd: enable watchdog") != std::string::npos, c.has_watchdog) << c.what;
        EXPECT_EQ(gw->avs_port, c.avs) << c.what;
        media_session* s = create_media_session(gw.get());
        EXPECT_EQ(s->crypt, c.crypt) << c.what;
        rtp_session* rtp = create_rtp_session(s, 0);
        ASSERT_TRUE(rtp);
        EXPECT_EQ(rtp->crypt != nullptr, c.crypt != qdproto::crypt_kind::none) << c.what;
        if (c.has_watchdog) {
            EXPECT_EQ(do_watchdog(gw.get()), 0);
            EXPECT_EQ(do_watchdog(gw.get()), 0);
        }
    }
    unsetenv("WATCHDOG_DEV");
    qdgw_test::set_options({});
    FILE* r = std::fopen(wd.c_str(), "rb");
    ASSERT_TRUE(r);
    uint8_t b[8];
    size_t got = std::fread(b, 1, sizeof(b), r);
    std::fclose(r);
    ASSERT_EQ(got, 2u);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 1);
}

TEST(QdgwGateway, CreationNeedsDevicesAndAnAddress) {
    qdgw_test::set_options({});
    std::vector<device_ptr> none;
    std::string path = qdgw_test::scratch_dir() + "/cg";
    EXPECT_FALSE(create_media_gw(nullptr, path.c_str(), nullptr));
    EXPECT_FALSE(create_media_gw(nullptr, "/nonexistent/dir/qd0", &none));
    EXPECT_FALSE(create_media_gw(nullptr, "tcp:1.2.3", &none));
    EXPECT_TRUE(create_media_gw(nullptr, path.c_str(), &none));
}

}  // namespace
