// Calls placed by a line through the running phone: the INVITE on the SIP socket, the answers
// fed back through the receive path into its INVITE client transaction, and what the line is
// told; ACK, BYE and CANCEL as they leave the socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/vubphone/sent_queue.h"
#include "vub/core/app.h"
#include "vub/core/settings.h"
#include "vub/line/line_handlers.h"
#include "vub/phone/callout.h"
#include "vub/phone/sipphone.h"

namespace {

// Line events (numbers of the line state machine).
enum {
    LNE_TIMEOUT = 22,
    LNE_REMOTE_BUSY = 28,
    LNE_REMOTE_RINGING = 31,
    LNE_REMOTE_IN_PROG = 32,
    LNE_REMOTE_ANSWER = 33,
    LNE_HELD = 36,
};

int free_udp_port() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// A bound unix socket at path (listening for a stream socket); -1 when it cannot be made.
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

const char* const kOffer =
    "v=0\r\no=vub 1 1 IN IP4 127.0.0.1\r\ns=vub\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 10000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

std::string answer_sdp(const char* addr) {
    return std::string("v=0\r\no=peer 2 2 IN IP4 127.0.0.1\r\ns=peer\r\nc=IN IP4 ") + addr +
           "\r\nt=0 0\r\nm=audio 20000 RTP/AVP 0\r\n";
}

// The value of the first header line of that name ("" when none).
std::string header_of(const std::string& msg, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    size_t at = msg.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return msg.substr(at, msg.find("\r\n", at) - at);
}

std::string start_line(const std::string& msg) {
    return msg.substr(0, msg.find("\r\n"));
}

// The peer's answer to a request: its Via, From, Call-ID and CSeq, the To with a tag.
std::string respond(const std::string& req, int status, const std::string& extra = "",
                    const std::string& body = "") {
    std::string r = "SIP/2.0 " + std::to_string(status) + " X\r\n";
    r += "Via: " + header_of(req, "Via") + "\r\n";
    r += "From: " + header_of(req, "From") + "\r\n";
    std::string to = header_of(req, "To");
    if (status != 100 && to.find("tag=") == std::string::npos) to += ";tag=peer1";
    r += "To: " + to + "\r\n";
    r += "Call-ID: " + header_of(req, "Call-ID") + "\r\n";
    r += "CSeq: " + header_of(req, "CSeq") + "\r\n";
    if (status >= 200 && status < 300) r += "Contact: <sip:2002@127.0.0.1:5062>\r\n";
    r += extra;
    if (!body.empty()) r += "Content-Type: application/sdp\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return r;
}

struct VubphoneCallOut : ::testing::Test {
    void SetUp() override {
        settings_reset_defaults();
        char tmpl[] = "/tmp/vubphone-callout-XXXXXX";
        dir = mkdtemp(tmpl);
        ASSERT_EQ(ksock_list_init(&socks), 0);
        port = std::to_string(free_udp_port());
        cfg.server = "127.0.0.1:5999";
        cfg.domain = "example.org";
        cfg.lport = port.c_str();
        cfg.user[0] = "1001";
        for (int i = 0; i < 4; ++i) cfg.login[i] = cfg.passwd[i] = cfg.display[i] = "";
        cfg.login[0] = "1001";
        cfg.passwd[0] = "secret";
        qd_path = dir + "/qd0";
        ui_path = dir + "/ui0";
        cfg.qd = qd_path.c_str();
        cfg.ui = ui_path.c_str();
        qd_fd = unix_socket_at(qd_path, SOCK_STREAM);
        ui_fd = unix_socket_at(ui_path, SOCK_DGRAM);
        ASSERT_EQ(phone.init(nullptr), 0);
        ASSERT_EQ(phone.set_config(cfg), 0);
        ln = phone.first_line();
        ASSERT_NE(ln, nullptr);
        ln->ui_cli_path = dir + "/cli0";
        ASSERT_EQ(phone.set_addr(ast_app.res), 0);
        ASSERT_EQ(phone.create_socket(socks), 0);
        account = phone.accounts().groups.at(0)->accounts.at(0).get();
        account->reg_state = REG_REGISTERED;
        account->proxy = "127.0.0.1:5999";

        co.osip = phone.stack();
        co.fd = phone.sip_fd();
        co.instance = &phone;
        co.msgs.reg = &phone.reg_phone();
        co.msgs.accounts = &phone.accounts();
        co.accounts = &phone.accounts();
        co.send_text = [this](const std::string& t, const std::string& h, int p) {
            phone.send_text(t, h, p);
        };
        co.post = [this](line*, int event) {
            events.push_back(event);
            return 0;
        };
        co.close_media = [this](PhoneCall*) {
            ++media_closed;
            return 0;
        };
        co.make_offer = [](line*) {
            sdp_message_t* sdp = nullptr;
            sdp_message_init(&sdp);
            sdp_message_parse(sdp, kOffer);
            return sdp;
        };
        co.remove = [this](osip_transaction_t* tr) { phone.accounts().queue_removal(tr); };
        callout_install(co);
    }
    void TearDown() override {
        g_callout = nullptr;
        if (PhoneCall* c = current_call_of(*ln)) call_end(co, c);
        phone.destroy();
        klist_destroy(&socks);
        for (int fd : {qd_fd, ui_fd})
            if (fd >= 0) close(fd);
        std::filesystem::remove_all(dir);
        settings_reset_defaults();
    }
    void feed(const std::string& datagram) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(5999);
        inet_aton("127.0.0.1", &from.sin_addr);
        phone.receive(datagram.data(), datagram.size(), from);
        phone.transaction_loop();
    }
    std::vector<Sent> take_sent() {
        phone.transaction_loop();
        return take_sent_datagrams(&socks, phone.sip_fd());
    }
    // Dials and gives the INVITE as it left the socket.
    std::string dial(const std::string& text) {
        std::string d = text;
        EXPECT_EQ(phone_invite(co, *ln, d), 0);
        auto sent = take_sent();
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? std::string() : sent[0].text;
    }
    std::vector<std::string> sent_lines() {
        std::vector<std::string> out;
        for (auto& s : take_sent()) out.push_back(start_line(s.text));
        return out;
    }

    std::string dir, qd_path, ui_path, port;
    int qd_fd = -1, ui_fd = -1;
    klist socks;
    cmd_cfg cfg;
    SipPhone phone;
    line* ln = nullptr;
    RegAccount* account = nullptr;
    CallOut co;
    std::vector<int> events;
    int media_closed = 0;
};

TEST_F(VubphoneCallOut, AnsweredCallIsAcknowledgedAndEndedWithBye) {
    const std::string invite = dial("2002");
    EXPECT_EQ(start_line(invite), "INVITE sip:2002@127.0.0.1:5999;transport=udp SIP/2.0");
    EXPECT_NE(invite.find("m=audio 10000 RTP/AVP 0"), std::string::npos) << invite;
    PhoneCall* call = current_call_of(*ln);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(ln->account, account);

    feed(respond(invite, 100));
    feed(respond(invite, 180));
    feed(respond(invite, 200, "", answer_sdp("127.0.0.1")));
    EXPECT_EQ(events, (std::vector<int>{LNE_REMOTE_RINGING, LNE_REMOTE_ANSWER}));
    ASSERT_EQ(current_call_of(*ln), call);
    ASSERT_NE(call->remote_sdp, nullptr);
    ASSERT_NE(call->dialog, nullptr);
    EXPECT_EQ(call->inv_trans, nullptr);

    ASSERT_EQ(phone_ack(co, call), 0);
    auto sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(start_line(sent[0].text), "ACK sip:2002@127.0.0.1:5062 SIP/2.0");
    EXPECT_EQ(sent[0].port, 5062);
    std::string cseq = header_of(invite, "CSeq");
    EXPECT_EQ(header_of(sent[0].text, "CSeq"), cseq.replace(cseq.find("INVITE"), 6, "ACK"));

    ASSERT_EQ(phone_bye(co, call), 0);
    EXPECT_EQ(current_call_of(*ln), nullptr);
    EXPECT_EQ(media_closed, 1);
    auto bye = take_sent();
    ASSERT_EQ(bye.size(), 1u);
    EXPECT_EQ(start_line(bye[0].text), "BYE sip:2002@127.0.0.1:5062 SIP/2.0");
    EXPECT_NE(header_of(bye[0].text, "To").find("tag=peer1"), std::string::npos);
}

TEST_F(VubphoneCallOut, EarlyMediaAndHoldAnswersAreToldApart) {
    const std::string invite = dial("sip:2002@127.0.0.1:5999");
    feed(respond(invite, 183, "", answer_sdp("127.0.0.1")));
    feed(respond(invite, 180));  // found by its dialog now
    feed(respond(invite, 200, "", answer_sdp("0.0.0.0")));
    EXPECT_EQ(events, (std::vector<int>{LNE_REMOTE_IN_PROG, LNE_REMOTE_RINGING, LNE_HELD}));
}

TEST_F(VubphoneCallOut, AnAnswerWithoutSdpIsNotTakenAndTheCallTimesOut) {
    const std::string invite = dial("2002");
    feed(respond(invite, 183));  // no body
    EXPECT_TRUE(events.empty());
    feed(respond(invite, 200, "", "not an sdp"));  // does not parse
    // The answer is not taken; the INVITE's transaction ends with it, which times the call out.
    EXPECT_EQ(events, std::vector<int>{LNE_TIMEOUT});
    ASSERT_NE(current_call_of(*ln), nullptr);
    EXPECT_EQ(current_call_of(*ln)->remote_sdp, nullptr);
}

TEST_F(VubphoneCallOut, RefusalsEndTheCallAndKeepTheStatus) {
    struct Case {
        int status;
        int failure_status;
    };
    for (const Case& c : {Case{486, 486}, Case{404, 404}, Case{503, 0}, Case{603, 0}}) {
        SCOPED_TRACE(c.status);
        events.clear();
        ln->failure_status = 0;
        const std::string invite = dial("2002");
        feed(respond(invite, c.status));
        EXPECT_EQ(events, std::vector<int>{LNE_REMOTE_BUSY});
        EXPECT_EQ(current_call_of(*ln), nullptr);
        EXPECT_EQ(ln->failure_status, c.failure_status);
        EXPECT_EQ(account->inv_trans, nullptr);
        take_sent();  // the stack's ACK of the refusal
    }
}

TEST_F(VubphoneCallOut, ChallengesAreAnsweredFiveTimesThenTheCallFails) {
    std::string invite = dial("2002");
    const std::string call_id = header_of(invite, "Call-ID");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        feed(respond(invite, 407,
                     "Proxy-Authenticate: Digest realm=\"example.org\", nonce=\"n" +
                         std::to_string(round) + "\"\r\n"));
        std::string next;
        for (auto& s : take_sent())
            if (start_line(s.text).rfind("INVITE", 0) == 0) next = s.text;
        ASSERT_FALSE(next.empty());
        EXPECT_EQ(header_of(next, "Call-ID"), call_id);
        EXPECT_NE(header_of(next, "Proxy-Authorization").find("username=\"1001\""),
                  std::string::npos)
            << next;
        EXPECT_NE(next.find("m=audio 10000"), std::string::npos);
        invite = next;
    }
    EXPECT_TRUE(events.empty());
    feed(respond(invite, 407, "Proxy-Authenticate: Digest realm=\"example.org\", nonce=\"x\"\r\n"));
    EXPECT_EQ(events, std::vector<int>{LNE_REMOTE_BUSY});
    EXPECT_EQ(current_call_of(*ln), nullptr);
}

TEST_F(VubphoneCallOut, RedirectCallsTheContactAndIsCapped) {
    std::string invite = dial("2002");
    for (int hop = 0; hop < CALL_MAX_REDIRECTS; ++hop) {
        SCOPED_TRACE(hop);
        feed(respond(invite, 302, "Contact: <sip:200@127.0.0.1:5998>\r\n"));
        std::string next;
        for (auto& s : take_sent())
            if (start_line(s.text).rfind("INVITE", 0) == 0) next = s.text;
        ASSERT_EQ(start_line(next), "INVITE sip:200@127.0.0.1:5998;transport=udp SIP/2.0");
        ASSERT_NE(current_call_of(*ln), nullptr);
        invite = next;
    }
    EXPECT_TRUE(events.empty());
    feed(respond(invite, 302, "Contact: <sip:200@127.0.0.1:5998>\r\n"));
    EXPECT_EQ(events, std::vector<int>{LNE_REMOTE_BUSY});
    EXPECT_EQ(current_call_of(*ln), nullptr);
    for (auto& s : take_sent()) EXPECT_NE(start_line(s.text).rfind("INVITE", 0), 0u);
}

TEST_F(VubphoneCallOut, RedirectWithoutContactEndsTheCall) {
    const std::string invite = dial("2002");
    feed(respond(invite, 302));
    EXPECT_EQ(events, std::vector<int>{LNE_REMOTE_BUSY});
    EXPECT_EQ(current_call_of(*ln), nullptr);
}

TEST_F(VubphoneCallOut, LateAnswerAfterCancelIsAcknowledgedAndEnded) {
    const std::string invite = dial("2002");
    feed(respond(invite, 180));
    ASSERT_EQ(phone_cancel(co, current_call_of(*ln)), 0);
    EXPECT_EQ(current_call_of(*ln), nullptr);
    EXPECT_EQ(media_closed, 1);
    EXPECT_EQ(sent_lines(),
              std::vector<std::string>{"CANCEL sip:2002@127.0.0.1:5999;transport=udp SIP/2.0"});
    events.clear();
    feed(respond(invite, 200, "", answer_sdp("127.0.0.1")));
    EXPECT_EQ(sent_lines(), (std::vector<std::string>{"ACK sip:2002@127.0.0.1:5062 SIP/2.0",
                                                      "BYE sip:2002@127.0.0.1:5062 SIP/2.0"}));
    EXPECT_TRUE(events.empty());
}

TEST_F(VubphoneCallOut, DialTextForms) {
    std::string anon = "_2002";
    ASSERT_EQ(phone_invite(co, *ln, anon), 0);
    EXPECT_EQ(anon, " 2002");
    auto sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(start_line(sent[0].text), "INVITE sip:2002@127.0.0.1:5999;transport=udp SIP/2.0");
    call_end(co, current_call_of(*ln));

    account->reg_state = REG_NONE;
    std::string none = "2002";
    EXPECT_EQ(phone_invite(co, *ln, none), -2);
    EXPECT_EQ(current_call_of(*ln), nullptr);
    EXPECT_TRUE(take_sent().empty());
}

TEST_F(VubphoneCallOut, AnInviteEndingWithoutFinalAnswerTimesTheCallOut) {
    const std::string invite = dial("2002");
    feed(respond(invite, 180));
    auto* tr = static_cast<osip_transaction_t*>(const_cast<void*>(current_call_of(*ln)->inv_trans));
    SipPhone::cb_kill(OSIP_ICT_KILL_TRANSACTION, tr);
    EXPECT_EQ(events, (std::vector<int>{LNE_REMOTE_RINGING, LNE_TIMEOUT}));
    EXPECT_EQ(current_call_of(*ln)->inv_trans, nullptr);
    EXPECT_EQ(account->inv_trans, nullptr);
}

TEST_F(VubphoneCallOut, TheDialledNumberOfTheUiIsCalled) {
    ln->input = "2002#";
    ASSERT_EQ(on_dial_lue_input(ln), 0);
    EXPECT_EQ(ln->dial_number, "2002");
    EXPECT_EQ(sent_lines(),
              std::vector<std::string>{"INVITE sip:2002@127.0.0.1:5999;transport=udp SIP/2.0"});
    EXPECT_NE(current_call_of(*ln), nullptr);
}

TEST_F(VubphoneCallOut, EndedCallLeavesEveryListOfItsLine) {
    std::string d = "2002";
    ASSERT_EQ(phone_invite(co, *ln, d), 0);
    PhoneCall* call = current_call_of(*ln);
    CtSession session;
    session.first_call = call;
    ln->calls.push_back(call);
    ln->ct_sessions.push_back(&session);
    call_end(co, call);
    EXPECT_EQ(ln->current_call, nullptr);
    EXPECT_TRUE(ln->calls.empty());
    EXPECT_EQ(session.first_call, nullptr);
    ln->ct_sessions.clear();
}

}  // namespace
