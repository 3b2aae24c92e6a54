// The qd client against a stand-in qd written here from the protocol description alone (frames of
// a 2-byte little-endian length and a payload whose first byte is the type).
#include "vub/core/qdcli.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vub/core/clock.h"
#include "vub/core/ktimer.h"
#include "vub/core/media.h"

namespace {
using bytes = std::vector<uint8_t>;

void put32(bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void put_name(bytes& b, const std::string& s) {
    bytes f(32, 0);
    std::memcpy(f.data(), s.data(), std::min<size_t>(s.size(), 32));
    b.insert(b.end(), f.begin(), f.end());
}
// A channel record: id, RTP session, direction, then local RTP = 127.0.0.1:port and three empty
// addresses.
bytes channel_record(uint32_t id, uint16_t port) {
    bytes b;
    put32(b, id);
    put32(b, 1);
    b.push_back(3);
    const uint8_t local[6] = {
        127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    b.insert(b.end(), local, local + 6);
    b.insert(b.end(), 18, 0);
    return b;
}

class stand_in_qd {
  public:
    explicit stand_in_qd(std::string path) : path_(std::move(path)) {
        ::unlink(path_.c_str());
        lfd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(lfd_, 32);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~stand_in_qd() {
        stop_ = true;
        ::shutdown(lfd_, SHUT_RDWR);
        ::close(lfd_);
        acceptor_.join();
        for (auto& t : workers_) t.join();
        ::unlink(path_.c_str());
    }
    std::vector<bytes> requests() {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }
    // Ends every connection, as a qd that restarts does.
    void drop_all() {
        std::lock_guard<std::mutex> g(mu_);
        for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    std::atomic<int> connections{0};
    std::atomic<bool> refuse_info{false};
    // Requests answered before qd falls silent (it keeps taking requests and never answers
    // again); -1 answers all.
    std::atomic<int> answers{-1};

  private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept(lfd_, nullptr, nullptr);
            if (fd < 0) return;
            connections++;
            {
                std::lock_guard<std::mutex> g(mu_);
                conns_.push_back(fd);
            }
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    static bool read_n(int fd, uint8_t* p, size_t n) {
        while (n > 0) {
            ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    static void reply(int fd, const bytes& payload) {
        bytes f{static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
        f.insert(f.end(), payload.begin(), payload.end());
        (void)::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
    }
    static bytes error(const std::string& text) {
        bytes b(text.size() + 2, 0);
        for (size_t i = 0; i < text.size(); ++i) b[i + 1] = static_cast<uint8_t>(text[i]);
        return b;
    }
    void serve(int fd) {
        uint32_t next_id = 100;
        for (;;) {
            uint8_t pre[2];
            if (!read_n(fd, pre, 2)) break;
            bytes req(static_cast<size_t>(pre[0] | pre[1] << 8));
            if (!read_n(fd, req.data(), req.size())) break;
            {
                std::lock_guard<std::mutex> g(mu_);
                requests_.push_back(req);
            }
            if (req.empty()) break;
            if (answers == 0) continue;
            if (answers > 0) --answers;
            switch (req[0]) {
                case 1: {
                    if (refuse_info) {
                        reply(fd, error("internal error"));
                        break;
                    }
                    bytes b{2};
                    put_name(b, "standin");
                    b.push_back(0);
                    b.push_back(0);
                    b.push_back(1);  // one device
                    b.push_back(1);  // audio
                    put_name(b, "line0");
                    b.push_back(1);  // one format
                    put_name(b, "ulaw");
                    b.push_back(0);            // payload type
                    b.insert(b.end(), 18, 0);  // the rest of the 51-byte format
                    reply(fd, b);
                    break;
                }
                case 3: {
                    bytes b{4};
                    bytes rec = channel_record(next_id++, 4000);
                    b.insert(b.end(), rec.begin(), rec.end());
                    reply(fd, b);
                    break;
                }
                case 5: {
                    const uint32_t id = get32(&req[1]);
                    bytes b{6};
                    put32(b, id);
                    bytes rec = channel_record(id, 5000);
                    b.insert(b.end(), rec.begin(), rec.end());
                    reply(fd, b);
                    break;
                }
                case 7:
                    if (req.size() >= 6 && req[5] == 9) {  // closes in the middle of its reply
                        const uint8_t half = 5;
                        (void)::send(fd, &half, 1, MSG_NOSIGNAL);
                        ::close(fd);
                        return;
                    }
                    reply(fd, bytes{8});
                    break;
                case 9:
                    reply(fd, bytes{10});
                    break;
                case 13:
                    if (req.size() >= 2 && req[1] == 99) {  // a reply longer than the buffer
                        bytes big(600, 0x41);
                        big[0] = 14;
                        reply(fd, big);
                    } else {
                        reply(fd, bytes{14});
                    }
                    break;
                case 15: {
                    const std::string name(req.begin() + 2, req.begin() + 2 + req[1]);
                    if (name == "crypt" && req[2 + req[1] + 1] == 'X')
                        reply(fd, error("process request failed"));
                    else
                        reply(fd, bytes{16});
                    break;
                }
                default:
                    reply(fd, error("unknown request"));
            }
        }
        ::close(fd);
    }
    std::string path_;
    int lfd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::vector<bytes> requests_;
    std::vector<int> conns_;
};

class VubcoreQdClient : public ::testing::Test {
  protected:
    std::string path = "/tmp/vubcore-qd-" + std::to_string(::getpid());
};

qdproto::channel_info remote_channel() {
    qdproto::channel_info ci;
    ci.channel_id = 1;
    ci.rtp_session_id = 1;
    ci.direction = 3;
    ci.remote_rtp = qdproto::make_sin(0x0a000002, 6000);
    qdproto::media_fmt f;
    f.name = "ulaw";
    f.payload_type = 0;
    f.clock_rate = 8000;
    f.frame_bytes = 8;
    f.frames_per_packet = 20;
    f.frame_ms = 1;
    ci.format = f;
    return ci;
}

TEST_F(VubcoreQdClient, EveryRequestAndItsReply) {
    stand_in_qd qd(path);
    qdcli* c = create_qdcli(path.c_str());
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->getinfo(), nullptr);
    EXPECT_EQ(c->getinfo()->name, "standin");
    ASSERT_EQ(c->getinfo()->devices.size(), 1u);
    EXPECT_EQ(c->getinfo()->devices[0].kind, "audio");
    EXPECT_EQ(c->getinfo()->devices[0].formats.at(0).name, "ulaw");

    const int s = c->create_session(nullptr);
    EXPECT_EQ(s, 0);
    const int id = c->open_channel(s, remote_channel(), nullptr);
    EXPECT_EQ(id, 100);
    const auto* ci = c->get_channel_info(s, 100);
    ASSERT_NE(ci, nullptr);
    ASSERT_TRUE(ci->local_rtp.has_value());
    EXPECT_EQ(ntohs(ci->local_rtp->sin_port), 4000);
    EXPECT_EQ(c->set_channel_info(s, 100, remote_channel()), 0);
    EXPECT_EQ(ntohs(c->get_channel_info(s, 100)->local_rtp->sin_port), 5000);
    EXPECT_EQ(c->set_channel_enable(s, 100, 1), 0);
    EXPECT_EQ(c->send_event(qdcli_event{6, s, 100, {101, '5'}}), 0);
    EXPECT_EQ(c->set_session_attr(s, "crypt", "ET263"), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c->set_session_attr(s, "crypt", "XOR"), -1);  // refused by qd
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "process request failed\n");
    EXPECT_EQ(c->close_channel(s, 100), 0);
    EXPECT_EQ(c->get_channel_info(s, 100), nullptr);
    EXPECT_EQ(c->close_channel(s, 100), -1);  // no longer ours: nothing sent
    EXPECT_EQ(c->close_session(s), 0);
    c->release();

    const std::vector<bytes> reqs = qd.requests();
    std::vector<int> types;
    for (const auto& r : reqs) types.push_back(r.empty() ? -1 : r[0]);
    EXPECT_EQ(types, (std::vector<int>{1, 3, 5, 7, 13, 15, 15, 9}));
    // Wire layout of a few requests.
    EXPECT_EQ(reqs[3], (bytes{7, 100, 0, 0, 0, 1}));
    EXPECT_EQ(reqs[4], (bytes{13, 6, 100, 0, 0, 0, 2, 0, 101, '5'}));
    EXPECT_EQ(reqs[5], (bytes{15, 5, 'c', 'r', 'y', 'p', 't', 5, 'E', 'T', '2', '6', '3'}));
    EXPECT_EQ(reqs[7], (bytes{9, 100, 0, 0, 0}));
    EXPECT_EQ(reqs[2].size(), 1u + 4 + 84);
}

TEST_F(VubcoreQdClient, SessionAndChannelLimits) {
    stand_in_qd qd(path);
    qdcli* c = create_qdcli(path.c_str());
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(c->create_session(nullptr), i);
    EXPECT_EQ(c->create_session(nullptr), -1);
    EXPECT_EQ(c->close_session(16), -1);
    EXPECT_EQ(c->close_session(-1), -1);
    for (int i = 0; i < 16; ++i) ASSERT_GE(c->open_channel(0, remote_channel(), nullptr), 0);
    const size_t before = qd.requests().size();
    EXPECT_EQ(c->open_channel(0, remote_channel(), nullptr), -1);
    EXPECT_EQ(qd.requests().size(), before);  // nothing sent
    // Closing the second of three leaves the first and third in order.
    EXPECT_EQ(c->close_session(1), 0);
    const int s = c->create_session(nullptr);
    ASSERT_EQ(s, 1);
    const int a = c->open_channel(s, remote_channel(), nullptr);
    const int b = c->open_channel(s, remote_channel(), nullptr);
    const int d = c->open_channel(s, remote_channel(), nullptr);
    EXPECT_EQ(c->close_channel(s, static_cast<uint32_t>(b)), 0);
    const auto* info = c->get_session_info(s);
    ASSERT_EQ(info->channels.size(), 2u);
    EXPECT_EQ(info->channels[0].channel_id, static_cast<uint32_t>(a));
    EXPECT_EQ(info->channels[1].channel_id, static_cast<uint32_t>(d));
    EXPECT_EQ(c->get_session_info(16), nullptr);
    c->release();
}

TEST_F(VubcoreQdClient, BrokenRepliesFailWithoutHarm) {
    stand_in_qd qd(path);
    qdcli* c = create_qdcli(path.c_str());
    ASSERT_NE(c, nullptr);
    const int s = c->create_session(nullptr);
    ASSERT_GE(c->open_channel(s, remote_channel(), nullptr), 0);
    // A reply longer than the buffer is cut; its type still counts.
    EXPECT_EQ(c->send_event(qdcli_event{99, s, 100, {}}), 0);
    // qd closes the connection in the middle of a reply.
    EXPECT_EQ(c->set_channel_enable(s, 100, 9), -1);
    EXPECT_EQ(c->set_channel_enable(s, 100, 1), -1);  // the session's connection is gone
    EXPECT_NE(c->get_channel_info(s, 100), nullptr);  // bookkeeping unchanged
    c->release();
}

TEST_F(VubcoreQdClient, StartFailures) {
    EXPECT_EQ(create_qdcli((path + "-nobody").c_str()), nullptr);
    stand_in_qd qd(path);
    qd.refuse_info = true;
    EXPECT_EQ(create_qdcli(path.c_str()), nullptr);
}

TEST(VubcoreQdAddress, TcpForms) {
    struct {
        const char* text;
        bool ok;
        const char* addr;
        int port;
    } cases[] = {
        {"10.0.0.2", true, "10.0.0.2", 2427},
        {"10.0.0.2:7000", true, "10.0.0.2", 7000},
        {"10.0.0", false, nullptr, 0},
        {"10.0.0.256", false, nullptr, 0},
        {"10.0.0.2x", false, nullptr, 0},
        {"-1.0.0.2", false, nullptr, 0},
        {"", false, nullptr, 0},
        {"a.b.c.d", false, nullptr, 0},
    };
    for (const auto& c : cases) {
        sockaddr_in sin{};
        EXPECT_EQ(qdcli_parse_tcp(c.text, &sin), c.ok) << c.text;
        if (c.ok) {
            EXPECT_STREQ(inet_ntoa(sin.sin_addr), c.addr);
            EXPECT_EQ(ntohs(sin.sin_port), c.port);
        }
    }
}

TEST_F(VubcoreQdClient, UnixForms) {
    stand_in_qd qd(path);
    for (const std::string& a : {path, "unix:" + path}) {
        const int fd = qdcli_connect_addr(a.c_str());
        EXPECT_GE(fd, 0) << a;
        ::close(fd);
    }
    EXPECT_EQ(qdcli_connect_addr("tcp:127.0.0.1:1"), -1);
}
}  // namespace

namespace {
timeval g_now{100, 0};
timeval fake_now() {
    return g_now;
}

struct watch_fixture {
    klist socks;
    ktimer timers;
    line l;
    std::string local;
    int attempts = 0;
};
watch_fixture* g_w;

int reconnect_timer(void* arg) {
    auto* w = static_cast<watch_fixture*>(arg);
    ++w->attempts;
    return qd_watch_connect(&w->l, &w->socks, w->local.c_str());
}

TEST_F(VubcoreQdClient, LostQdIsReconnectedLater) {
    kclock_set(fake_now);
    watch_fixture w;
    g_w = &w;
    ksock_list_init(&w.socks);
    ktimer_init(&w.timers, nullptr);
    w.l.qd_addr = path;
    w.local = path + "-cli";
    g_line_services.connect_qd_later = [](line*) {
        ktimer_set(&g_w->timers, 1000, reconnect_timer, g_w);
    };
    {
        stand_in_qd qd(path);
        ASSERT_EQ(qd_watch_connect(&w.l, &w.socks, w.local.c_str()), 0);
        ASSERT_NE(w.l.client, nullptr);
        EXPECT_EQ(w.socks.count, 1);
        EXPECT_EQ(qd.connections, 2);  // the watch and the client's control connection
        qd.drop_all();
        for (int i = 0; i < 50 && w.timers.items.count == 0; ++i) ksock_run(&w.socks, 20);
        EXPECT_EQ(w.timers.items.count, 1);  // one reconnection armed
        ksock_run(&w.socks, 0);
        EXPECT_EQ(w.socks.count, 0);  // the lost connection is gone from the poll set
        w.l.client->release();        // the old client's connections are dead
        w.l.client = nullptr;
    }
    // qd is away: the attempt fails and is repeated every second.
    g_now.tv_sec += 2;
    ktimer_run(&w.timers);
    EXPECT_EQ(w.attempts, 1);
    EXPECT_EQ(w.timers.items.count, 1);
    EXPECT_EQ(w.l.client, nullptr);
    stand_in_qd again(path);
    g_now.tv_sec += 2;
    ktimer_run(&w.timers);
    EXPECT_EQ(w.attempts, 2);
    EXPECT_EQ(w.timers.items.count, 0);
    ASSERT_NE(w.l.client, nullptr);
    EXPECT_EQ(w.l.client->getinfo()->name, "standin");
    EXPECT_EQ(w.socks.count, 1);
    w.l.client->release();
    w.l.client = nullptr;
    ksock* e = static_cast<ksock*>(klist_first(&w.socks));
    ::close(e->fd);
    klist_destroy(&w.socks);
    ktimer_destroy(&w.timers);
    g_line_services.connect_qd_later = nullptr;
    ::unlink(w.local.c_str());
    kclock_set(nullptr);
}

// A qd that accepts and never answers: the client gives up after its time-out instead of holding
// the agent for ever, and a qd silent on a session's connection is lost once, after which no
// request is sent or waited for.
TEST_F(VubcoreQdClient, SilentQdIsLost) {
    {
        stand_in_qd qd(path);
        qd.answers = 0;
        EXPECT_EQ(create_qdcli(path.c_str()), nullptr);
        ASSERT_EQ(qd.requests().size(), 1u);  // it was asked
    }
    stand_in_qd qd(path);
    qd.answers = 1;  // the information request only
    qdcli* c = create_qdcli(path.c_str());
    ASSERT_NE(c, nullptr);
    int lost = 0;
    c->on_lost = [&lost] { ++lost; };
    const int s = c->create_session(nullptr);
    ASSERT_EQ(s, 0);
    EXPECT_EQ(c->open_channel(s, remote_channel(), nullptr), -1);
    EXPECT_EQ(lost, 1);
    const size_t asked = qd.requests().size();
    EXPECT_EQ(c->set_channel_enable(s, 100, 1), -1);
    EXPECT_EQ(c->send_event(qdcli_event{6, s, 100, {101, '5'}}), -1);
    EXPECT_EQ(c->set_session_attr(s, "dtmfstart", "1"), -1);
    EXPECT_EQ(c->create_session(nullptr), -1);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(c->get_session_info(s)->channels.size(), 0u);  // bookkeeping unchanged
    c->release();
    EXPECT_EQ(qd.requests().size(), asked);  // nothing more was sent
}

// What the agent does with it: a line's connection to a silent qd is not kept (the reconnection
// timer tries again), and a qd that falls silent later closes the line's watch connection and
// arms the reconnection, as a qd that closes its sockets does.
TEST_F(VubcoreQdClient, SilentQdClosesTheWatchAndReconnects) {
    static int reconnects;
    reconnects = 0;
    g_line_services.connect_qd_later = [](line*) { ++reconnects; };
    klist socks;
    ksock_list_init(&socks);
    line l;
    l.qd_addr = path;
    const std::string local = path + "-cli";
    {
        stand_in_qd qd(path);
        qd.answers = 0;
        EXPECT_EQ(qd_watch_connect(&l, &socks, local.c_str()), 1);
        EXPECT_EQ(socks.count, 0);
        EXPECT_EQ(l.client, nullptr);
    }
    stand_in_qd qd(path);
    qd.answers = 1;
    ASSERT_EQ(qd_watch_connect(&l, &socks, local.c_str()), 0);
    ASSERT_NE(l.client, nullptr);
    ASSERT_EQ(socks.count, 1);
    const int slot = l.client->create_session(nullptr);
    EXPECT_EQ(l.client->set_session_attr(slot, "dtmfstart", "1"), -1);
    EXPECT_EQ(reconnects, 1);
    ksock_run(&socks, 0);
    EXPECT_EQ(socks.count, 0);  // the watch is out of the poll set
    l.client->release();
    l.client = nullptr;
    klist_destroy(&socks);
    g_line_services.connect_qd_later = nullptr;
    ::unlink(local.c_str());
}
}  // namespace
