// The line's link to qd: the codec list built from the gateway information, and the watch
// connection with its media client against a stand-in qd on a private socket.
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

#include "line_fixture.h"
#include "qd/proto/messages.h"
#include "vub/core/media.h"
#include "vub/core/qdcli.h"
#include "vub/line/line_qd.h"
#include "vub/sipstack/rfc3264.h"

namespace {
qdproto::device_info device(const char* kind, std::vector<const char*> formats) {
    qdproto::device_info d;
    d.kind = kind;
    d.name = "dev";
    for (const char* f : formats) {
        qdproto::media_fmt m;
        m.name = f;
        d.formats.push_back(m);
    }
    return d;
}

// "<pt> <encoding>" of every codec of the context, in order.
std::vector<std::string> offered(osip_rfc3264* ctx) {
    std::vector<std::string> out;
    for (int i = 0; !osip_rfc3264_endof_media(ctx, i); ++i) {
        sdp_media_t* m = osip_rfc3264_get(ctx, i);
        if (m == nullptr) continue;
        auto* a = static_cast<sdp_attribute_t*>(osip_list_get(&m->a_attributes, 0));
        out.push_back(a != nullptr && a->a_att_value != nullptr ? a->a_att_value : "?");
    }
    return out;
}

// A qd that answers the gateway information request of every connection and can drop them all.
class stand_in_qd {
  public:
    stand_in_qd(std::string path, qdproto::media_gateway_info info)
        : path_(std::move(path)), info_(std::move(info)) {
        lfd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        ::unlink(path_.c_str());
        ok = ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(lfd_, 8) == 0;
        thread_ = std::thread([this] { run(); });
    }
    ~stand_in_qd() {
        ::shutdown(lfd_, SHUT_RDWR);
        ::close(lfd_);
        thread_.join();
        drop_all();
        for (auto& t : workers_) t.join();
    }
    void drop_all() {
        std::lock_guard<std::mutex> g(mu_);
        for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    std::atomic<int> connections{0};
    bool ok = false;

  private:
    void run() {
        for (;;) {
            const int fd = ::accept(lfd_, nullptr, nullptr);
            if (fd < 0) return;
            ++connections;
            std::lock_guard<std::mutex> g(mu_);
            conns_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        for (;;) {
            uint8_t pre[2];
            if (::recv(fd, pre, 2, MSG_WAITALL) != 2) break;
            std::vector<uint8_t> req(static_cast<size_t>(pre[0] | pre[1] << 8));
            if (!req.empty() &&
                ::recv(fd, req.data(), req.size(), MSG_WAITALL) != static_cast<ssize_t>(req.size()))
                break;
            if (req.empty() || req[0] != qdproto::QD_MSG_GET_INFO) break;
            auto reply = qdproto::encode_get_info_reply(info_);
            if (!reply) break;
            std::vector<uint8_t> frame{static_cast<uint8_t>(reply->size()),
                                       static_cast<uint8_t>(reply->size() >> 8)};
            frame.insert(frame.end(), reply->begin(), reply->end());
            (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }
    std::string path_;
    qdproto::media_gateway_info info_;
    int lfd_ = -1;
    std::thread thread_;
    std::mutex mu_;
    std::vector<int> conns_;
    std::vector<std::thread> workers_;
};
}  // namespace

TEST_F(LineFixture, CodecListFollowsQdOrderOncePerCodec) {
    line l;
    line_init(&l, &the_app);
    qdproto::media_gateway_info info;
    info.devices = {device("input", {"alaw"}),
                    device("AUDIO", {"g729", "g729a", "ulaw", "h263", "g7231", "gsm"})};
    l.gw_info = &info;
    const struct {
        int dtmf_type;
        std::vector<std::string> want;
    } cases[] = {
        {0, {"18 G729/8000", "0 PCMU/8000", "4 G723/8000", "3 GSM/8000"}},
        {1,
         {"18 G729/8000", "0 PCMU/8000", "4 G723/8000", "3 GSM/8000", "101 telephone-event/8000"}},
        {2, {"18 G729/8000", "0 PCMU/8000", "4 G723/8000", "3 GSM/8000"}},
    };
    for (const auto& c : cases) {
        gi_outband_dtmf_type = c.dtmf_type;
        EXPECT_EQ(line_media_init(&l), 0);
        EXPECT_EQ(offered(l.sdp_ctx), c.want) << "dtmf type " << c.dtmf_type;
    }
    EXPECT_EQ(find_qd_item_by_qd("g729")->holder, "g729");
    EXPECT_EQ(find_qd_item_by_qd("g7231")->holder, "g7231");
    EXPECT_EQ(find_qd_item_by_qd("alaw")->in_use, 0);  // only on the input device
    // Without gateway information the list is empty.
    l.gw_info = nullptr;
    line_media_init(&l);
    EXPECT_TRUE(offered(l.sdp_ctx).empty());
    line_destroy(&l);
}

TEST_F(LineFixture, WatchConnectionAndMediaClientFollowQd) {
    gs_line_qd_watch_path = dir_ + "/qd_cli0";
    line_qd_install();
    line l;
    line_init(&l, &the_app);
    l.qd_addr = dir_ + "/qd0";
    // No qd listening: try again later, nothing kept.
    EXPECT_EQ(line_connect_qd_timer(&l), 1);
    EXPECT_EQ(l.qd_fd, -1);
    EXPECT_EQ(l.client, nullptr);

    qdproto::media_gateway_info info;
    info.name = "gw0";
    info.devices = {device("audio", {"alaw", "ulaw"})};
    {
        stand_in_qd qd(l.qd_addr, info);
        ASSERT_TRUE(qd.ok);
        ASSERT_EQ(line_connect_qd_timer(&l), 0);
        EXPECT_GE(l.qd_fd, 0);
        ASSERT_NE(l.client, nullptr);
        ASSERT_NE(l.gw_info, nullptr);
        EXPECT_EQ(l.gw_info->name, "gw0");
        EXPECT_EQ(offered(l.sdp_ctx), (std::vector<std::string>{"8 PCMA/8000", "0 PCMU/8000"}));
        EXPECT_EQ(qd.connections.load(), 2);  // the watch and the media client

        // qd goes away: the loss is seen on the watch connection and a reconnection armed.
        qd.drop_all();
        for (int i = 0; i < 50 && l.qd_fd >= 0; ++i) ksock_run(&the_app.socks, 100);
        EXPECT_EQ(l.qd_fd, -1);
        const int due = ktimer_get_timeout(&the_app.timers);
        EXPECT_GT(due, 900);
        EXPECT_LE(due, 1000);
    }
    // While qd is down the timer asks to run again; the old client stays until replaced.
    qdcli* old = l.client;
    EXPECT_EQ(line_connect_qd_timer(&l), 1);
    EXPECT_EQ(l.client, old);
    {
        info.devices = {device("audio", {"g729"})};
        stand_in_qd qd(l.qd_addr, info);
        ASSERT_EQ(line_connect_qd_timer(&l), 0);
        EXPECT_NE(l.client, nullptr);
        EXPECT_EQ(offered(l.sdp_ctx), (std::vector<std::string>{"18 G729/8000"}));
        for (void* d = klist_first(&the_app.socks); d != nullptr;
             d = klist_next(&the_app.socks, d)) {
            auto* e = static_cast<ksock*>(d);
            if (e->fd >= 0 && e->arg == &l) {
                ::close(e->fd);
                e->fd = -1;
            }
        }
        l.client->release();
        l.client = nullptr;
    }
    ktimer_reset(&the_app.timers, line_connect_qd_timer, &l);
    g_line_services.connect_qd_later = nullptr;
    line_destroy(&l);
}
