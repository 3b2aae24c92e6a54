// Server texts, the local address towards a server, and the keepalive silence clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "vub/phone/keepalive.h"

namespace {

TEST(VubphoneKeepalive, HostAndPortTexts) {
    const struct {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"10.2.2.2:5070", true, "10.2.2.2", 5070},
        {"sip.example.org", true, "sip.example.org", 5060},
        {"h:0", false, "", 0},
        {"h:65536", false, "", 0},
        {"h:", false, "", 0},
        {":5060", false, "", 0},
        {"h:50x", false, "", 0},
        {"h:99999999999", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string host;
        int port = 0;
        EXPECT_EQ(split_host_port(c.text, 5060, &host, &port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
    EXPECT_EQ(phone_server_text("10.1.1.1", "10.2.2.2:5070", {}), "10.1.1.1");
    EXPECT_EQ(phone_server_text("", "", {"", "10.3.3.3"}), "10.3.3.3");
    EXPECT_EQ(phone_server_text("", "", {"", ""}), "");
}

TEST(VubphoneKeepalive, LocalAddressTowardsServer) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(5060);
    inet_aton("127.0.0.1", &server.sin_addr);
    in_addr local{};
    std::string error;
    ASSERT_EQ(find_local_address(server, &local, &error), 0) << error;
    EXPECT_STREQ(inet_ntoa(local), "127.0.0.1");
}

TEST(VubphoneKeepalive, BurstOnlyAfterSilence) {
    EXPECT_EQ(std::string(kKeepaliveDatagram, kKeepaliveLength), std::string("\r\n\0", 3));
    KeepaliveClock clock(10);
    clock.traffic(0);
    // Traffic every 5 s: the check every 10 s never finds 10 s of silence.
    int bursts = 0;
    for (long t = 1; t <= 100; t++) {
        if (t % 5 == 0) clock.traffic(t);
        if (t % 10 == 0 && clock.check(t, false)) bursts++;
    }
    EXPECT_EQ(bursts, 0);
    // Silence: a burst at every check from 10 s after the last traffic on.
    std::string at;
    for (long t = 101; t <= 140; t++)
        if (t % 10 == 5 && clock.check(t, false)) at += std::to_string(t) + " ";
    EXPECT_EQ(at, "115 125 135 ");
    EXPECT_FALSE(clock.check(1000, true));
}

}  // namespace
