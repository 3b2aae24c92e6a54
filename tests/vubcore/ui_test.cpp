#include "vub/core/ui.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vub/core/debug.h"
#include "vub/core/qdcli.h"
#include "vub/core/scratch.h"
#include "vub/core/settings.h"
#include "vub/core/state.h"

namespace {
std::vector<int> g_events;

// One handler per event number, so that the test sees which event was posted.
template <int E>
int record(void*) {
    g_events.push_back(E);
    return 0;
}
constexpr state_op kOps[] = {{0, record<0>, 2},   {1, record<1>, 2},   {2, record<2>, 2},
                             {3, record<3>, 2},   {4, record<4>, 2},   {6, record<6>, 2},
                             {7, record<7>, 2},   {8, record<8>, 2},   {10, record<10>, 2},
                             {11, record<11>, 2}, {12, record<12>, 2}, {13, record<13>, 2},
                             {14, record<14>, 2}, {15, record<15>, 2}, {16, record<16>, 2},
                             {17, record<17>, 2}, {18, record<18>, 2}, {19, record<19>, 2},
                             {20, record<20>, 2}, {21, record<21>, 2}, {0, nullptr, 0}};
constexpr state_entry kTable[] = {{2, kOps}, {0, nullptr}};
constexpr state_handle kHandle{kTable, nullptr};

struct fake_qd : qdcli {
    std::vector<std::string> attrs;
    int set_session_attr(int session, const char* name, const char* value) override {
        attrs.push_back(std::to_string(session) + ":" + name + "=" + value);
        return 0;
    }
};

std::vector<std::string> g_msgs;

class VubcoreUi : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_reset_defaults();
        line_state_handle = &kHandle;
        g_events.clear();
        g_msgs.clear();
        l.client = &qd;
        g_line_services = line_services{};
        g_line_services.alias_message = [](line*, const std::string& t) {
            g_msgs.push_back("MSG:" + t);
            return 0;
        };
        g_line_services.alias_notify = [](line*, const std::string& t) {
            g_msgs.push_back("NTF:" + t);
            return 0;
        };
        g_line_services.phonectl_with_info = [](line*, const std::string& t) {
            g_msgs.push_back("INFO:" + t);
            return 0;
        };
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);
        ksock_init(&entry, nullptr);
        entry.fd = sv[0];
        entry.arg = &l;
    }
    void TearDown() override {
        ksock_destroy(&entry);
        ::close(sv[0]);
        ::close(sv[1]);
        line_state_handle = nullptr;
        debug = 0;
    }
    // Sends a datagram as the UI peer and lets the line's receive callback take it.
    int deliver(const std::string& datagram) {
        EXPECT_EQ(::send(sv[1], datagram.data(), datagram.size(), 0),
                  static_cast<ssize_t>(datagram.size()));
        return ui_trans_recv(&entry);
    }
    int sv[2];
    ksock entry;
    line l;
    fake_qd qd;
};

TEST_F(VubcoreUi, WordsToEvents) {
    struct {
        const char* word;
        std::vector<int> events;
    } cases[] = {
        {"hd", {0}},       {"hd\n", {0}},    {"hdxyz", {0}},      {"hu", {1}},
        {"hf", {2}},       {":hold", {3}},   {":transfer", {4}},  {":conf", {8}},
        {":logout", {11}}, {":login", {10}}, {":btransfer", {6}}, {":retrieve", {18}},
        {"DND", {19}},     {"HWF", {20}},    {"HWS", {21}},       {"HWINDISABLE", {}},
        {"ssack", {}},     {"ced", {}},      {"DISPATCH 3", {}},  {"mdebug", {}},
        {"1234\n", {7}},   {"", {}},         {"PNUM", {}},
    };
    for (const auto& c : cases) {
        g_events.clear();
        EXPECT_EQ(deliver(c.word), 0) << c.word;
        EXPECT_EQ(g_events, c.events) << c.word;
    }
}

TEST_F(VubcoreUi, WordArgumentsAndLineFields) {
    deliver("hu 486");
    EXPECT_EQ(l.reject_code, 486);
    deliver("hu486");
    EXPECT_EQ(l.reject_code, 0);
    deliver("hf3");
    EXPECT_EQ(l.flash_index, 3);
    deliver("hf");
    EXPECT_EQ(l.flash_index, 0);
    deliver(":retrieve2");
    EXPECT_EQ(l.flash_index, 2);
    deliver("RPID 1001\n");
    EXPECT_EQ(l.rpid, "1001");
    deliver("PNUM 5551234\n");
    EXPECT_EQ(gs_dial_digits, "5551234");
    deliver("PNUM");
    EXPECT_EQ(gs_dial_digits, "");
    deliver("1234\n");
    EXPECT_EQ(l.input, "1234 ");
    deliver("HWINDISABLE");
    EXPECT_EQ(l.hw_disabled, 1);
    deliver("HWS");
    EXPECT_EQ(l.hw_disabled, 0);
    deliver("SIP_DEBUG 0");
    EXPECT_EQ(debug, 0);
    deliver("SIP_DEBUG 3");
    EXPECT_EQ(debug, 3);
    debug = 0;
}

TEST_F(VubcoreUi, ConsolePhoneKeepsLongNumbersOnly) {
    gi_cs_phone = 1;
    deliver("hd 12345");
    EXPECT_EQ(l.pending_dial, "12345");
    deliver("hd 123");
    EXPECT_EQ(l.pending_dial, "");
    deliver("hf2 98765");
    EXPECT_EQ(l.pending_dial, "98765");
    deliver(":retrieve1 4444");
    EXPECT_EQ(l.pending_dial, "4444");
    gi_cs_phone = 0;
    deliver("hd 12345");
    EXPECT_EQ(l.pending_dial, "4444");  // left alone without the console-phone option
}

TEST_F(VubcoreUi, OptionalWords) {
    l.t38 = 1;
    deliver("ced");
    EXPECT_EQ(g_events, (std::vector<int>{12}));
    g_events.clear();
    gi_dispatch = 1;
    deliver("DISPATCH 3");
    EXPECT_EQ(g_events, (std::vector<int>{15}));
    EXPECT_EQ(process_dispatch(&l, "9"), 9);
}

TEST_F(VubcoreUi, MessageWordsKeepNewlinesAndHandOverTheirText) {
    deliver("MSG 1002 hello\nworld");
    deliver("NTF 1002 x\ny");
    deliver("INFO signal=5");
    EXPECT_EQ(g_msgs,
              (std::vector<std::string>{"MSG:1002 hello\nworld", "NTF:1002 x y", "INFO:signal=5"}));
    g_msgs.clear();
    deliver("MSG");  // no text after the word: an empty text, no read past the end
    EXPECT_EQ(g_msgs, (std::vector<std::string>{"MSG:"}));
}

TEST_F(VubcoreUi, DtmfWordSetsSessionAttributeOnlyWithACall) {
    EXPECT_EQ(deliver("dtmfmute"), -1);
    EXPECT_TRUE(qd.attrs.empty());
    int call = 0;
    l.current_call = &call;
    EXPECT_EQ(deliver("dtmfmute"), 0);
    EXPECT_EQ(deliver("dtmf on"), 0);
    EXPECT_EQ(qd.attrs, (std::vector<std::string>{"0:dtmfstart=1", "0:dtmfstart=0"}));
    l.client = nullptr;
    EXPECT_EQ(qdcli_call_set_session_attr(nullptr, 0, "a", "b"), -1);
}

TEST_F(VubcoreUi, SenderTransmitsOneQueuedTextWithItsNul) {
    klist socks;
    ksock_list_init(&socks);
    ksock_register(&socks, sv[0], ui_trans_send, ui_trans_recv, ui_trans_error, &l);
    const char word[] = "RSIP";
    ASSERT_EQ(ksock_send(&socks, sv[0], word, sizeof word), 0);
    ksock_run(&socks, 0);
    char buf[16];
    EXPECT_EQ(::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT), 5);
    EXPECT_EQ(std::string(buf, 5), std::string("RSIP\0", 5));
    EXPECT_EQ(ui_trans_send(ksock_find(&socks, sv[0])), 0);  // nothing queued
    // A send that fails drops the datagram.
    ::close(sv[1]);
    sv[1] = ::dup(sv[0]);
    ksock_send(&socks, sv[0], word, sizeof word);
    ::shutdown(sv[0], SHUT_WR);
    EXPECT_EQ(ui_trans_send(ksock_find(&socks, sv[0])), -1);
    EXPECT_EQ(ksock_find(&socks, sv[0])->send_queue.count, 0);
    ksock* e = ksock_find(&socks, sv[0]);
    klist_remove_get(&socks, e, [](void* d, const void* k, klist_item*) { return d == k ? 0 : 1; });
    ksock_destroy(e);
    klist_destroy(&socks);
}

TEST_F(VubcoreUi, OverlongDatagramIsCut) {
    std::string big(70000, 'a');
    int size = 200000;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::send(sv[1], big.data(), big.size(), 0) < 0) GTEST_SKIP() << "datagram too large here";
    EXPECT_EQ(ui_trans_recv(&entry), 0);
    EXPECT_EQ(l.input.size(), 65534u);
}
}  // namespace

namespace {
class VubcoreUiChannel : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_reset_defaults();
        dir = "/tmp/vubcore-ui-" + std::to_string(::getpid());
        ::mkdir(dir.c_str(), 0700);
        peer_path = dir + "/peer";
        peer = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, peer_path.c_str());
        ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ksock_list_init(&socks);
        l.ui_path = peer_path;
        l.ui_cli_path = dir + "/cli";
    }
    void TearDown() override {
        if (l.ui_fd > 2) ::close(l.ui_fd);
        klist_destroy(&socks);
        ::close(peer);
        std::system(("rm -rf " + dir).c_str());
    }
    std::string next() {
        char buf[256];
        for (int i = 0; i < 100; ++i) {
            ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n >= 0) return std::string(buf, static_cast<size_t>(n));
            ksock_run(&socks, 10);
        }
        return "(none)";
    }
    std::string dir, peer_path;
    int peer = -1;
    klist socks;
    line l;
};

TEST_F(VubcoreUiChannel, GreetingHasNoNulLaterTextsHaveIt) {
    struct {
        int old_ui;
        std::string greeting;
    } cases[] = {
        {0, "RSIP"},
        {2, "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n"},
        {1, ""},
    };
    for (const auto& c : cases) {
        gi_old_ui = c.old_ui;
        ASSERT_EQ(ui_open(&l, &socks), 0);
        if (!c.greeting.empty()) {
            EXPECT_EQ(next(), c.greeting) << c.old_ui;
        }
        ASSERT_EQ(ui_queue_text(&l, &socks, "SVRD1"), 0);
        EXPECT_EQ(next(), std::string("SVRD1\0", 6)) << c.old_ui;
        ksock_find(&socks, l.ui_fd)->fd = -1;
        ksock_run(&socks, 0);
        ::close(l.ui_fd);
        l.ui_fd = -1;
    }
}

TEST_F(VubcoreUiChannel, TooLongPathIsRefused) {
    l.ui_cli_path = "/tmp/" + std::string(200, 'x');
    EXPECT_EQ(ui_open(&l, &socks), -1);
    EXPECT_EQ(socks.count, 0);
}
}  // namespace

namespace {
TEST(VubcoreUiConsole, QueuedTextShowsInCyanWithNewline) {
    ksock e;
    ksock_init(&e, nullptr);
    e.fd = STDIN_FILENO;
    send_buf* b = send_buf_create(&e);
    static constexpr std::string_view word{"RSIP", sizeof "RSIP"};
    b->data.assign(word.begin(), word.end());
    klist_push_back(&e.send_queue, b);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ui_trans_send(&e), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\033[1;36mRSIP\n\033[m");
    EXPECT_EQ(e.send_queue.count, 0);
    ksock_destroy(&e);
}

// Standard input replaced by a pipe for the console tests (and put back afterwards).
class VubcoreUiConsoleInput : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_reset_defaults();
        line_state_handle = &kHandle;
        g_events.clear();
        ASSERT_EQ(::pipe(p), 0);
        saved = ::dup(STDIN_FILENO);
        ASSERT_EQ(::dup2(p[0], STDIN_FILENO), STDIN_FILENO);
        ::close(p[0]);
        ksock_list_init(&socks);
        l.ui_fd = STDIN_FILENO;
        ksock_register(&socks, STDIN_FILENO, ui_trans_send, ui_trans_recv, ui_trans_error, &l);
    }
    void TearDown() override {
        if (p[1] >= 0) ::close(p[1]);
        ::dup2(saved, STDIN_FILENO);
        ::close(saved);
        klist_destroy(&socks);
    }
    void write_in(const std::string& text) {
        ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    int p[2] = {-1, -1};
    int saved = -1;
    klist socks;
    line l;
};

TEST_F(VubcoreUiConsoleInput, EveryLineOfOneWriteAtOnceAndTheRestAtTheEnd) {
    write_in("hd\n1234\nhu 486\nDN");
    ksock_run(&socks, 100);  // one pass handles all three complete lines
    EXPECT_EQ(g_events, (std::vector<int>{LUE_HOOK_ON, LUE_INPUT, LUE_HOOK_OFF}));
    EXPECT_EQ(l.input, "1234 ");
    EXPECT_EQ(l.reject_code, 486);
    write_in("D");
    ksock_run(&socks, 100);
    EXPECT_EQ(g_events.size(), 3u);  // "DND" has no newline yet
    ::close(p[1]);
    p[1] = -1;
    ksock_run(&socks, 100);  // the end of input: the rest is a line, stdin leaves the poll set
    EXPECT_EQ(g_events.back(), LUE_DND);
    EXPECT_EQ(socks.count, 0);
    // Texts for the peer still show, written at once.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ui_queue_text(&l, &socks, "RSIP"), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\033[1;36mRSIP\n\033[m");
}

TEST_F(VubcoreUiConsoleInput, OverlongLineIsCutAtTheDatagramSize) {
    const std::string word(GS_BUFFER_SIZE + 10, 'x');
    std::thread writer([&] { write_in(word + "\n"); });
    for (int i = 0; i < 200 && g_events.size() < 2; ++i) ksock_run(&socks, 50);
    writer.join();
    ksock_run(&socks, 0);
    ASSERT_EQ(g_events, (std::vector<int>{LUE_INPUT, LUE_INPUT}));
    EXPECT_EQ(l.input, std::string(11, 'x') + " ");  // what followed the cut, with its newline
}
}  // namespace
