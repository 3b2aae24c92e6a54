#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "framework/netaddr.h"
#include "framework/sockutil.h"
#include "framework/util.h"

namespace {

sockaddr_in ipv4(const char* dotted, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

sockaddr* sa(sockaddr_in* a) {
    return reinterpret_cast<sockaddr*>(a);
}

std::string temp_dir() {
    char tmpl[] = "/tmp/fwutil-XXXXXX";
    char* d = mkdtemp(tmpl);
    return d ? d : "";
}

struct Closer {
    int fd;
    ~Closer() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

TEST(SockAton, TextForms) {
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        int port;
    } cases[] = {
        {"192.168.1.2:5060", true, "192.168.1.2", 5060},
        {"10.0.0.1", true, "10.0.0.1", 0},
        {" 10. 0. 0.1", true, "10.0.0.1", 0},
        {"255.255.255.255:65535", true, "255.255.255.255", 65535},
        {"1.2.3.4:0", true, "1.2.3.4", 0},
        {"1.2.3.4xyz", true, "1.2.3.4", 0},  // trailing characters are not examined
        {"300.1.1.1", false, nullptr, 0},
        {"1.2.3", false, nullptr, 0},
        {"1.2.3.4:70000", false, nullptr, 0},
        {"1.2.3.4:65536", false, nullptr, 0},
        {"1.2.3.4:", false, nullptr, 0},
        {"1..3.4", false, nullptr, 0},
        {"", false, nullptr, 0},
        {"a.b.c.d", false, nullptr, 0},
        {"1.2.3.99999999999999999999", false, nullptr, 0},
        {"-1.2.3.4", false, nullptr, 0},
    };
    for (const Case& c : cases) {
        sockaddr_in got;
        memset(&got, 0x5a, sizeof(got));
        socklen_t len = sizeof(got);
        int rc = sock_aton(c.text, sa(&got), &len);
        ASSERT_EQ(rc == 0, c.ok) << '"' << c.text << '"';
        if (!c.ok) continue;
        sockaddr_in want = ipv4(c.address, c.port);
        EXPECT_EQ(memcmp(&got, &want, sizeof(want)), 0) << c.text;  // the rest is zero too
    }
    sockaddr_in a;
    socklen_t small = 15;
    EXPECT_EQ(sock_aton("1.2.3.4", sa(&a), &small), -1);
}

TEST(SockNtop, TextOfAddresses) {
    sockaddr_in a = ipv4("10.0.0.1", 0);
    EXPECT_STREQ(sock_ntop_host(sa(&a), sizeof(a)), "10.0.0.1");
    a = ipv4("10.0.0.1", 80);
    EXPECT_STREQ(sock_ntop_host(sa(&a), sizeof(a)), "10.0.0.1:80");
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    EXPECT_EQ(sock_ntop_host(reinterpret_cast<sockaddr*>(&u), sizeof(u)), nullptr);
}

TEST(AddressHelpers, LengthsPortsCompareCopy) {
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    EXPECT_EQ(socklen(reinterpret_cast<sockaddr*>(&u)), sizeof(sockaddr_un));
    sockaddr_in a = ipv4("10.1.2.3", 5060);
    EXPECT_EQ(socklen(sa(&a)), 16u);
    EXPECT_EQ(getsockport(sa(&a)), 5060);
    EXPECT_EQ(setsockport(sa(&a), 5070), 5070);
    EXPECT_EQ(ntohs(a.sin_port), 5070);
    EXPECT_EQ(getsockport(reinterpret_cast<sockaddr*>(&u)), -1);
    EXPECT_EQ(setsockport(reinterpret_cast<sockaddr*>(&u), 1), -1);

    sockaddr_in b = ipv4("10.1.2.3", 5071);
    EXPECT_NE(sockcmp(sa(&a), sa(&b)), 0);  // only the port differs
    b.sin_port = a.sin_port;
    EXPECT_EQ(sockcmp(sa(&a), sa(&b)), 0);
    EXPECT_EQ(sockcmp(sa(&a), reinterpret_cast<sockaddr*>(&u)), -1);

    sockaddr_storage dst{};
    EXPECT_EQ(sockcpy(reinterpret_cast<sockaddr*>(&dst), sa(&a)), 16);
    EXPECT_EQ(memcmp(&dst, &a, 16), 0);
    EXPECT_EQ(sockcpy(reinterpret_cast<sockaddr*>(&dst), reinterpret_cast<sockaddr*>(&u)), -1);
    EXPECT_EQ(sockncpy(reinterpret_cast<sockaddr*>(&dst), 15, sa(&a), 16), -1);
    EXPECT_EQ(sockncpy(reinterpret_cast<sockaddr*>(&dst), 16, sa(&a), 16), 16);
    EXPECT_EQ(sockncpy(reinterpret_cast<sockaddr*>(&dst), 128, sa(&a), 8), -1);
}

TEST(AddressHelpers, ValidityAndMulticast) {
    sockaddr_in a = ipv4("10.0.0.1", 1);
    struct Case {
        socklen_t length;
        bool valid;
    } cases[] = {{0, true}, {16, true}, {128, true}, {8, false}, {1, false}, {15, false}};
    for (const Case& c : cases) EXPECT_EQ(is_valid_addr(sa(&a), c.length), c.valid) << c.length;
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    EXPECT_FALSE(is_valid_addr(reinterpret_cast<sockaddr*>(&u), 0));

    struct M {
        const char* address;
        int expect;
    } m[] = {{"223.255.255.255", 0}, {"224.0.0.1", 1}, {"239.255.255.250", 1}, {"240.0.0.1", 0}};
    for (const M& c : m) {
        sockaddr_in x = ipv4(c.address, 0);
        EXPECT_EQ(is_multicast_addr(sa(&x), sizeof(x)), c.expect) << c.address;
    }
    EXPECT_EQ(is_multicast_addr(sa(&a), 4), -1);
}

TEST(UdpBind, RandomPortIsLeftInTheAddress) {
    for (int i = 0; i < 20; ++i) {
        sockaddr_in a = ipv4("127.0.0.1", 0);
        int fd = udp_bind(-1, sa(&a), sizeof(a));
        ASSERT_GE(fd, 0);
        Closer c{fd};
        int port = ntohs(a.sin_port);
        EXPECT_GE(port, 5000);
        EXPECT_LE(port, 65535);
        sockaddr_in bound{};
        socklen_t len = sizeof(bound);
        ASSERT_EQ(getsockname(fd, sa(&bound), &len), 0);
        EXPECT_EQ(bound.sin_port, a.sin_port);
        // Unicast sockets do not share their port.
        int reuse = 1;
        socklen_t rl = sizeof(reuse);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &rl), 0);
        EXPECT_EQ(reuse, 0);
    }
}

TEST(UdpBind, BusyRandomPortIsRetried) {
    // The first random port this seed gives is taken: the bind moves on to another one.
    fw_random_seed(4711);
    unsigned first = fw_random() & 0xffff;
    if (first < 5000) first += 5000;
    sockaddr_in taken = ipv4("0.0.0.0", static_cast<int>(first));
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    Closer ch{holder};
    bind(holder, sa(&taken), sizeof(taken));  // taken by us, or already by someone else
    fw_random_seed(4711);
    sockaddr_in a = ipv4("127.0.0.1", 0);
    int fd = udp_bind(-1, sa(&a), sizeof(a));
    ASSERT_GE(fd, 0);
    Closer c{fd};
    EXPECT_NE(ntohs(a.sin_port), first);
    EXPECT_GE(ntohs(a.sin_port), 5000);
}

TEST(UdpBind, GivenPortAndBusyPort) {
    sockaddr_in a = ipv4("127.0.0.1", 0);
    int first = udp_bind(-1, sa(&a), sizeof(a));
    ASSERT_GE(first, 0);
    Closer c1{first};
    sockaddr_in same = a;
    EXPECT_EQ(udp_bind(-1, sa(&same), sizeof(same)), -1);  // the port is taken
    // A descriptor given by the caller is used and not closed on failure.
    int own = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GT(own, 0);
    Closer c2{own};
    EXPECT_EQ(udp_bind(own, sa(&same), sizeof(same)), -1);
    EXPECT_NE(fcntl(own, F_GETFD), -1);
    sockaddr_in unix_like{};
    unix_like.sin_family = AF_UNIX;
    EXPECT_EQ(udp_bind(-1, sa(&unix_like), sizeof(unix_like)), -1);
}

TEST(UdpBind, MulticastGroupSharesThePort) {
    sockaddr_in g = ipv4("239.1.2.3", 0);
    sockaddr_in probe = ipv4("127.0.0.1", 0);
    int p = udp_bind(-1, sa(&probe), sizeof(probe));
    ASSERT_GE(p, 0);
    int port = ntohs(probe.sin_port);
    close(p);
    g.sin_port = htons(static_cast<uint16_t>(port));
    int a = udp_bind(-1, sa(&g), sizeof(g));
    if (a < 0) GTEST_SKIP() << "no multicast route in this network namespace";
    Closer ca{a};
    int b = udp_bind(-1, sa(&g), sizeof(g));
    EXPECT_GE(b, 0);
    Closer cb{b};
}

TEST(TcpHelpers, ListenConnectAccept) {
    sockaddr_in a = ipv4("127.0.0.1", 0);
    int l = tcp_listen(-1, sa(&a), sizeof(a));
    ASSERT_GE(l, 0);
    Closer cl{l};
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    ASSERT_EQ(getsockname(l, sa(&bound), &len), 0);
    int c = tcp_connect(-1, sa(&bound), sizeof(bound));
    ASSERT_GE(c, 0);
    Closer cc{c};
    int s = accept(l, nullptr, nullptr);
    ASSERT_GE(s, 0);
    Closer cs{s};
    linger lg{};
    socklen_t ll = sizeof(lg);
    ASSERT_EQ(getsockopt(c, SOL_SOCKET, SO_LINGER, &lg, &ll), 0);
    EXPECT_EQ(lg.l_onoff, 1);
    EXPECT_EQ(lg.l_linger, 5);
    EXPECT_EQ(getsockerr(c), 0);
    // Nobody listens any more: the connection is refused and reported.
    close(cl.fd);
    cl.fd = -1;
    EXPECT_EQ(tcp_connect(-1, sa(&bound), sizeof(bound)), -1);
    EXPECT_EQ(tcp_connect(-1, sa(&bound), 8), -1);
    int u = udp_connect(-1, sa(&bound), sizeof(bound));
    EXPECT_GE(u, 0);
    Closer cu{u};
}

TEST(UnixHelpers, ListenReplacesAStalePathAndRefusesLongOnes) {
    std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/ctl";
    int first = unix_listen(-1, path.c_str());
    ASSERT_GE(first, 0);
    close(first);  // the socket file stays behind, as after a crash
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    int l = unix_listen(-1, path.c_str());
    ASSERT_GE(l, 0);
    Closer cl{l};
    int c = unix_connect(-1, path.c_str());
    ASSERT_GE(c, 0);
    Closer cc{c};
    int s = accept(l, nullptr, nullptr);
    ASSERT_GE(s, 0);
    Closer cs{s};
    ASSERT_EQ(write(c, "ping", 4), 4);
    char buf[8] = {};
    ASSERT_EQ(read(s, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "ping");

    // 107 characters fit a local address, 108 do not (and are not cut to another path).
    std::string fits = dir + "/" + std::string(107 - dir.size() - 1, 'f');
    ASSERT_EQ(fits.size(), 107u);
    int lf = unix_listen(-1, fits.c_str());
    EXPECT_GE(lf, 0);
    Closer clf{lf};
    // A file at the path that is not a socket is not removed.
    std::string plain = dir + "/plain";
    int pf = open(plain.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(pf, 0);
    ASSERT_EQ(write(pf, "keep", 4), 4);
    close(pf);
    EXPECT_EQ(unix_listen(-1, plain.c_str()), -1);
    ASSERT_EQ(stat(plain.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    unlink(plain.c_str());

    std::string too_long = fits + "g";
    EXPECT_EQ(unix_listen(-1, too_long.c_str()), -1);
    EXPECT_EQ(unix_connect(-1, too_long.c_str()), -1);
    EXPECT_EQ(unix_connect(-1, (dir + "/none").c_str()), -1);
    unlink(fits.c_str());
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(ControlMessages, NamePayloadAndDescriptors) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    Closer a{sv[0]}, b{sv[1]};
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    Closer pr{pipefd[0]}, pw{pipefd[1]};

    ctlmsg out{};
    strcpy(out.name, "rtp");
    int fds[1] = {pipefd[1]};
    out.fds = fds;
    out.fd_count = 1;
    char payload[] = "hello";
    out.data = payload;
    out.data_length = 5;
    ASSERT_EQ(send_ctlmsg(sv[0], &out), 4 + 5);

    ctlmsg in{};
    int got[2] = {-1, -1};
    in.fds = got;
    in.fd_count = 2;
    char buf[3];
    in.data = buf;
    in.data_length = sizeof(buf);  // smaller than the payload: cut
    ASSERT_EQ(recv_ctlmsg(sv[1], &in), 9);
    EXPECT_STREQ(in.name, "rtp");
    EXPECT_EQ(in.data_length, 3u);
    EXPECT_EQ(memcmp(buf, "hel", 3), 0);
    ASSERT_EQ(in.fd_count, 1);
    ASSERT_GE(got[0], 0);
    Closer g{got[0]};
    // The passed descriptor is the pipe's write end.
    ASSERT_EQ(write(got[0], "x", 1), 1);
    char c;
    ASSERT_EQ(read(pipefd[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
}

TEST(ControlMessages, MalformedOrSurplusInputIsHandledSafely) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    Closer a{sv[0]}, b{sv[1]};
    // No terminator within the first 32 bytes.
    std::string junk(40, 'n');
    ASSERT_EQ(send(sv[0], junk.data(), junk.size(), 0), 40);
    ctlmsg in{};
    char buf[64];
    in.data = buf;
    in.data_length = sizeof(buf);
    EXPECT_EQ(recv_ctlmsg(sv[1], &in), -1);

    // Two descriptors sent, room for one: the second is not leaked.
    int p1[2], p2[2];
    ASSERT_EQ(pipe(p1), 0);
    ASSERT_EQ(pipe(p2), 0);
    ctlmsg out{};
    strcpy(out.name, "x");
    int fds[2] = {p1[1], p2[1]};
    out.fds = fds;
    out.fd_count = 2;
    ASSERT_GT(send_ctlmsg(sv[0], &out), 0);
    close(p1[1]);
    close(p2[1]);
    int got[1] = {-1};
    ctlmsg in2{};
    in2.fds = got;
    in2.fd_count = 1;
    in2.data = buf;
    in2.data_length = sizeof(buf);
    ASSERT_EQ(recv_ctlmsg(sv[1], &in2), 2);
    EXPECT_EQ(in2.data_length, 0u);
    if (got[0] >= 0) close(got[0]);
    // With every write end closed, both read ends see the end of the pipe.
    char c;
    EXPECT_EQ(read(p2[0], &c, 1), 0);
    EXPECT_EQ(read(p1[0], &c, 1), 0);
    close(p1[0]);
    close(p2[0]);
}

TEST(WaitSocket, ReadableAndTimeout) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    Closer a{sv[0]}, b{sv[1]};
    EXPECT_EQ(wait_socket(sv[1], POLLIN, 0), 0);
    ASSERT_EQ(send(sv[0], "x", 1, 0), 1);
    EXPECT_EQ(wait_socket(sv[1], POLLIN, 1000) & POLLIN, POLLIN);
}

TEST(RouteTable, PicksTheRouteAsTheTableSays) {
    const char* table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "wan0\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n"
        "broken line\n"
        "toolongnameofaninterfacethatdoesnotfitanywhere_at_"
        "all\t0000000B\t00000000\t1\t0\t0\t0\t000000FF\n";
    struct Case {
        const char* destination;
        const char* iface;  // null: no route
    } cases[] = {
        {"192.168.1.7", "eth0"},
        {"10.9.9.9", "wan0"},
        {"8.8.8.8", "eth0"},
        // A name longer than the buffer leaves the line unreadable (and the buffer intact).
        {"11.0.0.1", "eth0"},
    };
    for (const Case& c : cases) {
        in_addr d;
        inet_pton(AF_INET, c.destination, &d);
        char name[32] = {};
        ASSERT_TRUE(findsaddr_in(table, d, name)) << c.destination;
        EXPECT_STREQ(name, c.iface) << c.destination;
    }
    const char* no_default =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\n";
    in_addr far;
    inet_pton(AF_INET, "8.8.8.8", &far);
    char name[32];
    EXPECT_FALSE(findsaddr_in(no_default, far, name));
    EXPECT_FALSE(findsaddr_in("", far, name));
}

TEST(Interfaces, LoopbackOnlyOnRequest) {
    ifi_info* with = get_ifi_info(-1, IFI_LOOPBACK | IFI_NETMASK);
    bool lo = false;
    for (ifi_info* i = with; i; i = i->next) {
        if (!(i->flags & IFF_LOOPBACK)) continue;
        lo = true;
        ASSERT_TRUE(i->addr);
        EXPECT_EQ(ntohl(i->addr->sin_addr.s_addr) >> 24, 127u);
        ASSERT_TRUE(i->netmask);
        EXPECT_EQ(i->netmask->sin_addr.s_addr, htonl(0xff000000u));
    }
    free_ifi_info(with);
    if (!lo) GTEST_SKIP() << "loopback is down here";
    ifi_info* without = get_ifi_info(-1, 0);
    for (ifi_info* i = without; i; i = i->next) EXPECT_FALSE(i->flags & IFF_LOOPBACK) << i->name;
    free_ifi_info(without);
    // A socket bound to 127.0.0.1 only sees that interface, with its port.
    sockaddr_in a = ipv4("127.0.0.1", 0);
    int fd = udp_bind(-1, sa(&a), sizeof(a));
    ASSERT_GE(fd, 0);
    Closer c{fd};
    ifi_info* bound = get_ifi_info(fd, IFI_LOOPBACK);
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->addr->sin_port, a.sin_port);
    EXPECT_EQ(bound->next, nullptr);
    free_ifi_info(bound);
}

TEST(Interfaces, LanAddressesAndDestinationScores) {
    struct L {
        const char* address;
        bool lan;
    } lans[] = {{"127.0.0.1", true},    {"10.200.1.1", true},  {"192.168.0.9", true},
                {"192.169.0.9", false}, {"172.16.0.1", false}, {"8.8.8.8", false}};
    for (const L& l : lans) {
        in_addr a;
        inet_pton(AF_INET, l.address, &a);
        EXPECT_EQ(is_lan_addr(a.s_addr), l.lan) << l.address;
    }
    struct S {
        const char* iface;
        const char* mask;
        const char* destination;
        int score;
    } scores[] = {
        {"192.168.1.10", "255.255.255.0", "192.168.1.77", 5},
        {"192.168.1.10", "255.255.255.0", "192.168.2.77", 2},
        {"192.168.1.10", "255.255.255.0", "10.0.0.1", 0},
        {"80.1.2.3", "255.255.255.0", "80.1.9.9", 2 + 2},
        {"80.1.2.3", "255.255.255.0", "81.1.2.3", 0 + 2},
        {"80.1.2.3", "255.255.255.0", "10.1.2.3", 0},
        {"80.1.2.3", nullptr, "80.1.2.9", 3 + 2},
    };
    for (const S& s : scores) {
        ifi_info r;
        r.addr = std::make_unique<sockaddr_in>(ipv4(s.iface, 0));
        if (s.mask) r.netmask = std::make_unique<sockaddr_in>(ipv4(s.mask, 0));
        sockaddr_in d = ipv4(s.destination, 0);
        EXPECT_EQ(ifi_dest_match(&r, sa(&d)), s.score) << s.iface << " -> " << s.destination;
    }
    ifi_info r;
    r.addr = std::make_unique<sockaddr_in>(ipv4("10.0.0.1", 0));
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    EXPECT_EQ(ifi_dest_match(&r, reinterpret_cast<sockaddr*>(&u)), -1);

    sockaddr_in any = ipv4("0.0.0.0", 0), x = ipv4("10.0.0.1", 0), y = ipv4("10.0.0.2", 0);
    EXPECT_TRUE(ifaddr_match(sa(&any), sa(&x)));
    EXPECT_TRUE(ifaddr_match(sa(&x), sa(&x)));
    EXPECT_FALSE(ifaddr_match(sa(&x), sa(&y)));
}

TEST(HostHelpers, NameAndAddress) {
    const char* name = get_hostname();
    ASSERT_NE(name, nullptr);
    EXPECT_GT(strlen(name), 0u);
    sockaddr_in a = ipv4("0.0.0.0", 1234);
    ASSERT_EQ(gethostaddr("localhost", sa(&a)), 0);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr) >> 24, 127u);
    EXPECT_EQ(ntohs(a.sin_port), 1234);  // port unchanged
}

TEST(Interfaces, PrintedRecord) {
    ifi_info r;
    strcpy(r.name, "eth0");
    r.flags = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
    r.addr = std::make_unique<sockaddr_in>(ipv4("192.168.1.10", 0));
    r.brdaddr = std::make_unique<sockaddr_in>(ipv4("192.168.1.255", 0));
    r.netmask = std::make_unique<sockaddr_in>(ipv4("255.255.255.0", 0));
    testing::internal::CaptureStdout();
    print_ifi_info(&r);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "eth0: < UP BCAST MCAST >\n"
              "\tIP addr: 192.168.1.10\n"
              "\tBroadcast addr: 192.168.1.255\n"
              "\tSubnet mask: 255.255.255.0\n");
}
