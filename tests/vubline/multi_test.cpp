// Lines with more than one call: which call the hold, flash and retrieve keys park or take
// back and which re-INVITEs that sends, the transfer's target number, its REFERs and the wait
// for the hang-up, the dispatch choices, the local conference and the mode variants.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "tests/vubline/multi_fixture.h"
#include "vub/line/line_ctsession.h"
#include "vub/line/line_events.h"
#include "vub/line/line_handlers.h"

namespace {

using Log = std::vector<std::string>;

class MultiCall : public MultiFixture {
  protected:
    int next_timer() { return ktimer_get_timeout(&the_app.timers); }
    // Whether an item of fn for the line was pending; the check takes it off the list.
    bool timer_pending(ktimer_fn fn) {
        bool found = false;
        for (void* p = klist_first(&the_app.timers.items); p != nullptr;
             p = klist_next(&the_app.timers.items, p)) {
            const auto* item = static_cast<const ktimer_item*>(p);
            if (item->fn == fn && item->arg == l_) found = true;
        }
        ktimer_reset(&the_app.timers, fn, l_);
        return found;
    }
    void refresh_while_holding(int mode);
    std::vector<const PhoneCall*> listed() {
        std::vector<const PhoneCall*> out;
        for (void* c : l_->calls) out.push_back(static_cast<const PhoneCall*>(c));
        return out;
    }
};

// The flash key during a call: dial tone for a second call, or a swap to the parked call when
// the list is full; a number key that selects no number leaves the call untouched (holding it
// only to take it back at once would cross two offers in its dialog).
TEST_F(MultiCall, FlashDuringACall) {
    struct Case {
        const char* what;
        int parked;     // calls already in the list
        int lbc_index;  // pending-lbc with this flash index; 0: without
        int result;
        Log log;
        bool swap;  // a 0 ms flash timer finishes the swap
    };
    const Case cases[] = {
        {"nothing parked", 0, 0, 0, {"reinvite 0 A"}, false},
        {"list full", 1, 0, 0, {"reinvite 0 A"}, true},
        {"index selects no number", 0, 2, -1, {}, false},
    };
    make_line(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gi_pending_lbc = c.lbc_index != 0 ? 1 : 0;
        l_->flash_index = c.lbc_index;
        for (int i = 0; i < c.parked; ++i) add_listed(make_call("P", CALL_ROLE_HELD));
        PhoneCall* a = make_call("A");
        l_->current_call = a;
        EXPECT_EQ(on_connected_lue_hook_flash(l_), c.result);
        EXPECT_EQ(take_log(), c.log);
        if (c.result == 0) {
            EXPECT_EQ(l_->current_call, nullptr);
            EXPECT_EQ(listed().back(), a);
            EXPECT_EQ(a->is_pending, CALL_ROLE_HELD);
        } else {
            EXPECT_EQ(l_->current_call, a);
            EXPECT_EQ(a->is_pending, CALL_ROLE_NONE);
        }
        EXPECT_EQ(timer_pending(line_hook_flash_timer), c.swap);
        l_->current_call = nullptr;
        while (!l_->calls.empty()) line_drop_call(l_, line_first_call(l_));
        if (c.result != 0) line_drop_call(l_, a);
    }
}

TEST_F(MultiCall, TakingBackAParkedOrWaitingCallWhileDialling) {
    make_line(2);
    // A waiting call is answered, not re-INVITEd, and its time counts from now.
    PhoneCall* w = make_call("W", CALL_ROLE_WAITING);
    add_listed(w);
    EXPECT_EQ(on_dial_lue_hold(l_), 0);
    EXPECT_EQ(take_log(), (Log{"connect W"}));
    EXPECT_EQ(l_->current_call, w);
    EXPECT_NE(w->start_time, 0);
    EXPECT_TRUE(l_->calls.empty());
    l_->current_call = nullptr;
    line_drop_call(l_, w);

    // A held call is retrieved; a refused retrieve puts it back first.
    PhoneCall* h = make_call("H", CALL_ROLE_HELD);
    PhoneCall* other = make_call("O", CALL_ROLE_HELD);
    add_listed(h);
    add_listed(other);
    failing_ = {"reinvite"};
    EXPECT_EQ(on_dial_lue_hook_flash(l_), -1);
    EXPECT_EQ(take_log(), (Log{"reinvite 1 H"}));
    EXPECT_EQ(listed(), (std::vector<const PhoneCall*>{h, other}));
    EXPECT_EQ(l_->current_call, nullptr);

    // The hold of the call is not answered yet: its retrieve is not even asked for.
    failing_.clear();
    int pending_hold = 0;
    h->reinv_trans = &pending_hold;
    EXPECT_EQ(on_dial_lue_hold(l_), -1);
    EXPECT_EQ(take_log(), Log{});
    EXPECT_EQ(listed(), (std::vector<const PhoneCall*>{h, other}));
    h->reinv_trans = nullptr;
    EXPECT_EQ(on_dial_lue_hold(l_), 0);
    EXPECT_EQ(take_log(), (Log{"reinvite 1 H"}));
    EXPECT_EQ(l_->current_call, h);

    // The old UI's keys in LS_DIAL do nothing.
    l_->current_call = nullptr;
    gi_old_ui = 1;
    EXPECT_EQ(on_dial_lue_hold(l_), -1);
    EXPECT_EQ(take_log(), Log{});
    line_drop_call(l_, h);
}

// The transfer's target: "#" ends it (not with pkey); blind transfer by REFER on a hang-up
// within the wait, which the hang-up ends.
TEST_F(MultiCall, BlindTransferReferToTheTypedNumber) {
    struct Case {
        const char* typed;
        int* setting;
        const char* target;
    };
    const Case cases[] = {
        {"1234#", nullptr, "1234"},
        {"1234# ", nullptr, "1234"},
        {"1234#", &gi_pound_key_as_digit, "1234#"},
        {"#", nullptr, "#"},
    };
    make_line(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        if (c.setting != nullptr) *c.setting = 1;
        PhoneCall* a = make_call("A", CALL_ROLE_HELD);
        add_listed(a);
        l_->transfer_flag = 1;
        l_->input = c.typed;
        EXPECT_EQ(on_ct_dial_lue_input(l_), 0);
        EXPECT_TRUE(timer_pending(line_ct_waiting_timeout));
        line_timer_set(l_, 2000, line_ct_waiting_timeout);
        EXPECT_EQ(on_ct_waiting_lue_hook_off(l_), 0);
        EXPECT_FALSE(timer_pending(line_ct_waiting_timeout));
        EXPECT_EQ(take_log(), (Log{std::string("refer A ") + c.target + " - -"}));
        EXPECT_TRUE(l_->calls.empty());
        ASSERT_EQ(l_->ct_sessions.size(), 1u);
        auto* ct = static_cast<CtSession*>(l_->ct_sessions.front());
        EXPECT_EQ(ct->kind, CT_SESSION_REFER);
        EXPECT_EQ(ct->first_call, a);
        EXPECT_EQ(ct->second_call, nullptr);
        EXPECT_EQ(ct->state, CTS_WAITING_REFER_RESPONSE);
        EXPECT_EQ(l_->transfer_flag, 0);
        line_destroy_ct_sessions(l_);
        if (c.setting != nullptr) *c.setting = 0;
    }
    // A REFER that cannot go out leaves the call parked and starts no session.
    PhoneCall* a = make_call("A", CALL_ROLE_HELD);
    add_listed(a);
    failing_ = {"refer"};
    EXPECT_EQ(on_ct_waiting_lue_hook_off(l_), 0);
    EXPECT_EQ(listed(), (std::vector<const PhoneCall*>{a}));
    EXPECT_TRUE(l_->ct_sessions.empty());
}

TEST_F(MultiCall, WaitOverCallsTheTargetAndKeepsTheCallParked) {
    make_line(0);
    (void)words();
    PhoneCall* a = make_call("A", CALL_ROLE_HELD);
    add_listed(a);
    l_->transfer_flag = 1;
    l_->dial_number = "1234#";
    (void)words();
    EXPECT_EQ(on_ct_waiting_lne_ct_wt_timeout(l_), 0);
    EXPECT_EQ(take_log(), (Log{"invite 1234"}));
    EXPECT_EQ(words(), (Log{"T_OB_DTMF 0", "ss", "display CONNECTING 1234"}));  // a new call
    EXPECT_EQ(listed(), (std::vector<const PhoneCall*>{a}));
    EXPECT_EQ(l_->transfer_flag, 1);
    line_drop_call(l_, current_call_of(*l_));

    invite_result_ = -2;
    EXPECT_EQ(on_ct_waiting_lne_ct_wt_timeout(l_), -1);
    EXPECT_EQ(words(), (Log{"ss", "display NOT REGISTERED", "bz"}));
}

// Mode 2: hanging up within the wait refers the parked call; the wait's timer must not place a
// call later on, whatever the line does by then.
TEST_F(MultiCall, Mode2HangUpEndsTheWaitForIt) {
    make_line(1, 2);
    l_->state = LS_DIAL;
    PhoneCall* a = make_call("A", CALL_ROLE_HELD);
    add_listed(a);
    l_->input = "2002";
    EXPECT_EQ(line_post(l_, LUE_INPUT), 0);
    EXPECT_EQ(l_->state, LS_DIALING);
    EXPECT_EQ(take_log(), Log{});  // no call placed while a call is parked
    EXPECT_EQ(line_post(l_, LUE_HOOK_OFF), 0);
    EXPECT_EQ(l_->state, LS_IDLE);
    EXPECT_EQ(take_log(), (Log{"refer A 2002 - -"}));
    EXPECT_EQ(next_timer(), -1);
}

TEST_F(MultiCall, AttendedTransferNamesTheConsultationDialog) {
    make_line(2, 3);  // the old UI has no transfer key
    l_->state = LS_CONNECTED;
    PhoneCall* a = make_call("A", CALL_ROLE_HELD);
    add_listed(a);
    PhoneCall* b = make_call("B");
    ASSERT_TRUE(give_dialog(b, "k9@10.0.0.1", "1001", "2002", "l-1", "r2"));
    l_->current_call = b;
    l_->dial_number = "2002";
    EXPECT_EQ(line_post(l_, LUE_TRANSFER), 0);
    EXPECT_EQ(l_->state, LS_IDLE);
    EXPECT_EQ(take_log(), (Log{"refer A 2002 k9@10.0.0.1;to-tag=r2;from-tag=l-1 -"}));
    EXPECT_EQ(l_->current_call, nullptr);
    ASSERT_EQ(l_->ct_sessions.size(), 1u);
    auto* ct = static_cast<CtSession*>(l_->ct_sessions.front());
    EXPECT_EQ(ct->first_call, a);
    EXPECT_EQ(ct->second_call, b);

    // Without a parked call the key holds the call and gives dial tone, in two steps.
    PhoneCall* c = make_call("C");
    l_->current_call = c;
    l_->state = LS_CONNECTED;
    EXPECT_EQ(line_post(l_, LUE_TRANSFER), -1);
    EXPECT_EQ(l_->state, LS_CONNECTED);
    EXPECT_EQ(next_timer(), 0);
    for (int i = 0; i < 100 && l_->state != LS_CT_DIAL; ++i) {
        ::usleep(1000);
        ktimer_run(&the_app.timers);
    }
    EXPECT_EQ(l_->state, LS_CT_DIAL);
    EXPECT_EQ(take_log(), (Log{"reinvite 0 C"}));
    EXPECT_EQ(listed(), (std::vector<const PhoneCall*>{c}));
    EXPECT_EQ(l_->transfer_flag, 1);
}

// The attended transfer asked for in two ways: hanging up the consultation call refers the
// parked call to the typed transfer number (the number when none was typed) and tells every UI
// style "idle"; mode 3's transfer key refers it to the number, and only the classic UI hears
// "idle". Either way a session takes both calls and the line keeps none.
TEST_F(MultiCall, AttendedTransferByHangingUpOrByTheKey) {
    const struct {
        int ui, mode, event;
        const char* transfer_number;
        bool idle_word;
        const char* target;
    } cases[] = {
        {0, 0, LUE_HOOK_OFF, "2002#", true, "2002#"}, {1, 0, LUE_HOOK_OFF, "2002#", true, "2002#"},
        {2, 0, LUE_HOOK_OFF, "2002#", true, "2002#"}, {1, 0, LUE_HOOK_OFF, "", true, "2002"},
        {0, 3, LUE_TRANSFER, "2002#", true, "2002"},  {2, 3, LUE_TRANSFER, "2002#", false, "2002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("ui " + std::to_string(c.ui) + " event " + std::to_string(c.event) +
                     " transfer number '" + c.transfer_number + "'");
        make_line(c.ui, c.mode);
        l_->state = LS_CONNECTED;
        PhoneCall* a = make_call("A", CALL_ROLE_HELD);
        add_listed(a);
        PhoneCall* b = make_call("B");
        ASSERT_TRUE(give_dialog(b, "k9@10.0.0.1", "1001", "2002", "l-1", "r2"));
        l_->current_call = b;
        l_->transfer_flag = 1;
        l_->dial_number = "2002";
        l_->transfer_number = c.transfer_number;
        (void)words();
        EXPECT_EQ(line_post(l_, c.event), 0);
        EXPECT_EQ(l_->state, LS_IDLE);
        const Log got = words();
        EXPECT_EQ(std::count(got.begin(), got.end(), "idle"), c.idle_word ? 1 : 0);
        EXPECT_EQ(take_log(), (Log{std::string("refer A ") + c.target +
                                   " k9@10.0.0.1;to-tag=r2;from-tag=l-1 -"}));
        EXPECT_EQ(l_->current_call, nullptr);
        EXPECT_EQ(l_->transfer_flag, 0);
        EXPECT_TRUE(l_->calls.empty());
        ASSERT_EQ(l_->ct_sessions.size(), 1u);
        const auto* ct = static_cast<const CtSession*>(l_->ct_sessions.front());
        EXPECT_EQ(ct->first_call, a);
        EXPECT_EQ(ct->second_call, b);
        EXPECT_EQ(ct->state, CTS_WAITING_REFER_RESPONSE);
        drop_line();
    }
}

TEST_F(MultiCall, DispatchChoices) {
    make_line(1);
    l_->state = LS_CONNECTED;
    PhoneCall* a = make_call("A");
    l_->current_call = a;
    // No call waits: nothing happens.
    for (int e : {LUE_DISPATCHING_KEEP_HOLD, LUE_DISPATCHING_KEEP_REJECT,
                  LUE_DISPATCHING_DROP_ANSWER, LUE_DISPATCHING_HOLD_ANSWER})
        EXPECT_EQ(line_post(l_, e), -1);
    EXPECT_EQ(take_log(), Log{});

    // Reject: one 486 for the waiting call, which ends; the current call stays.
    add_listed(make_call("W", CALL_ROLE_WAITING));
    EXPECT_EQ(line_post(l_, LUE_DISPATCHING_KEEP_REJECT), 0);
    EXPECT_EQ(take_log(), (Log{"unanswer W 486"}));
    EXPECT_TRUE(l_->calls.empty());
    EXPECT_EQ(l_->current_call, a);

    // Keep and hold: answered now, held by the timer; the timer holds only the call it answered.
    PhoneCall* w = make_call("W", CALL_ROLE_WAITING);
    add_listed(w);
    EXPECT_EQ(line_post(l_, LUE_DISPATCHING_KEEP_HOLD), 0);
    EXPECT_EQ(take_log(), (Log{"connect W"}));
    EXPECT_EQ(l_->current_call, a);
    EXPECT_EQ(dispatching_holding(l_), 0);
    EXPECT_EQ(take_log(), (Log{"reinvite 0 W"}));
    EXPECT_EQ(w->is_pending, CALL_ROLE_HELD);
    EXPECT_EQ(l_->current_call, a);
    PhoneCall* x = make_call("X", CALL_ROLE_WAITING);
    line_put_first(l_, x);
    EXPECT_EQ(dispatching_holding(l_), 0);  // x was never answered
    EXPECT_EQ(take_log(), Log{});
    EXPECT_EQ(x->is_pending, CALL_ROLE_WAITING);

    // Hold and answer: the current call is held at the end of the list; a second time finds
    // the held call W first and does nothing.
    line_drop_call(l_, w);
    EXPECT_EQ(line_post(l_, LUE_DISPATCHING_HOLD_ANSWER), 0);
    EXPECT_EQ(take_log(), (Log{"reinvite 0 A", "connect X"}));
    EXPECT_EQ(l_->current_call, x);
    EXPECT_EQ(listed(), (std::vector<const PhoneCall*>{a}));
    EXPECT_EQ(line_post(l_, LUE_DISPATCHING_HOLD_ANSWER), 0);
    EXPECT_EQ(take_log(), Log{});

    // Drop and answer: BYE for the current call, 200 for the waiting one.
    PhoneCall* y = make_call("Y", CALL_ROLE_WAITING);
    line_put_first(l_, y);
    EXPECT_EQ(line_post(l_, LUE_DISPATCHING_DROP_ANSWER), 0);
    EXPECT_EQ(take_log(), (Log{"bye X", "connect Y"}));
    EXPECT_EQ(l_->current_call, y);
}

TEST_F(MultiCall, LocalConferenceAndItsPartiesLeaving) {
    make_line(0);
    (void)words();
    l_->state = LS_CONNECTED;
    PhoneCall* a = make_call("A");
    ASSERT_TRUE(give_dialog(a, "a1", "1001", "2002"));
    l_->current_call = a;
    add_listed(make_call("W", CALL_ROLE_WAITING));
    EXPECT_EQ(line_post(l_, LUE_CONF), -1);  // only a waiting call to join
    line_drop_call(l_, line_first_call(l_));

    PhoneCall* h = make_call("H", CALL_ROLE_HELD);
    ASSERT_TRUE(give_dialog(h, "h1", "1001", "3003"));
    add_listed(h);
    (void)words();
    EXPECT_EQ(line_post(l_, LUE_CONF), 0);
    EXPECT_EQ(l_->state, LS_LOCAL_CONF);
    EXPECT_EQ(take_log(), (Log{"enable_media_conf A", "reinvite 2 H"}));
    EXPECT_EQ(l_->current_call, a);
    EXPECT_EQ(a->is_pending, CALL_ROLE_CONF);
    EXPECT_EQ(h->is_pending, CALL_ROLE_CONF);
    EXPECT_EQ(words(), (Log{"CONF(2002,3003)"}));

    // The current party leaves: the listed one is the line's call.
    EXPECT_EQ(line_post(l_, LNE_CALL_END), 0);
    EXPECT_EQ(l_->state, LS_CONNECTED);
    EXPECT_EQ(l_->current_call, h);
    EXPECT_EQ(h->is_pending, CALL_ROLE_NONE);
    EXPECT_TRUE(l_->calls.empty());
    const Log w = words();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back().rfind("callstate 3003,,", 0), 0u);

    // Again, and now the listed party leaves (its BYE took it off the list).
    PhoneCall* g = make_call("G", CALL_ROLE_HELD);
    ASSERT_TRUE(give_dialog(g, "g1", "1001", "4004"));
    add_listed(g);
    EXPECT_EQ(line_post(l_, LUE_CONF), 0);
    (void)take_log();
    (void)words();
    line_drop_call(l_, g);
    EXPECT_EQ(line_post(l_, LNE_REFRESH), 0);
    EXPECT_EQ(l_->state, LS_CONNECTED);
    EXPECT_EQ(h->is_pending, CALL_ROLE_NONE);
    const Log w2 = words();
    ASSERT_FALSE(w2.empty());
    EXPECT_EQ(w2.back().rfind("callstate 4004,,", 0), std::string::npos);
    EXPECT_EQ(w2.back().rfind("callstate 3003,,", 0), 0u);

    // Hanging up in the conference ends both calls.
    PhoneCall* k = make_call("K", CALL_ROLE_HELD);
    add_listed(k);
    EXPECT_EQ(line_post(l_, LUE_CONF), 0);
    (void)take_log();
    EXPECT_EQ(line_post(l_, LUE_HOOK_OFF), 0);
    EXPECT_EQ(take_log(), (Log{"bye H", "bye K"}));
    EXPECT_EQ(l_->current_call, nullptr);
    EXPECT_TRUE(l_->calls.empty());
}

// qd refuses a channel's conference mode after it stopped the channel: the call gets its voice
// back and the held party is not asked to join.
TEST_F(MultiCall, RefusedConferenceModeRestartsTheCurrentCall) {
    make_line(1);
    l_->state = LS_CONNECTED;
    PhoneCall* a = make_call("A");
    l_->current_call = a;
    add_listed(make_call("H", CALL_ROLE_HELD));
    failing_ = {"enable_media_conf"};
    EXPECT_EQ(line_post(l_, LUE_CONF), -1);
    EXPECT_EQ(take_log(), (Log{"enable_media_conf A", "enable_media A"}));
    EXPECT_EQ(l_->state, LS_CONNECTED);
    EXPECT_EQ(a->is_pending, CALL_ROLE_NONE);
    EXPECT_EQ(line_first_call(l_)->is_pending, CALL_ROLE_HELD);
    l_->current_call = nullptr;
    line_drop_call(l_, a);
}

// A refresh while holding ends a held call whose far end hung up, never the held call because
// another call has come to wait (the default table and mode 5).
TEST_F(MultiCall, RefreshWhileHoldingEndsOnlyAnEndedHeldCall) {
    for (int mode : {0, 5}) {
        SCOPED_TRACE(mode);
        if (l_ != nullptr) drop_line();
        refresh_while_holding(mode);
    }
}

void MultiCall::refresh_while_holding(int mode) {
    make_line(1, mode);
    l_->state = LS_HOLDING;
    PhoneCall* held = make_call("H", CALL_ROLE_HELD);
    held->media_session = 4;  // its media are still open: the call goes on
    add_listed(held);
    add_listed(make_call("W", CALL_ROLE_WAITING));
    EXPECT_EQ(line_post(l_, LNE_REFRESH), -1);
    EXPECT_EQ(l_->state, LS_HOLDING);
    EXPECT_EQ(l_->calls.size(), 2u);

    held->media_session = -1;  // the far end's BYE closed them
    EXPECT_EQ(line_post(l_, LNE_REFRESH), 0);
    EXPECT_EQ(l_->state, LS_CALL_END);
    ASSERT_EQ(l_->calls.size(), 1u);
    EXPECT_EQ(line_first_call(l_)->called_number, "W");
    EXPECT_EQ(l_->current_call, nullptr);
}

TEST_F(MultiCall, Mode5HoldIsRefusedWhenOnlyOneMoreCallMayWait) {
    make_line(1, 5);
    for (int event : {LUE_HOLD, LUE_HOOK_FLASH}) {
        SCOPED_TRACE(event);
        l_->state = LS_CONNECTED;
        PhoneCall* a = make_call("A");
        l_->current_call = a;
        add_listed(make_call("P", CALL_ROLE_HELD));  // max-pending-call 2: one is parked
        EXPECT_EQ(line_post(l_, event), -1);
        EXPECT_EQ(take_log(), Log{});
        line_drop_call(l_, line_first_call(l_));
        EXPECT_EQ(line_post(l_, event), 0);
        EXPECT_EQ(take_log(), (Log{"reinvite 0 A"}));
        EXPECT_EQ(listed(), (std::vector<const PhoneCall*>{a}));
        // The far end refuses the hold with 488: the call is back with its media.
        EXPECT_EQ(line_post(l_, LNE_INVITE_FAIL), 0);
        EXPECT_EQ(l_->state, LS_CONNECTED);
        EXPECT_EQ(l_->current_call, a);
        EXPECT_EQ(take_log(), (Log{"enable_media A"}));
        line_drop_call(l_, a);
    }
}

TEST_F(MultiCall, Mode5BlindTransferKeyDropsBothParties) {
    make_line(1, 5);
    l_->state = LS_REMOTE_RINGING;
    add_listed(make_call("P", CALL_ROLE_HELD));
    l_->current_call = make_call("C");
    l_->transfer_flag = 1;
    EXPECT_EQ(line_post(l_, LUE_BLIND_TRANSFER), 0);
    EXPECT_EQ(l_->state, LS_IDLE);
    EXPECT_EQ(take_log(), (Log{"bye P", "cancel C"}));
    EXPECT_EQ(l_->current_call, nullptr);
    EXPECT_TRUE(l_->calls.empty());
    EXPECT_EQ(l_->transfer_flag, 0);
}

TEST_F(MultiCall, Mode4FlashGoesToTheServerAndAResumeEndsTheCall) {
    make_line(1, 4);
    l_->state = LS_CONNECTED;
    l_->current_call = make_call("A");
    EXPECT_EQ(line_post(l_, LUE_HOOK_FLASH), 0);
    EXPECT_EQ(take_log(), (Log{"flashhook"}));
    EXPECT_EQ(l_->state, LS_CONNECTED);
    EXPECT_EQ(line_post(l_, LNE_RETRIEVE), 0);
    EXPECT_EQ(take_log(), (Log{"bye A"}));
    EXPECT_EQ(l_->state, LS_IDLE_IN_HELD);
    l_->current_call = make_call("N");
    EXPECT_EQ(line_post(l_, LNE_CALL_IN), 0);
    EXPECT_EQ(take_log(), (Log{"connect N"}));
    EXPECT_EQ(l_->state, LS_CONNECTED);
    line_drop_call(l_, current_call_of(*l_));
}

TEST_F(MultiCall, Mode1RefersTheTargetAtOnce) {
    make_line(1, 1);
    l_->state = LS_CT_DIAL;
    add_listed(make_call("A", CALL_ROLE_HELD));
    l_->transfer_flag = 1;
    l_->input = "3003#";
    EXPECT_EQ(line_post(l_, LUE_INPUT), 0);
    EXPECT_EQ(l_->state, LS_IDLE);
    EXPECT_EQ(take_log(), (Log{"refer A 3003# - -"}));  // mode 1 takes the number as typed
    EXPECT_EQ(l_->ct_sessions.size(), 1u);
}

TEST_F(MultiCall, Mode2ConferenceKeyRefersTheCurrentPartyToTheServerConference) {
    make_line(1, 2);
    l_->state = LS_CONNECTED;
    PhoneCall* h = make_call("H", CALL_ROLE_HELD);
    ASSERT_TRUE(give_dialog(h, "h7", "1001", "3003", "lt", "rt"));
    add_listed(h);
    l_->current_call = make_call("A");
    EXPECT_EQ(line_post(l_, LUE_CONF), 0);
    EXPECT_EQ(take_log(), (Log{"refer A conf_1001 h7;to-tag=rt;from-tag=lt -"}));
    EXPECT_EQ(l_->state, LS_CONNECTED);
    EXPECT_EQ(l_->transfer_flag, 2);
    line_drop_call(l_, current_call_of(*l_));
}

}  // namespace
