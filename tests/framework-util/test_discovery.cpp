#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "framework/checksum.h"
#include "framework/discovery.h"
#include "framework/netaddr.h"
#include "framework/sockutil.h"
#include "framework/timer.h"

namespace {

using Bytes = std::vector<uint8_t>;

in_addr_t ip4(const char* dotted) {
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

std::string text_of(const sockaddr* a) {
    const char* t = a ? sock_ntop_host(a, sizeof(sockaddr_in)) : nullptr;
    return t ? t : "(null)";
}

void put(Bytes& b, size_t at, const void* p, size_t n) {
    if (b.size() < at + n) b.resize(at + n);
    memcpy(b.data() + at, p, n);
}

// An IPv4 header of 20 bytes plus `options` (a multiple of 4).
Bytes ip_header(uint8_t protocol, in_addr_t source, in_addr_t destination,
                const Bytes& options = {}) {
    Bytes h(20, 0);
    h[0] = static_cast<uint8_t>(0x40 | ((20 + options.size()) / 4));
    h[8] = 64;
    h[9] = protocol;
    put(h, 12, &source, 4);
    put(h, 16, &destination, 4);
    for (uint8_t o : options) h.push_back(o);
    return h;
}

// An ICMP error (type, code) from a router quoting a UDP datagram of ours.
Bytes icmp_error(uint8_t type, uint8_t code, uint8_t quoted_protocol, in_addr_t quoted_destination,
                 uint16_t source_port, uint16_t destination_port) {
    Bytes p = ip_header(IPPROTO_ICMP, ip4("10.0.0.1"), ip4("10.0.0.2"));
    Bytes icmp = {type, code, 0, 0, 0, 0, 0, 0};
    Bytes quoted = ip_header(quoted_protocol, ip4("10.0.0.2"), quoted_destination);
    uint8_t udp[8] = {static_cast<uint8_t>(source_port >> 8),
                      static_cast<uint8_t>(source_port),
                      static_cast<uint8_t>(destination_port >> 8),
                      static_cast<uint8_t>(destination_port),
                      0,
                      12,
                      0,
                      0};
    for (uint8_t b : icmp) p.push_back(b);
    for (uint8_t b : quoted) p.push_back(b);
    for (uint8_t b : udp) p.push_back(b);
    return p;
}

// An echo reply with a record-route option holding `addresses` (room for 9).
Bytes echo_reply(uint16_t identifier, const std::vector<const char*>& addresses, bool nop = true) {
    Bytes options;
    if (nop) options.push_back(IPOPT_NOP);
    options.push_back(IPOPT_RR);
    options.push_back(39);
    options.push_back(static_cast<uint8_t>(4 + 4 * addresses.size()));
    for (const char* a : addresses) {
        in_addr_t x = ip4(a);
        const auto* p = reinterpret_cast<const uint8_t*>(&x);
        options.insert(options.end(), p, p + 4);
    }
    options.resize(nop ? 40 : 39, 0);
    while (options.size() % 4) options.push_back(IPOPT_EOL);
    Bytes p = ip_header(IPPROTO_ICMP, ip4("10.0.0.1"), ip4("10.0.0.2"), options);
    uint8_t icmp[8] = {0, 0, 0, 0};
    memcpy(icmp + 4, &identifier, 2);
    p.insert(p.end(), icmp, icmp + 8);
    return p;
}

}  // namespace

TEST(TimeValues, SubtractAndDivide) {
    struct Sub {
        long s, us, minus_s, minus_us, want_s, want_us;
    } subs[] = {{1, 500000, 2, 0, 0, 0},
                {1, 500000, 1, 500000, 0, 0},
                {3, 100, 1, 200, 1, 999900},
                {2, 0, 0, 1, 1, 999999},
                {5, 0, 0, 0, 5, 0}};
    for (const Sub& c : subs) {
        timeval t{c.s, c.us};
        timeval_sub(&t, c.minus_s, c.minus_us);
        EXPECT_EQ(t.tv_sec, c.want_s)
            << c.s << "." << c.us << " - " << c.minus_s << "." << c.minus_us;
        EXPECT_EQ(t.tv_usec, c.want_us);
    }
    struct Div {
        long s, us;
        int n;
        long want_s, want_us;
    } divs[] = {
        {3, 0, 2, 1, 500000}, {3, 0, 0, 3, 0}, {1, 0, 3, 0, 333333}, {2, 400000, 3, 0, 800000}};
    for (const Div& c : divs) {
        timeval t{c.s, c.us};
        timeval_div(&t, c.n);
        EXPECT_EQ(t.tv_sec, c.want_s) << c.s << "." << c.us << " / " << c.n;
        EXPECT_EQ(t.tv_usec, c.want_us);
    }
}

TEST(EchoAnswer, OnlyWholeAnswersCount) {
    Bytes good = {'E', 'C', 'H', 'O', 'G', 'W', 'A', 'D',  'D',
                  'R', 'R', 'P', 198, 51,  100, 7,   0x13, 0xc4};
    sockaddr_in out{};
    ASSERT_TRUE(parse_echo_answer(good, &out));
    EXPECT_EQ(text_of(reinterpret_cast<sockaddr*>(&out)), "198.51.100.7:5060");
    Bytes longer = good;
    longer.push_back(9);
    longer.push_back(9);
    EXPECT_TRUE(parse_echo_answer(longer, &out));
    Bytes request(good);
    request[11] = 'Q';
    Bytes cases[] = {{},
                     Bytes(good.begin(), good.begin() + 12),
                     Bytes(good.begin(), good.begin() + 17),
                     request};
    for (const Bytes& c : cases) EXPECT_FALSE(parse_echo_answer(c, &out)) << c.size();
}

TEST(ProbeReplies, MatchOnlyOurProbe) {
    const in_addr_t dest = ip4("203.0.113.9");
    const uint16_t sport = 0x8123, dport = 20001;
    struct Case {
        const char* what;
        Bytes packet;
        bool match;
    } cases[] = {
        {"time exceeded", icmp_error(11, 0, IPPROTO_UDP, dest, sport, dport), true},
        {"port unreachable", icmp_error(3, 3, IPPROTO_UDP, dest, sport, dport), true},
        {"host unreachable", icmp_error(3, 1, IPPROTO_UDP, dest, sport, dport), false},
        {"reassembly time exceeded", icmp_error(11, 1, IPPROTO_UDP, dest, sport, dport), false},
        {"echo reply", icmp_error(0, 0, IPPROTO_UDP, dest, sport, dport), false},
        {"quoted TCP", icmp_error(11, 0, IPPROTO_TCP, dest, sport, dport), false},
        {"other source port", icmp_error(11, 0, IPPROTO_UDP, dest, sport + 1, dport), false},
        {"earlier probe", icmp_error(11, 0, IPPROTO_UDP, dest, sport, dport - 1), false},
        {"other destination", icmp_error(11, 0, IPPROTO_UDP, ip4("203.0.113.10"), sport, dport),
         false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(match_probe_reply(c.packet, dest, sport, dport), c.match) << c.what;

    // Cut short anywhere, a matching packet no longer matches and nothing is read past the end.
    Bytes full = icmp_error(11, 0, IPPROTO_UDP, dest, sport, dport);
    for (size_t n = 0; n < full.size(); ++n) {
        Bytes cut(full.begin(), full.begin() + n);
        EXPECT_FALSE(match_probe_reply(cut, dest, sport, dport)) << n;
    }
    // Header lengths that point beyond the packet or below the minimum.
    Bytes bad = full;
    bad[0] = 0x4f;
    EXPECT_FALSE(match_probe_reply(bad, dest, sport, dport));
    bad = full;
    bad[0] = 0x44;
    EXPECT_FALSE(match_probe_reply(bad, dest, sport, dport));
    bad = full;
    bad[28] = 0x4f;  // quoted header claims 60 bytes
    EXPECT_FALSE(match_probe_reply(bad, dest, sport, dport));
}

TEST(RecordRoute, AddressAtIndex) {
    const uint16_t id = 0x4321;
    std::vector<const char*> three = {"10.0.0.2", "192.0.2.1", "198.51.100.1"};
    struct Case {
        const char* what;
        Bytes packet;
        int index;
        const char* want;  // null: not taken
    } cases[] = {
        {"second of three", echo_reply(id, three), 1, "192.0.2.1"},
        {"first of three", echo_reply(id, three), 0, "10.0.0.2"},
        {"third of three", echo_reply(id, three), 2, "198.51.100.1"},
        {"index 3 of three", echo_reply(id, three), 3, nullptr},
        {"without a no-operation byte", echo_reply(id, three, false), 1, "192.0.2.1"},
        {"other identifier", echo_reply(id + 1, three), 1, nullptr},
        {"empty route", echo_reply(id, {}), 0, nullptr},
        {"no options",
         [] {
             Bytes p = ip_header(IPPROTO_ICMP, ip4("10.0.0.1"), ip4("10.0.0.2"));
             uint8_t icmp[8] = {0, 0, 0, 0, 0x21, 0x43, 0, 0};
             p.insert(p.end(), icmp, icmp + 8);
             return p;
         }(),
         0, nullptr},
    };
    for (const Case& c : cases) {
        in_addr_t got = 0;
        bool ok = parse_record_route_reply(c.packet, id, c.index, &got);
        ASSERT_EQ(ok, c.want != nullptr) << c.what;
        if (ok) {
            EXPECT_EQ(got, ip4(c.want)) << c.what;
        }
    }
    // A pointer that claims more addresses than the option holds.
    Bytes lying = echo_reply(id, three);
    lying[20 + 3] = 200;
    in_addr_t got;
    EXPECT_FALSE(parse_record_route_reply(lying, id, 9, &got));
    // An option length running past the header.
    Bytes overlong = echo_reply(id, three);
    overlong[20 + 2] = 60;
    EXPECT_FALSE(parse_record_route_reply(overlong, id, 1, &got));
    Bytes full = echo_reply(id, three);
    for (size_t n = 0; n < full.size(); ++n) {
        Bytes cut(full.begin(), full.begin() + n);
        EXPECT_FALSE(parse_record_route_reply(cut, id, 1, &got)) << n;
    }
}

TEST(EchoRequest, Layout) {
    uint8_t p[56];
    build_echo_request(p, 0x1234, 7);
    EXPECT_EQ(p[0], 8);
    EXPECT_EQ(p[1], 0);
    uint16_t id, seq;
    memcpy(&id, p + 4, 2);
    memcpy(&seq, p + 6, 2);
    EXPECT_EQ(id, 0x1234);
    EXPECT_EQ(seq, 7);
    for (int i = 8; i < 56; ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(in_chksum(p, 56), 0);  // the checksum field makes the sum come out right
}

namespace {

// Stand-in for the echo server on loopback.
class EchoServer {
  public:
    enum Mode { kAnswer, kWrongTag, kShort, kSpoofFirst };

    explicit EchoServer(Mode mode, int port = 0) : mode_(mode) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        spoof_ = socket(AF_INET, SOCK_DGRAM, 0);
        thread_ = std::thread([this] { run(); });
    }
    ~EchoServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        if (spoof_ >= 0) close(spoof_);
    }
    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    int requests() const { return requests_; }
    std::string last_client() const { return last_client_text_; }

  private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            uint8_t buf[64];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n =
                recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n != 12 || memcmp(buf, "ECHOGWADDRRQ", 12) != 0) continue;
            last_client_text_ = text_of(reinterpret_cast<sockaddr*>(&from));
            Bytes answer = {'E', 'C', 'H', 'O', 'G', 'W', 'A', 'D', 'D', 'R', 'R', 'P'};
            put(answer, 12, &from.sin_addr.s_addr, 4);
            put(answer, 16, &from.sin_port, 2);
            if (mode_ == kWrongTag) answer[11] = 'X';
            if (mode_ == kShort) answer.resize(16);
            if (mode_ == kSpoofFirst) {
                Bytes fake = answer;
                in_addr_t evil = ip4("6.6.6.6");
                put(fake, 12, &evil, 4);
                sendto(spoof_, fake.data(), fake.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       len);
                usleep(20000);  // let the fake one arrive first
            }
            ++requests_;
            sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    Mode mode_;
    int fd_ = -1;
    int spoof_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::string last_client_text_;
    std::thread thread_;
};

timer_time g_now = 0;
timer_time fake_clock() {
    return g_now;
}

class EchoQuery : public ::testing::Test {
  protected:
    void SetUp() override {
        timer_set_clock(fake_clock);
        g_now += 1000 * 1000000LL;  // whatever an earlier test left is old now
        unsetenv("ECHOSVR_ADDR");
        unsetenv("GKADDR");
    }
    void TearDown() override {
        timer_set_clock(nullptr);
        unsetenv("ECHOSVR_ADDR");
        unsetenv("GKADDR");
    }
    sockaddr* query() {
        sockaddr_in unused{};
        return echo_gateway_addr(reinterpret_cast<sockaddr*>(&unused), sizeof(unused));
    }
};

}  // namespace

TEST_F(EchoQuery, ServerAddressFromTheEnvironment) {
    EchoServer a(EchoServer::kAnswer), b(EchoServer::kAnswer);
    ASSERT_TRUE(a.ok() && b.ok());
    std::string at_a = "127.0.0.1:" + std::to_string(a.port());
    std::string at_b = "127.0.0.1:" + std::to_string(b.port());
    struct Case {
        const char* echosvr;  // null: unset
        const char* gkaddr;
        const EchoServer* expect;
    } cases[] = {
        {at_a.c_str(), nullptr, &a},
        {at_a.c_str(), at_b.c_str(), &a},
        {"", at_b.c_str(), &b},
        {nullptr, at_b.c_str(), &b},
    };
    for (const Case& c : cases) {
        g_now += 61 * 1000000LL;
        if (c.echosvr)
            setenv("ECHOSVR_ADDR", c.echosvr, 1);
        else
            unsetenv("ECHOSVR_ADDR");
        if (c.gkaddr)
            setenv("GKADDR", c.gkaddr, 1);
        else
            unsetenv("GKADDR");
        int before_a = a.requests(), before_b = b.requests();
        sockaddr* got = query();
        ASSERT_NE(got, nullptr) << (c.echosvr ? c.echosvr : "-") << " / "
                                << (c.gkaddr ? c.gkaddr : "-");
        const EchoServer& other = c.expect == &a ? b : a;
        EXPECT_EQ(c.expect->requests() - (c.expect == &a ? before_a : before_b), 1);
        EXPECT_EQ(other.requests() - (c.expect == &a ? before_b : before_a), 0);
        // The result is the address the server saw the request come from.
        EXPECT_EQ(text_of(got), c.expect->last_client());
    }
}

TEST_F(EchoQuery, DefaultPortIsAppended) {
    EchoServer s(EchoServer::kAnswer, 54210);
    if (!s.ok()) GTEST_SKIP() << "port 54210 is taken here";
    setenv("ECHOSVR_ADDR", "127.0.0.1", 1);
    sockaddr* got = query();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(s.requests(), 1);
    EXPECT_EQ(text_of(got), s.last_client());
}

TEST_F(EchoQuery, OtherAnswersAreIgnoredAndAskedAgain) {
    struct Case {
        EchoServer::Mode mode;
        const char* what;
    } cases[] = {{EchoServer::kWrongTag, "wrong tag"}, {EchoServer::kShort, "short answer"}};
    for (const Case& c : cases) {
        EchoServer s(c.mode);
        ASSERT_TRUE(s.ok());
        setenv("ECHOSVR_ADDR", ("127.0.0.1:" + std::to_string(s.port())).c_str(), 1);
        EXPECT_EQ(query(), nullptr) << c.what;
        EXPECT_EQ(s.requests(), 8) << c.what;
    }
}

TEST_F(EchoQuery, AnswersFromAnotherPeerAreDropped) {
    EchoServer s(EchoServer::kSpoofFirst);
    ASSERT_TRUE(s.ok());
    setenv("ECHOSVR_ADDR", ("127.0.0.1:" + std::to_string(s.port())).c_str(), 1);
    sockaddr* got = query();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(text_of(got), s.last_client());
    EXPECT_EQ(s.requests(), 1);
}

TEST_F(EchoQuery, RecentAnswerIsKeptForSixtySeconds) {
    EchoServer s(EchoServer::kAnswer);
    ASSERT_TRUE(s.ok());
    setenv("ECHOSVR_ADDR", ("127.0.0.1:" + std::to_string(s.port())).c_str(), 1);
    ASSERT_NE(query(), nullptr);
    EXPECT_EQ(s.requests(), 1);
    g_now += 60 * 1000000LL;
    ASSERT_NE(query(), nullptr);
    EXPECT_EQ(s.requests(), 1);  // answered from the stored result
    g_now += 1000001;
    ASSERT_NE(query(), nullptr);
    EXPECT_EQ(s.requests(), 2);
    // detect_gateway_addr takes the echo answer when there is one.
    sockaddr_in unused{};
    sockaddr* d = detect_gateway_addr(reinterpret_cast<sockaddr*>(&unused), sizeof(unused));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(text_of(d), s.last_client());
}

TEST_F(EchoQuery, BadServerTextsAndArguments) {
    const char* texts[] = {"not-an-address", "300.1.1.1", "1.2.3", "127.0.0.1:999999",
                           "127.000000000000000000000000000000000000000000.0.1"};
    for (const char* t : texts) {
        setenv("ECHOSVR_ADDR", t, 1);
        EXPECT_EQ(query(), nullptr) << t;
    }
    setenv("ECHOSVR_ADDR", "127.0.0.1:1", 1);
    sockaddr_in unused{};
    EXPECT_EQ(echo_gateway_addr(reinterpret_cast<sockaddr*>(&unused), 15), nullptr);
}

TEST(Trace, RefusesBadArguments) {
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    EXPECT_EQ(trace_gateway_addr(reinterpret_cast<sockaddr*>(&u)), nullptr);
    EXPECT_EQ(trace_gateway_addr(nullptr), nullptr);
    in_addr_t r = 0;
    EXPECT_EQ(get_gate_addr(ip4("127.0.0.1"), 9, 100, &r), GATE_ERR_NO_ANSWER);
}

namespace {

bool run(const std::string& command) {
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A small routed network of namespaces:
//   host 10.231.1.2 -- 10.231.1.1 r1 10.231.2.1 -- 10.231.2.2 r2 10.231.3.1 -- 10.231.3.2 far
// with the destination 10.231.9.9 on far's loopback. r1 plays the NAT router, r2 the provider.
class RoutedNamespaces : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        if (!run("command -v ip")) GTEST_SKIP() << "no ip command";
        std::string tag = "fwu" + std::to_string(getpid()) + "-";
        host_ = tag + "h";
        r1_ = tag + "r1";
        r2_ = tag + "r2";
        far_ = tag + "f";
        for (const std::string* ns : {&host_, &r1_, &r2_, &far_}) {
            if (!run("ip netns add " + *ns)) {
                TearDown();
                GTEST_SKIP() << "cannot make network namespaces";
            }
            made_.push_back(*ns);
            ASSERT_TRUE(run("ip -n " + *ns + " link set lo up"));
        }
        const std::vector<std::string> steps = {
            "ip -n " + host_ + " link add h0 type veth peer name r1a netns " + r1_,
            "ip -n " + r1_ + " link add r1b type veth peer name r2a netns " + r2_,
            "ip -n " + r2_ + " link add r2b type veth peer name f0 netns " + far_,
            "ip -n " + host_ + " addr add 10.231.1.2/24 brd + dev h0",
            "ip -n " + r1_ + " addr add 10.231.1.1/24 brd + dev r1a",
            "ip -n " + r1_ + " addr add 10.231.2.1/24 dev r1b",
            "ip -n " + r2_ + " addr add 10.231.2.2/24 dev r2a",
            "ip -n " + r2_ + " addr add 10.231.3.1/24 dev r2b",
            "ip -n " + far_ + " addr add 10.231.3.2/24 dev f0",
            "ip -n " + far_ + " addr add 10.231.9.9/32 dev lo",
            "ip -n " + host_ + " link set h0 up",
            "ip -n " + r1_ + " link set r1a up",
            "ip -n " + r1_ + " link set r1b up",
            "ip -n " + r2_ + " link set r2a up",
            "ip -n " + r2_ + " link set r2b up",
            "ip -n " + far_ + " link set f0 up",
            "ip -n " + host_ + " route add default via 10.231.1.1",
            "ip -n " + r1_ + " route add default via 10.231.2.2",
            "ip -n " + r2_ + " route add 10.231.1.0/24 via 10.231.2.1",
            "ip -n " + r2_ + " route add default via 10.231.3.2",
            "ip -n " + far_ + " route add default via 10.231.3.1",
            "ip netns exec " + r1_ + " sysctl -w net.ipv4.ip_forward=1",
            "ip netns exec " + r2_ + " sysctl -w net.ipv4.ip_forward=1",
        };
        for (const std::string& s : steps) ASSERT_TRUE(run(s)) << s;
    }
    void TearDown() override {
        for (const std::string& ns : made_) run("ip netns del " + ns);
        made_.clear();
    }

    // Runs fn in a child process inside the host namespace; its text comes back.
    std::string in_host(const std::function<std::string()>& fn) {
        int p[2];
        if (pipe(p) != 0) return "pipe failed";
        pid_t child = fork();
        if (child == 0) {
            close(p[0]);
            std::string out;
            int ns = open(("/run/netns/" + host_).c_str(), O_RDONLY);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
                out = "setns failed";
            else
                out = fn();
            ssize_t w = write(p[1], out.data(), out.size());
            (void)w;
            _exit(0);
        }
        close(p[1]);
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
        close(p[0]);
        int status = 0;
        waitpid(child, &status, 0);
        return out;
    }

    std::string host_, r1_, r2_, far_;
    std::vector<std::string> made_;
};

std::string trace_toward(const char* destination) {
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_addr.s_addr = ip4(destination);
    return text_of(trace_gateway_addr(reinterpret_cast<sockaddr*>(&d)));
}

}  // namespace

TEST_F(RoutedNamespaces, TraceFindsTheOutsideAddressOfTheRouter) {
    struct Case {
        const char* metric;  // null: unset
        const char* expect;
    } cases[] = {
        // Probes of TTL 2 expire at r2; r1's address toward it is recorded second.
        {nullptr, "10.231.2.1"},
        {"0", "10.231.2.1"},
        // Probes of TTL 3 reach the destination; r2's outside address is recorded third.
        {"1", "10.231.3.1"},
        // Not a number: the default of 0, with a message.
        {"abc", "10.231.2.1"},
        {"-3", "10.231.2.1"},
        // TTL 9: the route records fewer than 9 addresses.
        {"7", "(null)"},
        // A metric of 8 or more is refused at once.
        {"8", "(null)"},
    };
    for (const Case& c : cases) {
        std::string got = in_host([&] {
            if (c.metric)
                setenv("GATE_METRIC", c.metric, 1);
            else
                unsetenv("GATE_METRIC");
            setenv("GATE_TIMEOUT", "600", 1);
            return trace_toward("10.231.9.9");
        });
        EXPECT_EQ(got, c.expect) << "GATE_METRIC=" << (c.metric ? c.metric : "unset");
    }
}

TEST_F(RoutedNamespaces, DetectFallsBackToTheTrace) {
    std::string got = in_host([] {
        EchoServer bad(EchoServer::kWrongTag);
        if (!bad.ok()) return std::string("no stand-in");
        setenv("ECHOSVR_ADDR", ("127.0.0.1:" + std::to_string(bad.port())).c_str(), 1);
        unsetenv("GATE_METRIC");
        setenv("GATE_TIMEOUT", "600", 1);
        sockaddr_in d{};
        d.sin_family = AF_INET;
        d.sin_addr.s_addr = ip4("10.231.9.9");
        sockaddr* r = detect_gateway_addr(reinterpret_cast<sockaddr*>(&d), sizeof(d));
        return text_of(r) + " after " + std::to_string(bad.requests());
    });
    EXPECT_EQ(got, "10.231.2.1 after 8");
}

TEST_F(RoutedNamespaces, AnnouncedAddressOfASocket) {
    std::string got = in_host([] {
        std::string out;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(6000);
        int fd = udp_bind(-1, reinterpret_cast<sockaddr*>(&any), sizeof(any));
        if (fd < 0) return std::string("bind failed");
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        // Toward the destination: the interface of the route, with the socket's port.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ip4("10.231.9.9");
        out += getsockifaddr(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0
                   ? text_of(reinterpret_cast<sockaddr*>(&a))
                   : "fail";
        setenv("USE_INTERFACE", "h0", 1);
        a = sockaddr_in{};
        len = sizeof(a);
        out += " " + (getsockifaddr(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0
                          ? text_of(reinterpret_cast<sockaddr*>(&a))
                          : std::string("fail"));
        setenv("USE_INTERFACE", "nosuch0", 1);
        out +=
            getsockifaddr(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? " taken" : " refused";
        unsetenv("USE_INTERFACE");
        close(fd);
        // A socket bound to a specific address announces that address.
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_addr.s_addr = ip4("10.231.1.2");
        own.sin_port = htons(6001);
        fd = udp_bind(-1, reinterpret_cast<sockaddr*>(&own), sizeof(own));
        len = sizeof(a);
        out += " " + (getsockifaddr(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0
                          ? text_of(reinterpret_cast<sockaddr*>(&a))
                          : std::string("fail"));
        close(fd);
        in_addr target{};
        target.s_addr = ip4("10.231.9.9");
        const char* route = findsaddr(target);
        out += std::string(" ") + (route ? route : "none");
        return out;
    });
    EXPECT_EQ(got, "10.231.1.2:6000 10.231.1.2:6000 refused 10.231.1.2:6001 h0");
}

TEST_F(RoutedNamespaces, BroadcastReachesTheNeighbour) {
    // Listen on r1 for a broadcast sent from the host.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t listener = fork();
    if (listener == 0) {
        close(ready[0]);
        int ns = open(("/run/netns/" + r1_).c_str(), O_RDONLY);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(2);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7000);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) _exit(3);
        ssize_t w = write(ready[1], "r", 1);
        (void)w;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) _exit(4);
        char buf[16] = {};
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        _exit(n == 5 && memcmp(buf, "hello", 5) == 0 ? 0 : 5);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    std::string sent = in_host([] {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int rc = broadcast(fd, "hello", 5, 0, 7000);
        close(fd);
        return std::to_string(rc);
    });
    EXPECT_EQ(sent, "5");
    int status = 0;
    waitpid(listener, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
