// A line under test: its own application object (socket and timer lists), the tables installed,
// and a UI peer on a datagram socket of its own in a private folder.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vub/core/app.h"
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_tables.h"
#include "vub/line/line_ui.h"

struct ui_peer {
    int fd = -1;
    std::string path;
    ~ui_peer() {
        if (fd >= 0) ::close(fd);
    }
    // Binds a datagram socket at path; false on failure.
    bool bind_unix(const std::string& p) {
        path = p;
        fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
        ::unlink(p.c_str());
        return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // One datagram, waiting at most 2 s; nullopt-like empty flag on time-out.
    bool recv(std::string* out, int ms = 2000) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return false;
        char buf[70000];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) return false;
        out->assign(buf, static_cast<size_t>(n));
        return true;
    }
};

class LineFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_reset_defaults();
        char tmpl[] = "/tmp/vubline-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        the_app.type_name = "app";
        ksock_list_init(&the_app.socks);
        ktimer_init(&the_app.timers, &the_app);
    }
    void TearDown() override {
        if (l_ != nullptr) {
            if (l_->ui_fd > 2) ::close(l_->ui_fd);
            line_destroy(l_);
        }
        klist_destroy(&the_app.socks);
        ktimer_destroy(&the_app.timers);
        std::string cmd = "rm -rf " + dir_;
        (void)std::system(cmd.c_str());
        settings_reset_defaults();
    }
    // A line in the given UI style and mode, connected to a peer in the private folder.
    line* make_line(int ui, int mode = 0) {
        gi_old_ui = ui;
        gi_omode = mode;
        line_tables_install();
        l_ = line_create(&the_app);
        l_->number = 1;
        l_->ui_path = dir_ + "/ui";
        l_->ui_cli_path = dir_ + "/ui_cli";
        EXPECT_TRUE(peer.bind_unix(l_->ui_path));
        EXPECT_EQ(line_connect_ui(l_, &the_app.socks), 0);
        return l_;
    }
    // Ends the line of make_line and its UI peer, so that the next make_line starts afresh.
    void drop_line() {
        ksock_unregister(&the_app.socks, l_->ui_fd);
        ::close(l_->ui_fd);
        l_->ui_fd = -1;
        line_destroy(l_);
        l_ = nullptr;
        ::close(peer.fd);
        peer.fd = -1;
    }
    // Sends what the line queued (one pass of the socket registry).
    void flush() {
        for (int i = 0; i < 4; ++i) ksock_run(&the_app.socks, 0);
    }
    size_t queued() {
        ksock* e = ksock_find(&the_app.socks, l_->ui_fd);
        return e != nullptr ? static_cast<size_t>(e->send_queue.count) : 0;
    }
    std::string next() {
        flush();
        std::string s;
        EXPECT_TRUE(peer.recv(&s));
        return s;
    }

    app the_app;
    line* l_ = nullptr;
    ui_peer peer;
    std::string dir_;
};
