// Control addresses of the media gateways.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "qd/gw/gw.h"
#include "tests/qdgw/helpers.h"

namespace {

uint16_t free_tcp_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = qdproto::make_sin(INADDR_LOOPBACK, 0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    close(fd);
    return ntohs(a.sin_port);
}

TEST(QdgwListen, AddressForms) {
    qdgw_test::scratch_dir();
    uint16_t port = free_tcp_port();
    std::string p = std::to_string(port);
    struct {
        std::string address;
        bool ok;
        int tcp_port;  // expected TCP port, 0 for a local socket
    } cases[] = {
        {"tcp:127.0.0.1:" + p, true, port},
        {"127.0.0.1:" + p, true, port},
        {"unix:" + qdgw_test::scratch_dir() + "/u1", true, 0},
        {qdgw_test::scratch_dir() + "/u2", true, 0},
        {"tcp:127.0.0", false, 0},
        {"tcp:127.0.0.256", false, 0},
        {"tcp:127.0.0.1x", false, 0},
        {"tcp:127..0.1", false, 0},
        {"tcp:127.0.0.1:", false, 0},
        {"tcp:-1.0.0.1", false, 0},
        {"tcp:", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        int fd = qd_listen(c.address.c_str());
        EXPECT_EQ(fd >= 0, c.ok) << c.address;
        if (fd < 0) continue;
        sockaddr_storage ss{};
        socklen_t l = sizeof(ss);
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l);
        if (c.tcp_port) {
            ASSERT_EQ(ss.ss_family, AF_INET) << c.address;
            EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port), c.tcp_port)
                << c.address;
        } else {
            EXPECT_EQ(ss.ss_family, AF_UNIX) << c.address;
        }
        close(fd);
    }
}

TEST(QdgwListen, TransportWords) {
    struct {
        const char* word;
        int type;
        bool message;
    } cases[] = {
        {nullptr, 0, false}, {"NORMAL", 0, false}, {"portfwd", 1, false}, {"Stun", 3, false},
        {"0x3", 3, false},   {"2", 2, false},      {"010", 8, false},     {"udp", 0, true},
        {"3x", 0, true},     {"", 0, true},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        int t = qd_transport_type(c.word);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(t, c.type) << (c.word ? c.word : "(none)");
        EXPECT_EQ(err.find("invalid transport type") != std::string::npos, c.message)
            << (c.word ? c.word : "(none)") << ": " << err;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(qd_transport_type("relay"), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot initialize relay sockets!\n"),
              std::string::npos);
}

}  // namespace
