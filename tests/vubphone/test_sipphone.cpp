// The running phone's receive path: OPTIONS answered through a server transaction onto the SIP
// socket's send queue, repeats absorbed by that transaction, and hostile datagrams dropped
// without a transaction or an answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/vubphone/sent_queue.h"
#include "vub/core/app.h"
#include "vub/core/ui.h"
#include "vub/phone/callobj.h"
#include "vub/phone/info.h"
#include "vub/phone/phonecall.h"
#include "vub/phone/sipphone.h"

namespace {

// A UDP socket bound to a free loopback port; its port in *port.
int loopback_udp_socket(int* port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

int free_udp_port() {
    int port = 0;
    close(loopback_udp_socket(&port));
    return port;
}

std::string options(const std::string& call_id, int via_port) {
    return "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(via_port) +
           ";branch=z9hG4bKopt1\r\n"
           "Max-Forwards: 70\r\nFrom: <sip:probe@example.org>;tag=p1\r\n"
           "To: <sip:1001@example.org>\r\nCall-ID: " +
           call_id + "\r\nCSeq: 7 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

// A bound unix socket of the given type at path (listening when it is a stream socket); -1 when
// it cannot be made.
int unix_socket_at(const std::string& path, int type) {
    int s = socket(AF_UNIX, type, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    unlink(path.c_str());
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(s, 4) != 0)) {
        close(s);
        return -1;
    }
    return s;
}

// A scratch folder with the sockets of lines 0..n-1 (qd%d listening, ui%d the UI peers) for the
// indexes in which.
struct LineSockets {
    explicit LineSockets(const std::vector<int>& which) {
        char tmpl[] = "/tmp/vubphone-lines-XXXXXX";
        dir = mkdtemp(tmpl);
        for (int k : which) {
            fds.push_back(unix_socket_at(dir + "/qd" + std::to_string(k), SOCK_STREAM));
            fds.push_back(unix_socket_at(dir + "/ui" + std::to_string(k), SOCK_DGRAM));
        }
    }
    ~LineSockets() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    std::vector<int> fds;
};

struct VubphoneSipPhone : ::testing::Test {
    void SetUp() override {
        ASSERT_EQ(ksock_list_init(&socks), 0);
        port = std::to_string(free_udp_port());
        cfg.server = "127.0.0.1:5999";
        cfg.domain = "example.org";
        cfg.lport = port.c_str();
        cfg.user[0] = "1001";
        for (int i = 0; i < 4; ++i) cfg.login[i] = cfg.passwd[i] = cfg.display[i] = "";
        qd_path = lines.dir + "/qd0";
        ui_path = lines.dir + "/ui0";
        cfg.qd = qd_path.c_str();
        cfg.ui = ui_path.c_str();
        ASSERT_EQ(phone.init(nullptr), 0);
        ASSERT_EQ(phone.set_config(cfg), 0);
        ASSERT_NE(phone.first_line(), nullptr);
        // The line's own UI socket goes into the scratch folder as well.
        phone.first_line()->ui_cli_path = lines.dir + "/cli0";
        ui_peer = lines.fds[1];
        if (ipv4_ui_peer) {
            int ui_port = 0;
            ui_peer = own_ui_peer = loopback_udp_socket(&ui_port);
            phone.first_line()->ui_path = "127.0.0.1:" + std::to_string(ui_port);
        }
        ASSERT_EQ(phone.set_addr(ast_app.res), 0);
        ASSERT_EQ(phone.create_socket(socks), 0);
    }
    void TearDown() override {
        phone.destroy();
        klist_destroy(&socks);
        if (own_ui_peer >= 0) close(own_ui_peer);
    }
    // Sends what the line's UI socket has queued and gives every datagram its UI peer got.
    std::vector<std::string> ui_words() {
        line* l = phone.first_line();
        if (ksock* e = ksock_find(&socks, l->ui_fd))
            for (int i = 0; i < 16 && e->send_queue.count > 0; ++i) ui_trans_send(e);
        std::vector<std::string> out;
        pollfd p{ui_peer, POLLIN, 0};
        char buf[2048];
        while (poll(&p, 1, 0) == 1) {
            const ssize_t n = recv(ui_peer, buf, sizeof buf, 0);
            if (n < 0) break;
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }
    void info_of_a_call_reaches_its_line_otherwise_481();
    void feed(const std::string& datagram) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(40000);
        inet_aton("127.0.0.1", &from.sin_addr);
        phone.receive(datagram.data(), datagram.size(), from);
        phone.transaction_loop();
    }
    // Takes every datagram off the SIP socket's send queue.
    std::vector<Sent> take_sent() { return take_sent_datagrams(&socks, phone.sip_fd()); }
    int transactions() const {
        osip_t* o = phone.stack();
        return osip_list_size(&o->ict_transactions) + osip_list_size(&o->ist_transactions) +
               osip_list_size(&o->nict_transactions) + osip_list_size(&o->nist_transactions);
    }

    LineSockets lines{{0}};
    std::string qd_path, ui_path;
    klist socks;
    cmd_cfg cfg;
    std::string port;
    SipPhone phone;
    bool ipv4_ui_peer = false;  // the line's UI peer at a loopback address instead of its path
    int ui_peer = -1;
    int own_ui_peer = -1;
};

struct VubphoneSipPhoneIpv4Ui : VubphoneSipPhone {
    VubphoneSipPhoneIpv4Ui() { ipv4_ui_peer = true; }
};

TEST_F(VubphoneSipPhone, OptionsIsAnsweredToItsViaAndItsRepeatByTheSameTransaction) {
    feed(options("opt-1@test", 41000));
    std::vector<Sent> sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 41000);
    const std::string t = sent[0].text;
    EXPECT_EQ(t.rfind("SIP/2.0 200 ", 0), 0u) << t;
    EXPECT_NE(t.find(std::string("Allow: ") + kAllowText + "\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Call-ID: opt-1@test\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("CSeq: 7 OPTIONS\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("<sip:1001@127.0.0.1:" + port + ">"), std::string::npos) << t;
    EXPECT_EQ(transactions(), 1);

    // The same request again: the answer is repeated, no new transaction is made.
    feed(options("opt-1@test", 41000));
    sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, t);
    EXPECT_EQ(transactions(), 1);
}

TEST_F(VubphoneSipPhone, HostileDatagramsAreDroppedWithoutTransactionOrAnswer) {
    const std::string ok = options("x@test", 41000);
    const std::vector<std::string> cases = {
        std::string("\0\xff\x01garbage", 10),
        "\r\n\r\n",
        "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\nVia:",
        ok.substr(0, ok.size() / 2),
        // A body shorter than Content-Length says.
        "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:41000;branch=z9hG4bKb\r\n"
        "From: <sip:p@e>;tag=1\r\nTo: <sip:1001@e>\r\nCall-ID: c1\r\nCSeq: 1 OPTIONS\r\n"
        "Content-Length: 99999\r\n\r\nabc",
        // No Via: there is nowhere to answer.
        "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\nFrom: <sip:p@e>;tag=1\r\nTo: <sip:1001@e>\r\n"
        "Call-ID: c2\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
        // A response to no transaction of ours.
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:" + port +
            ";branch=z9hG4bKnone\r\nFrom: <sip:1001@e>;tag=1\r\nTo: <sip:1001@e>;tag=2\r\n"
            "Call-ID: c3\r\nCSeq: 2 REGISTER\r\nContent-Length: 0\r\n\r\n",
        // An ACK makes no transaction.
        "ACK sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:41000;branch=z9hG4bKa\r\n"
        "From: <sip:p@e>;tag=1\r\nTo: <sip:1001@e>;tag=2\r\nCall-ID: c4\r\nCSeq: 1 ACK\r\n"
        "Content-Length: 0\r\n\r\n",
        // A STUN Binding Response header with an attribute length past the datagram.
        std::string("\x01\x01\x00\x40", 4) + std::string(16, 'i') +
            std::string("\x00\x01\x00\x08", 4),
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        feed(c);
        EXPECT_TRUE(take_sent().empty());
        EXPECT_EQ(transactions(), 0);
    }
    // The receive path still answers afterwards.
    feed(ok);
    EXPECT_EQ(take_sent().size(), 1u);
}

// An INFO finds its call through the call searches: in a dialog of the line's current call its
// body's word goes to the line's UI peer and it is answered 200; in no dialog 481.
void VubphoneSipPhone::info_of_a_call_reaches_its_line_otherwise_481() {
    const std::string head = "SIP/2.0/UDP 127.0.0.1:41000;branch=z9hG4bK";
    const std::string dialog = "From: <sip:p@e>;tag=peer1\r\nTo: <sip:1001@e>";
    osip_message_t* inv = nullptr;
    osip_message_t* ok = nullptr;
    osip_message_init(&inv);
    osip_message_init(&ok);
    const std::string inv_text = "INVITE sip:1001@127.0.0.1 SIP/2.0\r\nVia: " + head + "i9\r\n" +
                                 dialog + "\r\nCall-ID: call9\r\nCSeq: 1 INVITE\r\n" +
                                 "Contact: <sip:p@127.0.0.1:41000>\r\nContent-Length: 0\r\n\r\n";
    const std::string ok_text = "SIP/2.0 200 OK\r\nVia: " + head + "i9\r\n" + dialog +
                                ";tag=own1\r\nCall-ID: call9\r\nCSeq: 1 INVITE\r\n" +
                                "Contact: <sip:1001@127.0.0.1>\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(osip_message_parse(inv, inv_text.data(), inv_text.size()), 0);
    ASSERT_EQ(osip_message_parse(ok, ok_text.data(), ok_text.size()), 0);
    line* l = phone.first_line();
    PhoneCall call;
    call.owner = l;
    ASSERT_EQ(osip_dialog_init_as_uas(&call.dialog, inv, ok), 0);
    osip_message_free(inv);
    osip_message_free(ok);
    l->current_call = &call;
    // What the UI peer has got so far (the line's greeting) is left aside.
    ui_words();

    const auto info = [&](const std::string& tags, const std::string& branch) {
        return "INFO sip:1001@127.0.0.1 SIP/2.0\r\nVia: " + head + branch + "\r\n" + tags +
               "\r\nCall-ID: call9\r\nCSeq: 2 INFO\r\nContent-Type: application/dtmf-relay\r\n"
               "Content-Length: 24\r\n\r\nSignal=5\r\nDuration=160\r\n";
    };
    feed(info(dialog + ";tag=own1", "f1"));
    std::vector<Sent> sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << sent[0].text;
    const std::vector<std::string> words = ui_words();
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0], std::string("DTMF 5", 7));  // with its NUL

    feed(info("From: <sip:p@e>;tag=peer2\r\nTo: <sip:1001@e>;tag=own1", "f2"));
    sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text.rfind("SIP/2.0 481 Call/Transaction Does Not Exist\r\n", 0), 0u)
        << sent[0].text;
    EXPECT_TRUE(ui_words().empty());
    l->current_call = nullptr;
    osip_dialog_free(call.dialog);
}

TEST_F(VubphoneSipPhone, InfoOfACallReachesItsLineOtherwise481) {
    info_of_a_call_reaches_its_line_otherwise_481();
}

// The same for a line whose UI peer is an address and port: the word goes out on the line's
// connected UDP socket.
TEST_F(VubphoneSipPhoneIpv4Ui, InfoOfACallReachesItsLineOtherwise481) {
    info_of_a_call_reaches_its_line_otherwise_481();
}

// A BYE and a CANCEL of calls waiting on the line: each is answered 200 and its call leaves the
// line's list (and is freed); the same request for a dialog the phone no longer has gets 481.
TEST_F(VubphoneSipPhone, ByeAndCancelOfWaitingCallsEndThemOtherwise481) {
    const std::string head = "SIP/2.0/UDP 127.0.0.1:41000;branch=z9hG4bK";
    line* l = phone.first_line();
    ASSERT_NE(l, nullptr);
    const auto waiting_call = [&](const std::string& id) {
        const std::string dialog = "From: <sip:p@e>;tag=peer-" + id + "\r\nTo: <sip:1001@e>";
        const std::string inv_text = "INVITE sip:1001@127.0.0.1 SIP/2.0\r\nVia: " + head + id +
                                     "\r\n" + dialog + "\r\nCall-ID: " + id +
                                     "\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
        const std::string ok_text = "SIP/2.0 200 OK\r\nVia: " + head + id + "\r\n" + dialog +
                                    ";tag=own-" + id + "\r\nCall-ID: " + id +
                                    "\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
        osip_message_t* inv = nullptr;
        osip_message_t* ok = nullptr;
        osip_message_init(&inv);
        osip_message_init(&ok);
        EXPECT_EQ(osip_message_parse(inv, inv_text.data(), inv_text.size()), 0);
        EXPECT_EQ(osip_message_parse(ok, ok_text.data(), ok_text.size()), 0);
        PhoneCall* call = call_create(l);
        EXPECT_EQ(osip_dialog_init_as_uas(&call->dialog, inv, ok), 0);
        osip_message_free(inv);
        osip_message_free(ok);
        call->is_pending = 1;
        l->calls.push_back(call);
        return call;
    };
    const auto request = [&](const std::string& method, const std::string& id,
                             const std::string& branch) {
        return method + " sip:1001@127.0.0.1 SIP/2.0\r\nVia: " + head + branch +
               "\r\nFrom: <sip:p@e>;tag=peer-" + id + "\r\nTo: <sip:1001@e>" +
               (method == "BYE" ? ";tag=own-" + id : std::string()) + "\r\nCall-ID: " + id +
               "\r\nCSeq: 2 " + method + "\r\nContent-Length: 0\r\n\r\n";
    };
    l->current_call = nullptr;
    waiting_call("w1");
    waiting_call("w2");
    for (const auto& [method, id] :
         {std::pair<std::string, std::string>{"BYE", "w1"}, {"CANCEL", "w2"}}) {
        SCOPED_TRACE(method);
        const size_t before = l->calls.size();
        feed(request(method, id, method + "1"));
        std::vector<Sent> sent = take_sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << sent[0].text;
        EXPECT_EQ(l->calls.size(), before - 1);
        feed(request(method, id, method + "2"));
        sent = take_sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].text.rfind("SIP/2.0 481 Call/Transaction Does Not Exist\r\n", 0), 0u)
            << sent[0].text;
    }
    EXPECT_TRUE(l->calls.empty());
}

// One turn of the loop drains the client kinds before the server kinds: ICT, NICT, IST, NIST.
// The INVITE is taken in but not yet run, so its answer comes from the IST turn.
TEST_F(VubphoneSipPhone, QueuesAreDrainedClientKindsFirst) {
    const std::string invite =
        "INVITE sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:41000;branch=z9hG4bKi1\r\n"
        "From: <sip:p@e>;tag=1\r\nTo: <sip:1001@e>\r\nCall-ID: inv1\r\nCSeq: 1 INVITE\r\n"
        "Content-Length: 0\r\n\r\n";
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(40000);
    inet_aton("127.0.0.1", &from.sin_addr);
    phone.receive(invite.data(), invite.size(), from);
    take_sent();
    osip_t* o = phone.stack();
    ASSERT_EQ(osip_list_size(&o->ist_transactions), 1);
    // Then a request on a new client transaction.
    osip_message_t* probe = nullptr;
    osip_message_init(&probe);
    const std::string request = options("order@test", 41001);
    ASSERT_EQ(osip_message_parse(probe, request.data(), request.size()), 0);
    osip_transaction_t* nict = nullptr;
    ASSERT_EQ(osip_transaction_init(&nict, NICT, o, probe), 0);
    osip_transaction_set_your_instance(nict, &phone);
    osip_transaction_set_out_socket(nict, phone.sip_fd());
    osip_nict_set_destination(nict->nict_context, osip_strdup("127.0.0.1"), 41001);
    osip_transaction_add_event(nict, osip_new_outgoing_sipmessage(probe));
    phone.transaction_loop();
    std::vector<Sent> sent = take_sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].text.rfind("OPTIONS ", 0), 0u) << sent[0].text;
    EXPECT_EQ(sent[1].text.rfind("SIP/2.0 ", 0), 0u) << sent[1].text;
    EXPECT_NE(sent[1].text.find("CSeq: 1 INVITE"), std::string::npos) << sent[1].text;
}

}  // namespace

// A command line with one number and the qd and UI path patterns (which must outlive it).
cmd_cfg line_config(const std::string& qd, const std::string& ui) {
    cmd_cfg cfg;
    cfg.server = "127.0.0.1";
    cfg.user[0] = "1001";
    cfg.qd = qd.c_str();
    cfg.ui = ui.c_str();
    return cfg;
}

// Lines from the command line: one per qd and UI socket pair found from index 0 on, the later
// ones first; a path without "%d" gives one line; no line at all ends the program.
TEST(VubphoneSipPhoneLines, OnePerSocketPairUntilTheFirstGap) {
    struct Case {
        std::vector<int> sockets;
        std::string qd, ui;  // patterns below the scratch folder
        std::vector<int> numbers;
    };
    const std::vector<Case> cases = {
        {{0, 1, 3}, "qd%d", "ui%d", {2, 1}},
        {{0, 1}, "qd0", "ui%d", {1}},
        {{0, 1}, "qd%d", "ui0", {1}},
    };
    for (const Case& c : cases) {
        LineSockets sockets(c.sockets);
        const std::string qd = sockets.dir + "/" + c.qd, ui = sockets.dir + "/" + c.ui;
        const cmd_cfg cfg = line_config(qd, ui);
        SipPhone phone;
        ASSERT_EQ(phone.init(nullptr), 0);
        ASSERT_EQ(phone.set_config(cfg), 0);
        std::vector<int> numbers;
        for (const auto& l : phone.accounts().groups.at(0)->lines) {
            numbers.push_back(l->number);
            EXPECT_EQ(l->ui_cli_path, "/tmp/.vubui_cli" + std::to_string(l->number - 1));
        }
        EXPECT_EQ(numbers, c.numbers) << c.qd << " " << c.ui;
        phone.destroy();
    }
}

TEST(VubphoneSipPhoneLines, DoublePercentIsAPercentOfThePath) {
    LineSockets sockets({0});
    const int peer = unix_socket_at(sockets.dir + "/ui%0", SOCK_DGRAM);
    ASSERT_GE(peer, 0);
    const std::string qd = sockets.dir + "/qd%d", ui = sockets.dir + "/ui%%%d";
    const cmd_cfg cfg = line_config(qd, ui);
    SipPhone phone;
    ASSERT_EQ(phone.init(nullptr), 0);
    ASSERT_EQ(phone.set_config(cfg), 0);
    ASSERT_EQ(phone.accounts().groups.at(0)->lines.size(), 1u);
    EXPECT_EQ(phone.first_line()->ui_path, sockets.dir + "/ui%0");
    phone.destroy();
    close(peer);
}

TEST(VubphoneSipPhoneLinesDeathTest, NoLineOrAPatternWithOtherConversionsEndsTheProgram) {
    for (const char* pattern : {"qd%d", "qd%s%d", "qd%d%d"}) {
        LineSockets sockets(std::string(pattern) == "qd%d" ? std::vector<int>{}
                                                           : std::vector<int>{0});
        const std::string qd = sockets.dir + "/" + pattern, ui = sockets.dir + "/ui%d";
        const cmd_cfg cfg = line_config(qd, ui);
        EXPECT_EXIT(
            {
                SipPhone phone;
                phone.init(nullptr);
                phone.set_config(cfg);
            },
            ::testing::ExitedWithCode(255), "line create error, no line created!")
            << pattern;
    }
}
