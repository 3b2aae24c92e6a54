#include "vub/core/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vub/core/clock.h"
#include "vub/core/ksock.h"

namespace {
timeval g_now{1000, 0};
timeval fake_now() {
    return g_now;
}

using bytes = std::vector<unsigned char>;

bytes encode_name(const std::string& name) {
    bytes out;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out.push_back(static_cast<unsigned char>(dot - start));
        out.insert(out.end(), name.begin() + start, name.begin() + dot);
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

struct rr {
    std::string name;
    int type;  // 1 A, 5 CNAME
    std::string data;
};

// The answer a name server gives to `query`: same id and question, the records given.
bytes make_reply(const bytes& query, const std::vector<rr>& records, int rcode = 0) {
    bytes out(query);
    out[2] |= 0x80;
    out[3] = static_cast<unsigned char>(0x80 | rcode);
    out[6] = 0;
    out[7] = static_cast<unsigned char>(records.size());
    for (const auto& r : records) {
        bytes n = encode_name(r.name);
        out.insert(out.end(), n.begin(), n.end());
        bytes rd;
        if (r.type == 1) {
            in_addr a{};
            inet_aton(r.data.c_str(), &a);
            auto* p = reinterpret_cast<unsigned char*>(&a);
            rd.assign(p, p + 4);
        } else {
            rd = encode_name(r.data);
        }
        unsigned char fixed[] = {0, static_cast<unsigned char>(r.type),   0, 1, 0, 0, 0x0e, 0x10,
                                 0, static_cast<unsigned char>(rd.size())};
        out.insert(out.end(), fixed, fixed + sizeof fixed);
        out.insert(out.end(), rd.begin(), rd.end());
    }
    return out;
}

struct udp {
    int fd = -1;
    sockaddr_in addr{};
    udp() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t l = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &l);
    }
    ~udp() { ::close(fd); }
    bytes recv_one(sockaddr_in* from = nullptr) {
        unsigned char buf[2048];
        sockaddr_in f{};
        socklen_t l = sizeof f;
        ssize_t n =
            ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&f), &l);
        if (from) *from = f;
        return n > 0 ? bytes(buf, buf + n) : bytes{};
    }
    void send_to(const bytes& b, const sockaddr_in& to) {
        ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
};

struct result {
    std::vector<std::pair<int, uint32_t>> got;
};
int on_result(int status, uint32_t addr, void* arg) {
    static_cast<result*>(arg)->got.emplace_back(status, ntohl(addr));
    return 0;
}

class VubcoreResolver : public ::testing::Test {
  protected:
    void SetUp() override {
        kclock_set(fake_now);
        g_now = timeval{1000, 0};
        ksock_list_init(&socks);
        resolver_init(&r, nullptr);
        dir = "/tmp/vubcore-res-" + std::to_string(::getpid());
        ::mkdir(dir.c_str(), 0700);
        write(dir + "/resolv.conf", "nameserver 127.0.0.1\n");
        write(dir + "/hosts", "# comment\n10.9.8.7 fixed.test other.test\n");
        ASSERT_EQ(resolver_start(&r, (dir + "/resolv.conf").c_str(), (dir + "/hosts").c_str()), 0);
        // Our stand-in name server listens on an ephemeral port of loopback.
        r.servers[0] = server.addr;
        r.socks = &socks;
        ksock_register(&socks, r.fd, resolv_send, resolv_recv, resolv_error, &r);
        sockaddr_in me{};
        socklen_t l = sizeof me;
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(r.fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
        ::getsockname(r.fd, reinterpret_cast<sockaddr*>(&me), &l);
        self = me;
    }
    void TearDown() override {
        klist_destroy(&socks);
        ::close(r.fd);
        resolver_destroy(&r);
        kclock_set(nullptr);
        std::system(("rm -rf " + dir).c_str());
    }
    static void write(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
    // One main-loop pass of the resolver: per-pass work, then the poll pass.
    void pass(int timeout_ms = 0) {
        resolver_run(&r);
        ksock_run(&socks, timeout_ms);
    }
    bytes sent_query() {
        for (int i = 0; i < 50; ++i) {
            pass(10);
            bytes q = server.recv_one();
            if (!q.empty()) return q;
        }
        return {};
    }
    klist socks;
    resolver r;
    udp server;
    sockaddr_in self{};
    std::string dir;
};

TEST_F(VubcoreResolver, StartReadsServersAndFirstHostName) {
    resolver r2;
    resolver_init(&r2, nullptr);
    std::string conf;
    for (int i = 1; i <= 12; ++i) conf += "nameserver 127.0.0." + std::to_string(i) + "\n";
    conf = "NameServer ns.example\n" + std::string(120, '#') + "\n" + conf;
    write(dir + "/many.conf", conf);
    ASSERT_EQ(resolver_start(&r2, (dir + "/many.conf").c_str(), (dir + "/hosts").c_str()), 0);
    int n = 0;
    while (n < RESOLVER_MAX_SERVERS && r2.servers[n].sin_addr.s_addr != 0) ++n;
    EXPECT_EQ(n, 10);
    EXPECT_EQ(ntohl(r2.servers[0].sin_addr.s_addr), 0x7f000001u);
    EXPECT_EQ(ntohs(r2.servers[9].sin_port), 53);
    EXPECT_EQ(ntohl(resolver_lookup(&r2, "fixed.test")), 0x0a090807u);
    EXPECT_EQ(resolver_lookup(&r2, "other.test"), 0u);
    EXPECT_EQ(resolver_start(&r2, (dir + "/missing").c_str(), nullptr), -1);
    ::close(r2.fd);
    resolver_destroy(&r2);
}

TEST_F(VubcoreResolver, AnswerCompletesEveryWaitingLookupOfTheName) {
    result res;
    resolver_go(&r, "sip.test", &res, on_result);
    resolver_go(&r, "sip.test", &res, on_result);
    bytes q = sent_query();
    ASSERT_FALSE(q.empty());
    server.send_to(make_reply(q, {{"sip.test", 1, "192.0.2.5"}}), self);
    for (int i = 0; i < 50 && res.got.size() < 2; ++i) pass(10);
    ASSERT_EQ(res.got.size(), 2u);
    EXPECT_EQ(res.got[0], std::make_pair(0, 0xc0000205u));
    EXPECT_EQ(res.got[1], std::make_pair(0, 0xc0000205u));
    EXPECT_EQ(ntohl(resolver_lookup(&r, "sip.test")), 0xc0000205u);
    EXPECT_EQ(r.waiting.count, 0);
}

TEST_F(VubcoreResolver, AliasOfTheAnswerCompletesTheLookup) {
    result res;
    resolver_go(&r, "alias.test", &res, on_result);
    bytes q = sent_query();
    ASSERT_FALSE(q.empty());
    server.send_to(make_reply(q, {{"alias.test", 5, "real.test"}, {"real.test", 1, "192.0.2.9"}}),
                   self);
    for (int i = 0; i < 50 && res.got.empty(); ++i) pass(10);
    ASSERT_EQ(res.got.size(), 1u);
    EXPECT_EQ(res.got[0].second, 0xc0000209u);
}

TEST_F(VubcoreResolver, ForgedAnswersAreIgnored) {
    result res;
    resolver_go(&r, "sip.test", &res, on_result);
    bytes q = sent_query();
    ASSERT_FALSE(q.empty());
    udp stranger;
    // From a source that is not a configured name server.
    stranger.send_to(make_reply(q, {{"sip.test", 1, "6.6.6.6"}}), self);
    // With another id.
    bytes wrong_id = make_reply(q, {{"sip.test", 1, "6.6.6.7"}});
    wrong_id[1] ^= 0x5a;
    server.send_to(wrong_id, self);
    // For another question.
    resolver_go(&r, "x.test", &res, on_result);
    bytes qx = sent_query();
    bytes other_q = make_reply(qx, {{"sip.test", 1, "6.6.6.8"}});
    std::memcpy(other_q.data(), q.data(), 2);  // our id, but asking for x.test
    server.send_to(other_q, self);
    // Truncated and garbage datagrams.
    server.send_to(bytes(q.begin(), q.begin() + 5), self);
    server.send_to(bytes(300, 0xff), self);
    for (int i = 0; i < 10; ++i) pass(10);
    EXPECT_TRUE(res.got.empty());
    EXPECT_EQ(resolver_lookup(&r, "sip.test"), 0u);
    // The real answer still counts.
    server.send_to(make_reply(q, {{"sip.test", 1, "192.0.2.1"}}), self);
    for (int i = 0; i < 50 && res.got.empty(); ++i) pass(10);
    ASSERT_EQ(res.got.size(), 1u);
    EXPECT_EQ(res.got[0].second, 0xc0000201u);
}

TEST_F(VubcoreResolver, QueryIdsAreNotACounter) {
    std::vector<int> ids;
    result res;
    for (int i = 0; i < 4; ++i) {
        resolver_go(&r, ("n" + std::to_string(i) + ".test").c_str(), &res, on_result);
        bytes q = sent_query();
        ASSERT_GE(q.size(), 2u);
        ids.push_back(q[0] << 8 | q[1]);
    }
    bool sequential = true;
    for (size_t i = 1; i < ids.size(); ++i) sequential &= ids[i] == ids[i - 1] + 1;
    EXPECT_FALSE(sequential);
}

TEST_F(VubcoreResolver, WaitingLookupTimesOutAfterSixtySecondsAndCacheAfterAnHour) {
    result res;
    resolver_go(&r, "silent.test", &res, on_result);
    resolver_go(&r, "sip.test", &res, on_result);
    pass();
    bytes q1 = server.recv_one(), q2 = server.recv_one();
    for (int i = 0; i < 5 && q2.empty(); ++i) {
        pass(10);
        q2 = server.recv_one();
    }
    ASSERT_FALSE(q2.empty());
    server.send_to(make_reply(q2, {{"sip.test", 1, "192.0.2.2"}}), self);
    for (int i = 0; i < 50 && res.got.empty(); ++i) pass(10);
    ASSERT_EQ(res.got.size(), 1u);
    g_now.tv_sec += 60;
    pass();
    EXPECT_EQ(res.got.size(), 1u);  // not yet: the deadline must have passed
    g_now.tv_sec += 1;
    pass();
    ASSERT_EQ(res.got.size(), 2u);
    EXPECT_EQ(res.got[1], std::make_pair(1, 0u));
    EXPECT_EQ(r.waiting.count, 0);
    g_now.tv_sec = 1000 + 3600;
    pass();
    EXPECT_NE(resolver_lookup(&r, "sip.test"), 0u);
    g_now.tv_sec += 1;
    pass();
    EXPECT_EQ(resolver_lookup(&r, "sip.test"), 0u);
    EXPECT_NE(resolver_lookup(&r, "fixed.test"), 0u);  // hosts entries never expire
}

// Queries that reach the stand-in name server now.
int count_queries(udp& server) {
    int n = 0;
    while (!server.recv_one().empty()) ++n;
    return n;
}

TEST_F(VubcoreResolver, LookupsOfOneNameShareOneQuery) {
    result res;
    for (int i = 0; i < 3; ++i) resolver_go(&r, "flood.test", &res, on_result);
    bytes q = sent_query();
    ASSERT_FALSE(q.empty());
    // More look-ups of the name while its query is out: no new query.
    for (int i = 0; i < 5; ++i) {
        resolver_go(&r, "flood.test", &res, on_result);
        pass(10);
    }
    EXPECT_EQ(count_queries(server), 0);
    server.send_to(make_reply(q, {{"flood.test", 1, "192.0.2.7"}}), self);
    for (int i = 0; i < 50 && res.got.size() < 8; ++i) pass(10);
    ASSERT_EQ(res.got.size(), 8u);
    for (const auto& g : res.got) EXPECT_EQ(g, std::make_pair(0, 0xc0000207u));
    EXPECT_EQ(r.waiting.count, 0);
    // Answered twice, the name still has one cache entry.
    resolver_go(&r, "flood.test", &res, on_result);
    q = sent_query();
    server.send_to(make_reply(q, {{"flood.test", 1, "192.0.2.8"}}), self);
    for (int i = 0; i < 50 && res.got.size() < 9; ++i) pass(10);
    int entries = 0;
    for (klist_item* it = r.cache.head; it != nullptr; it = it->next)
        entries += static_cast<lookup_item*>(it->data)->name == "flood.test";
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(ntohl(resolver_lookup(&r, "flood.test")), 0xc0000208u);
}

TEST_F(VubcoreResolver, FailedNamesFailAtOnceForAWhile) {
    struct {
        const char* what;
        int rcode;  // -1: no answer at all
        int answers;
    } cases[] = {{"NXDOMAIN", 3, 0}, {"no address", 0, 0}, {"no answer", -1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_now = timeval{1000, 0};
        const std::string name = std::string("gone") + std::to_string(c.rcode + 1) + ".test";
        result res;
        resolver_go(&r, name.c_str(), &res, on_result);
        resolver_go(&r, name.c_str(), &res, on_result);
        bytes q = sent_query();
        ASSERT_FALSE(q.empty());
        if (c.rcode >= 0) {
            server.send_to(make_reply(q, {}, c.rcode), self);
            for (int i = 0; i < 50 && res.got.size() < 2; ++i) pass(10);
        } else {
            g_now.tv_sec += RESOLVER_WAIT_SECONDS + 1;
            pass();
        }
        ASSERT_EQ(res.got.size(), 2u);  // both failed, at once on an answer
        EXPECT_EQ(res.got[0], std::make_pair(1, 0u));
        EXPECT_TRUE(resolver_failed(&r, name.c_str()));
        const long failed_at = g_now.tv_sec;
        // Within the short time every look-up fails at once and nothing is sent.
        EXPECT_EQ(resolver_go(&r, name.c_str(), &res, on_result), -1);
        g_now.tv_sec = failed_at + RESOLVER_FAILED_SECONDS;
        EXPECT_EQ(resolver_go(&r, name.c_str(), &res, on_result), -1);
        pass(10);
        EXPECT_EQ(count_queries(server), 0);
        // Afterwards the name is asked again.
        g_now.tv_sec = failed_at + RESOLVER_FAILED_SECONDS + 1;
        EXPECT_EQ(resolver_go(&r, name.c_str(), &res, on_result), 0);
        EXPECT_FALSE(sent_query().empty());
        g_now.tv_sec += RESOLVER_WAIT_SECONDS + 1;
        pass();
        EXPECT_EQ(r.waiting.count, 0);
        EXPECT_EQ(resolver_lookup(&r, name.c_str()), 0u);
    }
    // A server failure is no answer about the name: the look-up waits on.
    result res;
    g_now = timeval{5000, 0};
    resolver_go(&r, "busy.test", &res, on_result);
    bytes q = sent_query();
    server.send_to(make_reply(q, {}, 2), self);
    for (int i = 0; i < 5; ++i) pass(10);
    EXPECT_TRUE(res.got.empty());
    EXPECT_FALSE(resolver_failed(&r, "busy.test"));
}

TEST_F(VubcoreResolver, NoAddressFailsOnlyWhenEveryServerSaysSo) {
    udp second;
    r.servers[1] = second.addr;
    result res;
    // One server does not know the name, the other does: the answer counts.
    resolver_go(&r, "split.test", &res, on_result);
    bytes q = sent_query();
    ASSERT_FALSE(q.empty());
    server.send_to(make_reply(q, {}, 3), self);
    for (int i = 0; i < 5; ++i) pass(10);
    EXPECT_TRUE(res.got.empty());
    EXPECT_FALSE(resolver_failed(&r, "split.test"));
    second.send_to(make_reply(q, {{"split.test", 1, "192.0.2.4"}}), self);
    for (int i = 0; i < 50 && res.got.empty(); ++i) pass(10);
    ASSERT_EQ(res.got.size(), 1u);
    EXPECT_EQ(res.got[0], std::make_pair(0, 0xc0000204u));
    // Both say no (one of them twice): it fails at once.
    resolver_go(&r, "none.test", &res, on_result);
    q = sent_query();
    server.send_to(make_reply(q, {}, 3), self);
    server.send_to(make_reply(q, {}, 3), self);
    for (int i = 0; i < 5; ++i) pass(10);
    EXPECT_EQ(res.got.size(), 1u);
    second.send_to(make_reply(q, {}, 0), self);
    for (int i = 0; i < 50 && res.got.size() < 2; ++i) pass(10);
    ASSERT_EQ(res.got.size(), 2u);
    EXPECT_EQ(res.got[1], std::make_pair(1, 0u));
    EXPECT_TRUE(resolver_failed(&r, "none.test"));
    r.servers[1] = sockaddr_in{};
}

TEST_F(VubcoreResolver, WaitingListAndCacheAreBounded) {
    result res;
    int taken = 0;
    for (int i = 0; i < RESOLVER_MAX_WAITING_PER_NAME + 8; ++i)
        taken += resolver_go(&r, "one.test", &res, on_result) == 0;
    EXPECT_EQ(taken, RESOLVER_MAX_WAITING_PER_NAME);
    for (int i = 0; i < RESOLVER_MAX_WAITING + 20; ++i)
        resolver_go(&r, ("w" + std::to_string(i) + ".test").c_str(), &res, on_result);
    EXPECT_EQ(r.waiting.count, RESOLVER_MAX_WAITING);
    g_now.tv_sec += RESOLVER_WAIT_SECONDS + 1;
    pass();
    EXPECT_EQ(r.waiting.count, 0);
    while (!server.recv_one().empty()) {
    }
    // Answers for more names than the cache keeps: the oldest give way, the hosts entries stay.
    const int names = RESOLVER_MAX_CACHE + 10;
    for (int i = 0; i < names; ++i) {
        g_now.tv_sec += 1;
        const std::string name = "c" + std::to_string(i) + ".test";
        resolver_go(&r, name.c_str(), &res, on_result);
        bytes q = sent_query();
        ASSERT_FALSE(q.empty()) << name;
        server.send_to(make_reply(q, {{name, 1, "192.0.2.3"}}), self);
        for (int k = 0; k < 50 && r.waiting.count > 0; ++k) pass(5);
    }
    EXPECT_EQ(r.cache.count, RESOLVER_MAX_CACHE + 1);  // and fixed.test from the hosts file
    EXPECT_EQ(resolver_lookup(&r, "c0.test"), 0u);
    EXPECT_NE(resolver_lookup(&r, ("c" + std::to_string(names - 1) + ".test").c_str()), 0u);
    EXPECT_NE(resolver_lookup(&r, "fixed.test"), 0u);
}

TEST_F(VubcoreResolver, InstantLookupUsesCacheOrTimesOut) {
    uint32_t a = 0;
    EXPECT_EQ(resolver_instant_go(&r, "fixed.test", &a, 1, 1), 0);
    EXPECT_EQ(ntohl(a), 0x0a090807u);
    EXPECT_TRUE(server.recv_one().empty());  // nothing sent
    kclock_set(nullptr);                     // the blocking wait runs on the real clock
    EXPECT_EQ(resolver_instant_go(&r, "fixed.test", &a, 1, 0), 1);
    EXPECT_FALSE(server.recv_one().empty());
}
}  // namespace

namespace {
TEST_F(VubcoreResolver, DnsSendtoUsesTheCacheAtOnce) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);
    ksock_register(&socks, sv[0], ksock_send_first, nullptr, nullptr, nullptr);
    EXPECT_EQ(ksock_dns_sendto(&socks, sv[0], "x", 1, "fixed.test", 7000, &r), 0);
    ksock* e = ksock_find(&socks, sv[0]);
    ASSERT_EQ(e->send_queue.count, 1);
    auto* b = static_cast<send_buf*>(klist_first(&e->send_queue));
    auto* sin = reinterpret_cast<const sockaddr_in*>(b->addr.data());
    EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0x0a090807u);
    EXPECT_EQ(ntohs(sin->sin_port), 7000);
    EXPECT_EQ(r.waiting.count, 0);
    EXPECT_EQ(ksock_dns_sendto(&socks, sv[1], "x", 1, "fixed.test", 7000, &r), -1);
    ksock_unregister(&socks, sv[0]);
    ::close(sv[0]);
    ::close(sv[1]);
}
}  // namespace
