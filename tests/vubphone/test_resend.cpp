// Resend and re-receive lists on a clock the test steps: re-send counts and deadlines, ACK and
// CANCEL removal, repeated 2xx and INVITEs, and the bounds that keep a peer from growing them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vub/phone/resend.h"
#include "vub/sipstack/message.h"

namespace {

struct Sent {
    std::string text, host;
    int port;
};

class Capture : public ResendSender {
  public:
    void send_text(const std::string& text, const std::string& host, int port) override {
        sent.push_back({text, host, port});
    }
    std::vector<Sent> sent;
};

std::string crlf(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

osip_message_t* parse(const std::string& text) {
    sipstack::ensure_parser_table();
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    if (osip_message_parse(m, crlf(text).c_str()) != 0) {
        osip_message_free(m);
        return nullptr;
    }
    return m;
}

std::string headers(const std::string& method, int cseq, const std::string& totag,
                    const std::string& branch = "z9hG4bK1") {
    return "Via: SIP/2.0/UDP 192.0.2.5:5060;branch=" + branch +
           "\nFrom: <sip:100@192.0.2.5>;tag=ft\nTo: <sip:200@192.0.2.9>" +
           (totag.empty() ? "" : ";tag=" + totag) +
           "\nCall-ID: c1@192.0.2.5\nCSeq: " + std::to_string(cseq) + " " + method +
           "\nContent-Length: 0\n\n";
}

message_ptr response(int code, const std::string& totag = "tt", int cseq = 1,
                     const std::string& method = "INVITE") {
    return message_ptr(
        parse("SIP/2.0 " + std::to_string(code) + " X\n" + headers(method, cseq, totag)));
}

message_ptr request(const std::string& method, int cseq = 1, const std::string& totag = "tt",
                    const std::string& branch = "z9hG4bK1") {
    return message_ptr(
        parse(method + " sip:200@192.0.2.9 SIP/2.0\n" + headers(method, cseq, totag, branch)));
}

TEST(VubphoneResend, WhichResponsesAreKept) {
    auto invite = request("INVITE");
    auto options = request("OPTIONS");
    ASSERT_TRUE(invite && options);
    const struct {
        int status;
        const osip_message_t* orig;
        bool kept;
    } cases[] = {
        {200, invite.get(), true},   {202, invite.get(), true},  {180, invite.get(), true},
        {183, invite.get(), false},  {486, invite.get(), false}, {100, invite.get(), false},
        {200, options.get(), false}, {200, nullptr, false},
    };
    for (const auto& c : cases) EXPECT_EQ(resend_wanted(c.status, c.orig), c.kept) << c.status;
}

TEST(VubphoneResend, UnacknowledgedOkIsResentUntilItsDeadline) {
    Capture out;
    ResendList list(out);
    auto ok = response(200);
    list.add(ok.get(), "192.0.2.5", 5062, 1000, 180000);
    for (resend_ms t = 1000; t <= 13000; t += 500) list.tick(t);
    EXPECT_EQ(out.sent.size(), 19u);
    ASSERT_FALSE(out.sent.empty());
    EXPECT_EQ(out.sent[0].host, "192.0.2.5");
    EXPECT_EQ(out.sent[0].port, 5062);
    EXPECT_NE(out.sent[0].text.find("SIP/2.0 200"), std::string::npos);
    // Stopped, not yet removed; the next received message purges it.
    EXPECT_EQ(list.size(), 1u);
    auto other = request("OPTIONS");
    EXPECT_EQ(list.filter(other.get(), 13000, nullptr), 0);
    EXPECT_EQ(list.size(), 0u);
}

TEST(VubphoneResend, RingingIsResentEveryMinuteUntilUnansweredTimeLessTen) {
    Capture out;
    ResendList list(out);
    auto ringing = response(180);
    list.add(ringing.get(), "192.0.2.5", 5060, 0, 180000);
    for (resend_ms t = 0; t <= 200000; t += 1000) list.tick(t);
    EXPECT_EQ(out.sent.size(), 2u);  // at 60 s and 120 s
}

TEST(VubphoneResend, RepeatsKeepOneRecordAndTheListIsBounded) {
    Capture out;
    ResendList list(out);
    auto ok = response(200);
    for (int i = 0; i < 50; i++) list.add(ok.get(), "192.0.2.5", 5060, 1000 + i * 100, 180000);
    EXPECT_EQ(list.size(), 1u);
    // The first deadline holds: repeats do not keep a record alive.
    EXPECT_EQ(list.records().front().deadline, 11000);
    for (int i = 0; i < 1000; i++) {
        auto r = response(200, "t" + std::to_string(i));
        list.add(r.get(), "192.0.2.5", 5060, 2000, 180000);
    }
    EXPECT_EQ(list.size(), ResendList::kMaxRecords);
    // The newest records are the ones kept.
    auto ack = request("ACK", 1, "t999");
    EXPECT_EQ(list.filter(ack.get(), 2000, nullptr), 0);
    EXPECT_EQ(list.size(), ResendList::kMaxRecords - 1);
}

TEST(VubphoneResend, AckRemovesRingingAndOkAndRunsShortCutOnce) {
    Capture out;
    ResendList list(out);
    auto ringing = response(180), ok = response(200), otherCall = response(200, "zz");
    list.add(ringing.get(), "h", 1, 0, 180000);
    list.add(ok.get(), "h", 1, 0, 180000);
    list.add(otherCall.get(), "h", 1, 0, 180000);
    int calls = 0;
    auto shortcut = [&](osip_message_t*) {
        calls++;
        return 1;
    };
    auto ack = request("ACK");
    EXPECT_EQ(list.filter(ack.get(), 100, shortcut), 1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(list.size(), 1u);

    // An ACK without a To tag, or of another CSeq, matches nothing and goes on.
    auto untagged = request("ACK", 1, ""), later = request("ACK", 2, "zz");
    EXPECT_EQ(list.filter(untagged.get(), 100, shortcut), 0);
    EXPECT_EQ(list.filter(later.get(), 100, shortcut), 0);
    EXPECT_EQ(list.size(), 1u);
}

TEST(VubphoneResend, CancelRemovesOnlyTheNewestMatch) {
    Capture out;
    ResendList list(out);
    auto ringing = response(180), ok = response(200);
    list.add(ok.get(), "h", 1, 0, 180000);
    list.add(ringing.get(), "h", 1, 0, 180000);
    auto cancel = request("CANCEL", 1, "");
    EXPECT_EQ(list.filter(cancel.get(), 10, nullptr), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.records().front().status, 200);
}

TEST(VubphoneRerecv, RepeatedOkGetsTheStoredAckAgain) {
    Capture out;
    RerecvList list(out);
    list.add_ack(request("ACK").release(), "192.0.2.9", 5060, 0);
    ASSERT_EQ(out.sent.size(), 1u);
    EXPECT_EQ(out.sent[0].text.rfind("ACK ", 0), 0u);
    auto again = response(200);
    EXPECT_EQ(list.filter(again.get(), 5000), 1);
    EXPECT_EQ(out.sent.size(), 2u);
    // A 200 to another CSeq, a non-INVITE response, or one after 10 s goes on to the stack.
    auto other = response(200, "tt", 2), bye = response(200, "tt", 1, "BYE");
    EXPECT_EQ(list.filter(other.get(), 5000), 0);
    EXPECT_EQ(list.filter(bye.get(), 5000), 0);
    EXPECT_EQ(list.filter(again.get(), 10001), 0);
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(out.sent.size(), 2u);
}

TEST(VubphoneRerecv, RepeatedInviteDroppedOnlyWhenIdentical) {
    Capture out;
    RerecvList list(out);
    auto invite = request("INVITE", 1, "");
    list.add_invite(invite.get(), 0);
    list.add_invite(invite.get(), 100);
    EXPECT_EQ(list.size(), 1u);
    auto same = request("INVITE", 1, "");
    auto newBranch = request("INVITE", 1, "", "z9hG4bK2");
    EXPECT_EQ(list.filter(same.get(), 1000), 1);
    EXPECT_EQ(list.filter(newBranch.get(), 1000), 0);
    EXPECT_EQ(list.filter(same.get(), 10101), 0);
    EXPECT_TRUE(out.sent.empty());

    for (int i = 0; i < 1000; i++) {
        auto r = request("INVITE", i, "");
        list.add_invite(r.get(), 20000);
    }
    EXPECT_EQ(list.size(), RerecvList::kMaxRecords);
}

}  // namespace
