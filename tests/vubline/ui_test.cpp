// The line's end of its UI link: the greeting and the words each UI style receives, over real
// datagram sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_fixture.h"
#include "vub/line/line_events.h"
#include "vub/line/line_state_report.h"
#include "vub/line/line_words.h"
#include "vub/phone/phonecall.h"

using namespace std::string_literals;

TEST_F(LineFixture, GreetingAndFirstReportPerUiStyle) {
    // The refresh of an idle line shows its (no) waiting calls in the line's style.
    const struct {
        int ui;
        std::string greeting;  // empty: none
        std::vector<std::string> after_refresh;
    } cases[] = {
        {0, "RSIP", {"SCRI"s + '\0', "LED:OFF"s + '\0'}},
        {1, "", {}},
        {2, "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n",
         {"STATE CCP/1.0\nphone-state: IDLE\npending: \n\n\n"s + '\0'}},
    };
    for (const auto& c : cases) {
        line* l = make_line(c.ui);
        if (!c.greeting.empty()) {
            EXPECT_EQ(next(), c.greeting) << "ui " << c.ui;
        }
        l->state = LS_IDLE;
        EXPECT_EQ(line_post(l, LNE_REFRESH), 0);
        line_ui_cmd(l, "ss");
        flush();
        std::string got;
        for (const std::string& word : c.after_refresh) {
            ASSERT_TRUE(peer.recv(&got));
            EXPECT_EQ(got, word) << "ui " << c.ui;
        }
        // Every later word arrives with its NUL; nothing else came before it.
        ASSERT_TRUE(peer.recv(&got));
        EXPECT_EQ(got, "ss"s + '\0') << "ui " << c.ui;
        drop_line();
    }
}

TEST_F(LineFixture, StateTextIsCutToFitTheReport) {
    line* l = make_line(2);
    (void)next();
    const std::string big(600, 'x');
    line_state_text_append(l, big.c_str());
    line_state_text_append(l, "more");
    EXPECT_EQ(std::string(l->state_text), big.substr(0, 511));
    l->state = LS_IDLE;
    line_post(l, LNE_REFRESH);
    const std::string got = next();
    ASSERT_EQ(got.size(), 512u);  // 511 characters and the NUL
    EXPECT_EQ(got.substr(0, 32), "STATE CCP/1.0\nphone-state: IDLE\n");
    EXPECT_EQ(got.back(), '\0');
    EXPECT_EQ(l->state_text[0], '\0');
}

TEST_F(LineFixture, Ipv4PeerGetsEveryDatagramOnTheConnectedSocket) {
    gi_old_ui = 0;
    line_tables_install();
    const int peer_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(peer_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t alen = sizeof a;
    ::getsockname(peer_fd, reinterpret_cast<sockaddr*>(&a), &alen);
    l_ = line_create(&the_app);
    l_->ui_path = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    l_->ui_cli_path = dir_ + "/unused";
    ASSERT_EQ(line_connect_ui(l_, &the_app.socks), 0);
    peer.fd = peer_fd;
    EXPECT_EQ(next(), "RSIP");
    line_ui_cmd(l_, "idle");
    EXPECT_EQ(next(), "idle"s + '\0');
}

TEST_F(LineFixture, UnusableUiPathLeavesTheLineWithoutLink) {
    gi_old_ui = 0;
    l_ = line_create(&the_app);
    l_->ui_path = dir_ + "/peer";
    l_->ui_cli_path = dir_ + "/" + std::string(200, 'p');  // longer than an AF_UNIX address
    EXPECT_EQ(line_connect_ui(l_, &the_app.socks), -1);
    EXPECT_EQ(l_->ui_fd, -1);
    EXPECT_EQ(line_ui_cmd(l_, "idle"), 0);  // dropped, nothing breaks
}

TEST_F(LineFixture, PendingCallWords) {
    line* l = make_line(0);
    (void)next();
    std::vector<line_pending_call> calls;
    line_show_pending_call(l, calls);
    EXPECT_EQ(next(), "SCRI"s + '\0');
    EXPECT_EQ(next(), "LED:OFF"s + '\0');
    EXPECT_EQ(queued(), 0u);  // no "LINEX NOPEND" without multi-account modes

    calls.push_back({1, 2, -1, "alice", "id1"});
    calls.push_back({2, 1, -1, "bob", "id2"});
    line_show_pending_call(l, calls);
    EXPECT_EQ(next(), "SCRI alice pending"s + '\0');
    EXPECT_EQ(next(), "LED:ON"s + '\0');

    gi_pending_lbc = 1;
    gi_mul_svr = 1;
    line_show_pending_call(l, calls);
    EXPECT_EQ(next(), "LINEX NOPEND"s + '\0');
    EXPECT_EQ(next(), "LINE1 INCOMING alice"s + '\0');
    EXPECT_EQ(next(), "LINE0 PENDING bob"s + '\0');
    gi_cs_phone = 1;
    show_pending_call(calls[0], l);
    EXPECT_EQ(next(), "LINE1 INCOMING alice,id1"s + '\0');
    gi_mul_svr = 0;
    gi_p2p = 1;
    show_pending_call({1, 0, -1, "carol", "id3"}, l);
    EXPECT_EQ(next(), "LINE1 INCOMING P2P"s + '\0');
}

TEST_F(LineFixture, PendingCallLineOfTheNewUi) {
    line* l = make_line(2);
    (void)next();
    line_show_pending_call(l, {});
    EXPECT_STREQ(l->state_text, "pending: \n");
    std::memset(l->state_text, 0, sizeof l->state_text);
    line_show_pending_call(l, {{1, 0, -1, "alice", "x"}});
    EXPECT_STREQ(l->state_text, "pending: alice\n");
    EXPECT_EQ(queued(), 0u);
}

TEST_F(LineFixture, CallDetailRecordPerUiStyle) {
    const struct {
        int ui;
        bool incoming;
        int account;
        std::string want;  // empty: nothing sent
    } cases[] = {
        {0, true, 0, "CDR I 1001 \"Alice\" 1700000000 42"s + '\0'},
        {0, false, 2, "CDR O #21001 \"Alice\" 1700000000 42"s + '\0'},
        {2, true, 0,
         "INFO CCP/1.0\ninfo-type: CDR\ndirection: IN\nnumber: 1001\nname: Alice\n"
         "start: 1700000000\nduration: 42\n\n"s +
             '\0'},
        {2, false, 0,
         "INFO CCP/1.0\ninfo-type: CDR\ndirection: OUT\nnumber: 1001\nname: Alice\n"
         "start: 1700000000\nduration: 42\n\n"s +
             '\0'},
        {1, true, 0, ""},
    };
    for (const auto& c : cases) {
        line* l = make_line(c.ui);
        if (c.ui != 1) (void)next();  // the greeting
        line_send_cdr(l, c.incoming, c.account, "1001", "Alice", 1700000000, 42);
        if (c.want.empty()) {
            EXPECT_EQ(queued(), 0u);
        } else {
            EXPECT_EQ(next(), c.want) << "ui " << c.ui;
        }
        drop_line();
    }
}

TEST_F(LineFixture, PendingCallWordsFromTheLinesOwnCalls) {
    line* l = make_line(0);
    (void)next();
    osip_dialog_t dialog;
    char call_id[] = "abc@host";
    dialog.call_id = call_id;
    osip_to_init(&dialog.remote_uri);
    ASSERT_EQ(osip_to_parse(dialog.remote_uri, "\"Bob\" <sip:bob@example.org>;tag=1"), 0);
    PhoneCall waiting;
    waiting.dialog = &dialog;
    waiting.is_pending = 1;
    l->calls.push_back(&waiting);
    const std::vector<line_pending_call> views = line_pending_calls(l);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].user, "bob");
    EXPECT_EQ(views[0].call_id, "abc@host");
    EXPECT_EQ(views[0].list_role, 1);
    line_show_pending_call(l);
    EXPECT_EQ(next(), "SCRI bob pending"s + '\0');
    EXPECT_EQ(next(), "LED:ON"s + '\0');
    l->calls.clear();
    waiting.dialog = nullptr;
    osip_to_free(dialog.remote_uri);
    dialog.remote_uri = nullptr;
    dialog.call_id = nullptr;
}
