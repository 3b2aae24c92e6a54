// Call-transfer sessions: a transfer by REFER that works, fails or is answered out of order, a
// transfer by INVITE with Replaces whose target answers or refuses, the release timer, and
// sessions that end while their calls are still the line's.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/vubline/multi_fixture.h"
#include "vub/line/line_ctsession.h"
#include "vub/line/line_events.h"
#include "vub/phone/callctbye.h"

namespace {

using Log = std::vector<std::string>;

class CtSessionTest : public MultiFixture {
  protected:
    bool in_list(const CtSession* ct) {
        return std::find(l_->ct_sessions.begin(), l_->ct_sessions.end(), ct) !=
               l_->ct_sessions.end();
    }
    // Milliseconds until the line's next timer, -1 when none is pending.
    int next_timer() { return ktimer_get_timeout(&the_app.timers); }
};

// Kind 0, blind: whatever order the REFER's answer and the NOTIFY come in, the outcome decides.
TEST_F(CtSessionTest, ReferOutcomeDecidesWhateverTheOrder) {
    struct Case {
        const char* what;
        std::vector<int> events;
        bool transferred;  // the referred call got its BYE; otherwise it came back to the line
    };
    const Case cases[] = {
        {"202 then NOTIFY 200", {CTE_REFER_SUCCESS, CTE_NOTIFY_SUCCESS}, true},
        {"NOTIFY 200 before the 202", {CTE_NOTIFY_SUCCESS}, true},
        {"202 then NOTIFY 486", {CTE_REFER_SUCCESS, CTE_NOTIFY_FAILED}, false},
        {"NOTIFY 486 before the 202", {CTE_NOTIFY_FAILED}, false},
        {"REFER refused", {CTE_REFER_FAILED}, false},
    };
    make_line(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        l_->state = LS_IDLE;
        PhoneCall* a = make_call("A", CALL_ROLE_HELD);
        CtSession* ct =
            ct_session_start(l_, CT_SESSION_REFER, a, nullptr, CTS_WAITING_REFER_RESPONSE);
        for (int e : c.events) EXPECT_EQ(ct_session_post(ct, e), 0);
        EXPECT_EQ(ct->state, CTS_DONE);
        EXPECT_EQ(ct->first_call, nullptr);
        if (c.transferred) {
            EXPECT_EQ(take_log(), (Log{"bye A"}));
            EXPECT_EQ(l_->current_call, nullptr);
            EXPECT_EQ(l_->state, LS_IDLE);
        } else {
            EXPECT_EQ(take_log(), Log{});
            EXPECT_EQ(l_->current_call, a);      // handed back
            EXPECT_EQ(l_->state, LS_CT_FAILED);  // and the idle line rings for it
        }
        EXPECT_GT(next_timer(), 1900);  // released 2 s later
        EXPECT_LE(next_timer(), 2000);
        // Events after the outcome change nothing.
        for (int e = CTE_REFER_SUCCESS; e <= CTE_NOTIFY_FAILED; ++e)
            EXPECT_EQ(ct_session_post(ct, e), -1);
        ct_session_release_timer(ct);
        EXPECT_FALSE(in_list(ct));
        EXPECT_EQ(take_log(), Log{});  // nothing left to end
        EXPECT_EQ(next_timer(), -1);
        if (l_->current_call != nullptr) {
            line_drop_call(l_, current_call_of(*l_));
        }
    }
}

TEST_F(CtSessionTest, StatusesOtherThanSuccessOrFailureLeaveTheSessionWaiting) {
    make_line(1);
    PhoneCall* a = make_call("A", CALL_ROLE_HELD);
    CtSession* ct = ct_session_start(l_, CT_SESSION_REFER, a, nullptr, CTS_WAITING_NOTIFY);
    for (int e : {CTE_REFER_SUCCESS, CTE_REMOTE_RINGING, CTE_REMOTE_ANSWER})
        EXPECT_EQ(ct_session_post(ct, e), -1);
    EXPECT_EQ(ct->state, CTS_WAITING_NOTIFY);
    EXPECT_EQ(ct->first_call, a);
    EXPECT_EQ(next_timer(), -1);
}

// The transfer failed while the line does something else (a new call, dialling one): the line
// keeps what it has and the handed-back call waits held in the list.
TEST_F(CtSessionTest, FailedTransferDoesNotTakeTheLineFromWhatItDoes) {
    make_line(1);
    for (int state : {LS_CONNECTED, LS_DIAL}) {
        SCOPED_TRACE(state);
        l_->state = state;
        PhoneCall* a = make_call("A", CALL_ROLE_HELD);
        PhoneCall* b = make_call("B");
        PhoneCall* now = state == LS_CONNECTED ? make_call("N") : nullptr;
        l_->current_call = now;
        CtSession* ct = ct_session_start(l_, CT_SESSION_REFER, a, b, CTS_WAITING_NOTIFY);
        EXPECT_EQ(ct_session_post(ct, CTE_NOTIFY_FAILED), 0);
        EXPECT_EQ(take_log(), (Log{"bye B"}));  // the consultation call ends
        EXPECT_EQ(l_->current_call, now);
        EXPECT_EQ(l_->state, state);
        ASSERT_EQ(l_->calls.size(), 1u);
        EXPECT_EQ(l_->calls.front(), a);
        EXPECT_EQ(a->is_pending, CALL_ROLE_HELD);
        line_drop_call(l_, a);
        if (now != nullptr) line_drop_call(l_, now);
        line_destroy_ct_sessions(l_);
    }
}

TEST_F(CtSessionTest, AttendedTransferEndsTheConsultationCallOnRelease) {
    make_line(1);
    PhoneCall* a = make_call("A", CALL_ROLE_HELD);
    PhoneCall* b = make_call("B");
    CtSession* ct = ct_session_start(l_, CT_SESSION_REFER, a, b, CTS_WAITING_REFER_RESPONSE);
    EXPECT_EQ(ct_session_post(ct, CTE_REFER_SUCCESS), 0);
    EXPECT_EQ(ct_session_post(ct, CTE_NOTIFY_SUCCESS), 0);
    EXPECT_EQ(take_log(), (Log{"bye A"}));
    EXPECT_EQ(ct->second_call, b);
    ct_session_release_timer(ct);
    EXPECT_EQ(take_log(), (Log{"bye B"}));
    EXPECT_TRUE(l_->ct_sessions.empty());
}

TEST_F(CtSessionTest, AFailedByeOfTheTransferredCallKeepsTheSessionWaiting) {
    make_line(1);
    PhoneCall* a = make_call("A", CALL_ROLE_HELD);
    CtSession* ct = ct_session_start(l_, CT_SESSION_REFER, a, nullptr, CTS_WAITING_NOTIFY);
    failing_ = {"bye"};
    EXPECT_EQ(ct_session_post(ct, CTE_NOTIFY_SUCCESS), -1);
    EXPECT_EQ(ct->state, CTS_WAITING_NOTIFY);
    EXPECT_EQ(ct->first_call, a);
    EXPECT_EQ(next_timer(), -1);
}

TEST_F(CtSessionTest, ConsultationCallEndingLeavesTheTransferWaiting) {
    make_line(1);
    PhoneCall* a = make_call("A", CALL_ROLE_HELD);
    CtSession* ct = ct_session_start(l_, CT_SESSION_REFER, a, make_call("B"), CTS_WAITING_NOTIFY);
    EXPECT_EQ(ct_session_post(ct, CTE_SECOND_CALL_END), 0);
    EXPECT_EQ(ct->state, CTS_WAITING_NOTIFY);
    EXPECT_EQ(ct->second_call, nullptr);
    EXPECT_EQ(ct->first_call, a);
    EXPECT_EQ(ct_session_post(ct, CTE_FIRST_CALL_END), 0);  // the transferee hung up
    EXPECT_EQ(ct->state, CTS_DONE);
    EXPECT_GT(next_timer(), 1900);
}

// Kind 1: the first call is the line's current call when the REFER came.
TEST_F(CtSessionTest, TargetAnswersAndTheLineMovesToTheNewCall) {
    struct Case {
        int line_state;
        int no_enable;  // media of the new call set up but not started while the line is held
        std::vector<int> events;
    };
    const Case cases[] = {
        {LS_HELD, 1, {CTE_REMOTE_RINGING, CTE_REMOTE_ANSWER}},
        {LS_CONNECTED, 0, {CTE_REMOTE_ANSWER}},
    };
    make_line(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line_state);
        l_->state = c.line_state;
        PhoneCall* first = make_call("T");
        PhoneCall* second = make_call("C");
        l_->current_call = first;
        CtSession* ct = ct_session_start(l_, CT_SESSION_REPLACES, first, second, CTS_CONNECTING);
        EXPECT_EQ(l_->ct_sessions.front(), ct);
        for (int e : c.events) EXPECT_EQ(ct_session_post(ct, e), 0);
        EXPECT_EQ(ct->state, CTS_DONE);
        EXPECT_EQ(take_log(), (Log{"notify T SIP/2.0 200 OK",
                                   "init_media C 0 " + std::to_string(c.no_enable)}));
        EXPECT_EQ(l_->current_call, second);
        EXPECT_EQ(l_->state, LS_CONNECTED);  // LNE_RETRIEVE, then LNE_REFRESH
        EXPECT_NE(second->start_time, 0);
        EXPECT_EQ(ct->first_call, first);
        EXPECT_EQ(ct->second_call, nullptr);
        ct_session_release_timer(ct);
        EXPECT_EQ(take_log(), (Log{"bye T"}));
        EXPECT_EQ(l_->current_call, second);
        EXPECT_TRUE(l_->ct_sessions.empty());
        line_drop_call(l_, second);
    }
}

TEST_F(CtSessionTest, TargetRefusesAfterRingingAndTheLineHearsBusy) {
    make_line(0);
    l_->state = LS_HELD;
    PhoneCall* first = make_call("T");
    PhoneCall* second = make_call("C");
    ASSERT_TRUE(give_dialog(second, "c1@127.0.0.1", "1001", "3003"));
    l_->current_call = first;
    CtSession* ct = ct_session_start(l_, CT_SESSION_REPLACES, first, second, CTS_REMOTE_RINGING);
    (void)words();
    EXPECT_EQ(ct_session_post(ct, CTE_REMOTE_BUSY), 0);
    EXPECT_EQ(take_log(), (Log{"notify T SIP/2.0 480 Remote Busy"}));
    const Log w = words();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.front(), "REPLACE 3003");
    EXPECT_EQ(next_timer(), 0);  // the transferor's call ends from the next timer pass
    ct_session_release_timer(ct);
    EXPECT_EQ(take_log(), (Log{"bye T", "bye C"}));
    // The first call was the line's current call: it is gone from the line too.
    EXPECT_EQ(l_->current_call, nullptr);
}

TEST_F(CtSessionTest, TargetRefusesAtOnceAndTheTransferorStaysTheCurrentCall) {
    make_line(1);
    l_->state = LS_HELD;
    PhoneCall* first = make_call("T");
    l_->current_call = first;
    CtSession* ct =
        ct_session_start(l_, CT_SESSION_REPLACES, first, make_call("C"), CTS_CONNECTING);
    EXPECT_EQ(ct_session_post(ct, CTE_REMOTE_BUSY), 0);
    EXPECT_EQ(take_log(), (Log{"notify T SIP/2.0 480 Remote Busy"}));
    EXPECT_EQ(ct->first_call, nullptr);
    EXPECT_EQ(l_->current_call, first);
    EXPECT_EQ(l_->state, LS_HELD);  // the line is not told
}

TEST_F(CtSessionTest, ANotifyThatCannotGoOutKeepsTheState) {
    make_line(1);
    PhoneCall* first = make_call("T");
    l_->current_call = first;
    CtSession* ct =
        ct_session_start(l_, CT_SESSION_REPLACES, first, make_call("C"), CTS_REMOTE_RINGING);
    failing_ = {"notify"};
    for (int e : {CTE_REMOTE_ANSWER, CTE_REMOTE_BUSY}) EXPECT_EQ(ct_session_post(ct, e), -1);
    EXPECT_EQ(ct->state, CTS_REMOTE_RINGING);
    EXPECT_EQ(l_->current_call, first);
    EXPECT_NE(ct->second_call, nullptr);
}

TEST_F(CtSessionTest, TransferorHangingUpCancelsTheCallToTheTarget) {
    make_line(1);
    for (int start : {CTS_CONNECTING, CTS_REMOTE_RINGING}) {
        SCOPED_TRACE(start);
        PhoneCall* first = make_call("T");
        l_->current_call = first;
        CtSession* ct = ct_session_start(l_, CT_SESSION_REPLACES, first, make_call("C"), start);
        EXPECT_EQ(ct_session_post(ct, CTE_FIRST_CALL_END), 0);
        EXPECT_EQ(take_log(), (Log{"cancel C"}));
        EXPECT_EQ(ct->second_call, nullptr);
        EXPECT_EQ(ct->state, CTS_DONE);
        ct_session_release_timer(ct);
        EXPECT_EQ(take_log(), (Log{"bye T"}));
        EXPECT_EQ(l_->current_call, nullptr);
    }
}

// A session that still holds the line's current call ends with the line, or by its release
// with a BYE that cannot go out: the line must not keep the freed call.
TEST_F(CtSessionTest, EndingASessionForgetsItsCallsEverywhere) {
    make_line(1);
    PhoneCall* first = make_call("T");
    l_->current_call = first;
    CtSession* ct =
        ct_session_start(l_, CT_SESSION_REPLACES, first, make_call("C"), CTS_CONNECTING);
    failing_ = {"bye"};
    ct_session_release_timer(ct);
    EXPECT_EQ(take_log(), (Log{"bye T", "bye C"}));
    EXPECT_EQ(l_->current_call, nullptr);
    EXPECT_TRUE(l_->ct_sessions.empty());

    PhoneCall* again = make_call("T2");
    l_->current_call = again;
    ct_session_start(l_, CT_SESSION_REPLACES, again, make_call("C2"), CTS_DONE);
    line_destroy_ct_sessions(l_);
    EXPECT_EQ(l_->current_call, nullptr);
    EXPECT_TRUE(l_->ct_sessions.empty());
}

TEST_F(CtSessionTest, AReleaseTimerOfADestroyedSessionNeverRuns) {
    make_line(1);
    CtSession* ct = ct_session_start(l_, CT_SESSION_REFER, make_call("A", CALL_ROLE_HELD), nullptr,
                                     CTS_WAITING_NOTIFY);
    ct_session_arm_release(ct, 2000);
    EXPECT_GT(next_timer(), 0);
    EXPECT_EQ(ct_session_delete(ct), 0);
    EXPECT_EQ(next_timer(), -1);
}

TEST_F(CtSessionTest, CompareCallbacks) {
    make_line(1);
    PhoneCall* a = make_call("A");
    PhoneCall* b = make_call("B");
    int t1 = 0, t2 = 0;
    b->inv_trans = &t2;
    CtSession* ct = ct_session_start(l_, CT_SESSION_REFER, a, b, CTS_WAITING_NOTIFY);
    CtSession* other = ct_session_start(l_, CT_SESSION_REFER, nullptr, nullptr, CTS_DONE);
    EXPECT_EQ(ct_session_cmp_call(ct, a), 0);
    EXPECT_EQ(ct_session_cmp_call(ct, b), 0);
    EXPECT_EQ(ct_session_cmp_call(other, a), 1);
    EXPECT_EQ(ct_session_cmp_call(other, nullptr), 1);
    EXPECT_EQ(ct_session_cmp_trans(ct, &t2), 0);
    EXPECT_EQ(ct_session_cmp_trans(ct, &t1), 1);
    EXPECT_EQ(ct_session_cmp_trans(other, nullptr), 1);
    EXPECT_EQ(ct_session_cmp_common(ct, ct), 0);
    EXPECT_EQ(ct_session_cmp_common(ct, other), 1);
    EXPECT_EQ(l_->ct_sessions.back(), other);  // kind 0 sessions are appended
}

}  // namespace

namespace {

// A BYE of the far end in the dialog give_dialog made (remote tag rt1, local tag lt1).
osip_message_t* far_bye(const std::string& call_id) {
    const std::string text =
        "BYE sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKb1\r\n"
        "From: <sip:2002@127.0.0.1>;tag=rt1\r\nTo: <sip:1001@127.0.0.1>;tag=lt1\r\n"
        "Call-ID: " +
        call_id + "\r\nCSeq: 9 BYE\r\nContent-Length: 0\r\n\r\n";
    osip_message_t* msg = nullptr;
    osip_message_init(&msg);
    osip_message_parse(msg, text.c_str(), text.size());
    return msg;
}

// The far end's BYE for a call of a session: the session is told, and a transferor's call that
// is still the line's current call ends on the line as well, out of every place.
TEST_F(CtSessionTest, ByeForASessionCall) {
    make_line(1);
    // Kind 1, the target not answered yet: the transferor's call is the line's current call.
    l_->state = LS_CONNECTED;
    PhoneCall* first = make_call("T");
    ASSERT_TRUE(give_dialog(first, "t1", "1001", "2002"));
    l_->current_call = first;
    CtSession* ct =
        ct_session_start(l_, CT_SESSION_REPLACES, first, make_call("C"), CTS_CONNECTING);
    osip_message_t* bye = far_bye("t1");
    EXPECT_TRUE(ct_session_bye_received(ct, bye));
    EXPECT_EQ(take_log(), (Log{"cancel C"}));
    EXPECT_EQ(ct->first_call, nullptr);
    EXPECT_EQ(ct->second_call, nullptr);
    EXPECT_EQ(l_->current_call, nullptr);
    EXPECT_EQ(l_->state, LS_CALL_END);
    ct_session_release_timer(ct);
    EXPECT_EQ(take_log(), Log{});  // nothing left to send a BYE to
    osip_message_free(bye);

    // Kind 1 after the answer: the line talks on the new call; the transferor's BYE ends only
    // the old one.
    l_->state = LS_CONNECTED;
    PhoneCall* old = make_call("T");
    ASSERT_TRUE(give_dialog(old, "t2", "1001", "2002"));
    PhoneCall* now = make_call("N");
    l_->current_call = now;
    ct = ct_session_start(l_, CT_SESSION_REPLACES, old, nullptr, CTS_DONE);
    bye = far_bye("t2");
    EXPECT_TRUE(ct_session_bye_received(ct, bye));
    EXPECT_EQ(ct->first_call, nullptr);
    EXPECT_EQ(l_->current_call, now);
    EXPECT_EQ(l_->state, LS_CONNECTED);
    // A BYE of no call of the session is not its.
    osip_message_t* other = far_bye("elsewhere");
    EXPECT_FALSE(ct_session_bye_received(ct, other));
    osip_message_free(other);
    osip_message_free(bye);
    ct_session_release_timer(ct);
    EXPECT_EQ(take_log(), Log{});
}

}  // namespace
