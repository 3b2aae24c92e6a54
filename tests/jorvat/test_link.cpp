#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "clock.h"
#include "framework/sockreg.h"
#include "jorvat/socklink.h"

namespace {

std::vector<std::string> g_lines;
void collect(void*, std::string_view text) {
    g_lines.emplace_back(text);
}

TEST(Link, LinesAreSplitAtNewlinesAndOverlongOnesDropped) {
    struct row {
        std::string in;
        std::vector<std::string> out;
    };
    const std::vector<row> rows = {
        {"hu\nbz\n", {"hu", "bz"}},
        {"hu\nbz", {"hu", "bz"}},
        {"\n\nx", {"", "", "x"}},
        {std::string(300, 'a'), {std::string(45, 'a')}},
        {std::string(255, 'a'), {}},
        {std::string(254, 'a') + "\nok", {std::string(254, 'a'), "ok"}},
        {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
    };
    for (const auto& r : rows) {
        std::vector<std::string> got;
        split_lines(r.in, [&](std::string_view l) { got.emplace_back(l); });
        EXPECT_EQ(got, r.out) << r.in.size();
    }
}

TEST(Link, ChopTrimsBothEnds) {
    EXPECT_EQ(chop("  hd \r\n"), "hd");
    EXPECT_EQ(chop(" \t\n"), "");
    EXPECT_EQ(chop(""), "");
    EXPECT_EQ(chop("a b"), "a b");
}

struct DatagramLink : ::testing::Test {
    jt::scratch s;
    callback* link = nullptr;
    int peer = -1;
    void SetUp() override {
        g_lines.clear();
        link = callback_create(nullptr, (s.dir + "/ui").c_str(), 1);
        ASSERT_NE(link, nullptr);
        link->handler = collect;
        peer = unix_datagram_sock_create(-1, (s.dir + "/cli").c_str());
        ASSERT_GE(peer, 0);
        set_default_path(link, (s.dir + "/cli").c_str());
    }
    void TearDown() override {
        callback_close(link);
        delete link;
        close(peer);
    }
    void deliver(const std::string& bytes) {
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        snprintf(to.sun_path, sizeof(to.sun_path), "%s/ui", s.dir.c_str());
        ASSERT_EQ(sendto(peer, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof(to)),
                  static_cast<ssize_t>(bytes.size()));
        info_callback(link, SOCK_EV_READ, link->descriptor);
    }
    std::string take() {
        char buf[4096];
        ssize_t n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
        return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
    }
};

TEST_F(DatagramLink, EachDatagramIsSplitExceptMsgTexts) {
    deliver("hu\nbz\n");
    deliver("MSG a\nb\n");
    deliver("");  // an empty datagram hands nothing over and keeps the link
    EXPECT_EQ(g_lines, (std::vector<std::string>{"hu", "bz", "MSG a\nb\n"}));
    EXPECT_GE(link->descriptor, 0);
}

TEST_F(DatagramLink, WritesCarryANewlineOrNulAndAreBoundedByTheBuffer) {
    EXPECT_EQ(unix_write(link, "hd"), 3);
    EXPECT_EQ(take(), "hd\n");
    EXPECT_EQ(_unix_write(link, "hu", 0), 3);
    EXPECT_EQ(take(), std::string("hu\0", 3));
    // A text longer than the buffer is cut to 1022 bytes; nothing past it goes out.
    const std::string big(5000, 'x');
    EXPECT_EQ(unix_write(link, big), 1023);
    EXPECT_EQ(take(), std::string(1022, 'x') + "\n");
    // No peer bound: the send fails and is reported, nothing is retried later.
    close(peer);
    unlink((s.dir + "/cli").c_str());
    peer = -1;
    EXPECT_EQ(unix_write(link, "hd"), -1);
    EXPECT_EQ(unix_write(nullptr, "hd"), -1);
}

TEST(StreamLink, APeerThatClosesIsUnregisteredAndLaterWritesAreDropped) {
    jt::scratch s;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    callback link;
    link.descriptor = sv[0];
    link.handler = collect;
    ASSERT_GE(register_sock(sv[0], SOCK_EV_READ, &link, info_callback), 0);
    g_lines.clear();
    ASSERT_EQ(write(sv[1], "VAD=1", 5), 5);
    info_callback(&link, SOCK_EV_READ, sv[0]);
    EXPECT_EQ(g_lines, std::vector<std::string>{"VAD=1"});
    close(sv[1]);
    info_callback(&link, SOCK_EV_READ, sv[0]);
    EXPECT_EQ(link.descriptor, -1);
    EXPECT_FALSE(sock_is_registered(sv[0], &link, info_callback));
    EXPECT_EQ(_unix_write(&link, "x", 1), -1);
    pfd_defragment();
}

TEST(Store, NumberedKeysAndNumberNotations) {
    jt::scratch s;
    ASSERT_EQ(set_syscfg("2", "PTT%d_GROUP", 3), 0);
    EXPECT_EQ(get_syscfg("PTT%d_GROUP", 3), std::optional<std::string>("2"));
    EXPECT_EQ(get_syscfg("PTT%d_GROUP", 4), std::nullopt);
    EXPECT_EQ(store_number(std::string("0x10"), 3), 16);
    EXPECT_EQ(store_number(std::string("010"), 3), 8);
    EXPECT_EQ(store_number(std::string(""), 3), 0);
    EXPECT_EQ(store_number(std::nullopt, 3), 3);
}

}  // namespace
