// The line machine as the lines run it: posts through the active table, refusals, the state
// report after every transition, the line searches and the line timers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_fixture.h"
#include "vub/core/state.h"
#include "vub/line/line_events.h"
#include "vub/line/line_multi.h"
#include "vub/line/line_state_report.h"
#include "vub/phone/callobj.h"

using namespace std::string_literals;

namespace {
// Call operations that always go out, for the cases that need a call taken back or placed.
struct OpsThatSucceed {
    LineCallOps saved = g_line_call_ops;
    OpsThatSucceed() {
        g_line_call_ops.reinvite = [](line*, int) { return 0; };
        g_line_call_ops.invite = [](line*, std::string&) { return 0; };
        g_line_call_ops.connect = [](line*) { return 0; };
    }
    ~OpsThatSucceed() { g_line_call_ops = saved; }
};

std::string report(const char* name, const std::string& text = "") {
    return "STATE CCP/1.0\nphone-state: "s + name + "\n" + text + "\n\n" + '\0';
}
}  // namespace

TEST_F(LineFixture, StartStateDependsOnUiAndMode) {
    const struct {
        int ui, mode, state;
    } cases[] = {{2, 2, LS_START_IN_PROGRESS},
                 {2, 0, LS_IDLE_ERROR},
                 {2, 3, LS_IDLE_ERROR},
                 {0, 2, LS_IDLE_ERROR},
                 {1, 2, LS_IDLE_ERROR}};
    for (auto c : cases) {
        gi_old_ui = c.ui;
        gi_omode = c.mode;
        line l;
        EXPECT_EQ(line_init(&l, &the_app), 0);
        EXPECT_EQ(l.state, c.state) << "ui " << c.ui << " mode " << c.mode;
        EXPECT_STREQ(l.type_name, "line");
        EXPECT_EQ(l.magic, OBJ_MAGIC_INIT);
        line_destroy(&l);
    }
}

TEST_F(LineFixture, EveryTransitionSendsAStateReportWithTheNewUi) {
    line* l = make_line(2);
    ASSERT_EQ(next(), "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n");
    l->state = LS_IDLE;
    // A transition that keeps the state is reported as well (the refresh adds the line of
    // waiting calls).
    EXPECT_EQ(line_post(l, LNE_REFRESH), 0);
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_EQ(next(), report("IDLE", "pending: \n"));
    line_state_text_append(l, "number: 123\n");
    EXPECT_EQ(line_post(l, LUE_HOOK_ON), 0);
    EXPECT_EQ(l->state, LS_DIAL);
    EXPECT_EQ(next(), report("DIAL", "number: 123\n"));
    // The next report starts from an empty state text: only the hang-up's pending-call line.
    EXPECT_EQ(line_post(l, LUE_HOOK_OFF), 0);
    EXPECT_EQ(next(), report("IDLE", "pending: \n"));
    // A state without a UI name.
    l->state = LS_DIALING;
    EXPECT_EQ(line_post(l, LNE_HELD), 0);
    EXPECT_EQ(l->state, LS_HELD_ON_DIALING);
    EXPECT_EQ(next(), report("UNKNOWN"));
}

TEST_F(LineFixture, EventWithoutRowOrRefusedByItsHandlerChangesNothing) {
    line* l = make_line(2);
    (void)next();
    l->state = LS_IDLE;
    for (int e : std::initializer_list<int>{LUE_RESERVED_9, LNE_RESERVED_29, LNE_RESERVED_30,
                                            LNE_RESERVED_34, LNE_RESERVED_35, LNE_HELD_TIMER,
                                            LNE_CALL_END, -1, 53, 1000}) {
        EXPECT_EQ(line_post(l, e), -1) << e;
        EXPECT_EQ(l->state, LS_IDLE);
    }
    // The retrieve key on an idle line without a call to take back is refused.
    EXPECT_EQ(line_post(l, LUE_RETRIEVE), -1);
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_EQ(queued(), 0u);
    // With a held call it is taken: "dial", then the report of LS_CONNECTED.
    OpsThatSucceed ops;
    auto* held_call = new PhoneCall;  // no "T_OB_DTMF" word for it
    call_init(*held_call, l);
    held_call->is_pending = 2;
    l->calls.push_back(held_call);
    EXPECT_EQ(line_post(l, LUE_RETRIEVE), 0);
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(next(), "dial"s + '\0');
    EXPECT_EQ(next().rfind("STATE CCP/1.0\nphone-state: CONNECTED\n", 0), 0u);
    EXPECT_EQ(l->current_call, held_call);
    l->current_call = nullptr;
    call_destroy(held_call);
}

TEST_F(LineFixture, ClassicAndOldUiGetNoStateReports) {
    // Off hook: the style's own words (after the classic greeting) and no report after them.
    const struct {
        int ui;
        std::vector<std::string> words;
    } cases[] = {{0, {"RSIP", "dial"s + '\0', "dl"s + '\0'}}, {1, {"dl"s + '\0'}}};
    for (const auto& c : cases) {
        line* l = make_line(c.ui);
        l->state = LS_IDLE;
        EXPECT_EQ(line_post(l, LUE_HOOK_ON), 0);
        EXPECT_EQ(l->state, LS_DIAL);
        for (const std::string& w : c.words) EXPECT_EQ(next(), w) << "ui " << c.ui;
        EXPECT_EQ(queued(), 0u) << "ui " << c.ui;
        drop_line();
    }
}

TEST_F(LineFixture, RegistrationOutcomesPerModeAndUi) {
    // Mode 2 with the new UI: a REGISTER time-out moves an idle line to LS_REGISTRY_FAIL.
    line* l = make_line(2, 2);
    l->state = LS_IDLE;
    EXPECT_EQ(line_post(l, LNE_REGISTRY_FAIL), 0);
    EXPECT_EQ(l->state, LS_REGISTRY_FAIL);
    EXPECT_EQ(line_post(l, LNE_CONNECT), 0);
    EXPECT_EQ(l->state, LS_IDLE);
    // Elsewhere LNE_DISCONNECT takes it to LS_IDLE_ERROR.
    gi_omode = 0;
    line_tables_install();
    EXPECT_EQ(line_post(l, LNE_DISCONNECT), 0);
    EXPECT_EQ(l->state, LS_IDLE_ERROR);
}

TEST_F(LineFixture, WalksThroughTheTables) {
    const struct {
        int mode, from;
        std::vector<int> events;
        int to;
    } cases[] = {
        {0, LS_IDLE, {LUE_HW_FAIL}, LS_HW_FAIL},
        {0, LS_IDLE, {LUE_HW_FAIL, LUE_HOOK_ON}, LS_DIAL_ERROR},
        {0, LS_IDLE, {LUE_HW_FAIL, LUE_HW_OK}, LS_IDLE},
        {1, LS_CT_DIAL, {LUE_INPUT}, LS_IDLE},
        {0, LS_CT_DIAL, {LUE_INPUT}, LS_CT_WAITING},
        // States the mode tables lead into without an entry of their own take the default's.
        {1, LS_IDLE, {LUE_HW_FAIL, LUE_HW_OK}, LS_IDLE},
        {1, LS_IDLE, {LUE_LOGOUT, LUE_LOGIN}, LS_IDLE_ERROR},
        {3, LS_REMOTE_RINGING, {LNE_HELD, LUE_HOOK_OFF}, LS_IDLE},
        {5, LS_DIALING, {LNE_HELD, LNE_RETRIEVE}, LS_CONNECTED},
        {2, LS_DIALING, {LNE_HELD, LNE_CALL_END}, LS_CALL_END},
        {0, LS_REMOTE_IN_PROG, {LNE_HELD, LNE_RETRIEVE}, LS_CONNECTED},
        {4, LS_CONNECTED, {LNE_RETRIEVE, LNE_CALL_IN}, LS_CONNECTED},
        {2, LS_CONNECTED, {LUE_T38}, LS_CONNECTED},
    };
    line* l = make_line(0);
    for (const auto& c : cases) {
        gi_omode = c.mode;
        line_tables_install();
        l->state = c.from;
        for (int e : c.events) line_post(l, e);
        EXPECT_EQ(l->state, c.to) << "mode " << c.mode << " from " << line_state_name(c.from);
    }
}

TEST_F(LineFixture, ChangeStateReachesEveryLineOfAGroup) {
    line_tables_install();
    line a, b, c;
    line_init(&a, &the_app);
    line_init(&b, &the_app);
    line_init(&c, &the_app);
    a.state = LS_IDLE;
    b.state = LS_CONNECTED;  // no row for LNE_DISCONNECT
    c.state = LS_DIAL;
    klist group;
    klist_init(&group, KLIST_UNSORTED, nullptr, nullptr);
    for (line* x : {&a, &b, &c}) klist_push_back(&group, x);
    int event = LNE_DISCONNECT;
    klist_do(&group, &event, line_change_state);
    EXPECT_EQ(a.state, LS_IDLE_ERROR);
    EXPECT_EQ(b.state, LS_CONNECTED);
    EXPECT_EQ(c.state, LS_DIAL_ERROR);
    klist_destroy(&group);
    for (line* x : {&a, &b, &c}) line_destroy(x);
}

TEST_F(LineFixture, IdleLineSearches) {
    line_tables_install();
    line lines[3];
    for (line& x : lines) {
        line_init(&x, &the_app);
        x.state = LS_IDLE;
    }
    auto pick2 = [&](std::initializer_list<int> made) {
        line* chosen = nullptr;
        int i = 0;
        for (int m : made) lines[i++].calls_made = m;
        for (int k = 0; k < i; ++k) line_search_idle2(&lines[k], &chosen, nullptr);
        return chosen;
    };
    EXPECT_EQ(pick2({2, 1, 1}), &lines[2]);
    EXPECT_EQ(pick2({1, 2}), &lines[0]);
    line* chosen = nullptr;
    for (line& x : lines) line_search_min_pending(&x, &chosen, nullptr);
    EXPECT_EQ(chosen, &lines[0]);

    int one = 1;
    lines[0].number = 1;
    lines[0].hw_disabled = 1;
    EXPECT_NE(line_search_idle(&lines[0], nullptr, nullptr), 0);
    EXPECT_NE(line_search_default_and_idle(&lines[0], &one, nullptr), 0);
    EXPECT_NE(match_idle_line_by_id(&lines[0], &one, nullptr), 0);
    EXPECT_EQ(line_search_error_idle(&lines[0], nullptr, nullptr), 0);
    lines[0].hw_disabled = 0;
    EXPECT_EQ(line_search_default_and_idle(&lines[0], &one, nullptr), 0);
    int two = 2;
    EXPECT_NE(line_search_default_and_idle(&lines[0], &two, nullptr), 0);

    // A dialling line takes a call with user type 2, where its table has a row for it.
    lines[1].state = LS_DIAL;
    EXPECT_NE(line_search_idle(&lines[1], nullptr, nullptr), 0);
    gi_user_type = 2;
    EXPECT_EQ(line_search_idle(&lines[1], nullptr, nullptr), 0);
    lines[1].hw_disabled = 1;
    chosen = nullptr;
    line_search_idle2(&lines[1], &chosen, nullptr);
    EXPECT_EQ(chosen, &lines[1]);
    for (int mode : {2, 5}) {
        gi_omode = mode;
        line_tables_install();
        lines[1].hw_disabled = 0;
        EXPECT_NE(line_search_idle(&lines[1], nullptr, nullptr), 0) << "mode " << mode;
    }
    for (line& x : lines) line_destroy(&x);
}

TEST_F(LineFixture, TimersPostTheirEventsOnce) {
    line* l = make_line(0);
    OpsThatSucceed ops;  // the flash holds the call, the transfer wait places one
    const struct {
        ktimer_fn fn;
        int from, to;
    } cases[] = {
        {line_hook_on_timer, LS_IDLE, LS_DIAL},
        {line_hook_off_timer, LS_DIAL, LS_IDLE},
        {line_hook_flash_timer, LS_CONNECTED, LS_DIAL},
        {line_ct_waiting_timeout, LS_CT_WAITING, LS_DIALING},
        {line_call_end_timeout_timer, LS_CALL_END, LS_IDLE},
        {line_incoming_call_noresponse_timeout, LS_RINGING, LS_IDLE},
        {line_incoming_call_noanswer_forward, LS_RINGING, LS_IDLE},
        {lne_indication_tone_timer, LS_CONNECTED, LS_CONNECTED},
        {lne_caller_drop_call_timer, LS_REMOTE_RINGING, LS_CALL_END},
    };
    for (const auto& c : cases) {
        l->state = c.from;
        // A call for the handlers that need one; those that end it free it.
        auto* call = new PhoneCall;
        call_init(*call, l);
        l->current_call = call;
        EXPECT_EQ(c.fn(l), 0);
        EXPECT_EQ(l->state, c.to);
        const bool listed = !l->calls.empty() && l->calls.front() == call;
        if (l->current_call == call || listed) call_destroy(call);
        l->current_call = nullptr;
        l->calls.clear();
    }
}

TEST_F(LineFixture, RetrieveKeyWithoutACallToTakeBackIsRefused) {
    line* l = make_line(0);
    (void)next();
    OpsThatSucceed ops;
    PhoneCall* held_call = call_create(l);
    held_call->is_pending = 2;
    const struct {
        int ui, state, event;
        bool with_call;
        int to;
    } cases[] = {
        {0, LS_IDLE, LUE_RETRIEVE, false, LS_IDLE},
        {0, LS_DIAL, LUE_RETRIEVE, false, LS_DIAL},
        {0, LS_DIAL, LUE_HOOK_FLASH, false, LS_DIAL},
        {0, LS_DIAL, LUE_HOLD, false, LS_DIAL},
        {0, LS_DIAL, LUE_TRANSFER, false, LS_DIAL},
        {0, LS_CALL_END, LUE_RETRIEVE, false, LS_CALL_END},
        {0, LS_REMOTE_BUSY, LUE_RETRIEVE, false, LS_REMOTE_BUSY},
        {1, LS_IDLE, LUE_RETRIEVE, true, LS_IDLE},  // the old UI takes no call back
        {0, LS_IDLE, LUE_RETRIEVE, true, LS_CONNECTED},
        {0, LS_CALL_END, LUE_RETRIEVE, true, LS_CONNECTED},
        {0, LS_DIAL, LUE_TRANSFER, true, LS_CT_DIAL},
    };
    for (const auto& c : cases) {
        gi_old_ui = c.ui;
        l->calls.clear();
        l->current_call = nullptr;
        if (c.with_call) l->calls.push_back(held_call);
        l->state = c.state;
        line_post(l, c.event);
        EXPECT_EQ(l->state, c.to) << line_state_name(c.state) << " " << line_event_name(c.event)
                                  << (c.with_call ? " with a call" : " without a call");
    }
    l->calls.clear();
    l->current_call = nullptr;
    call_destroy(held_call);
}

TEST_F(LineFixture, DestroyingALineDestroysItsListedCalls) {
    line* l = line_create(&the_app);
    for (int i = 0; i < 2; ++i) {
        PhoneCall* c = call_create(l);
        ASSERT_NE(c, nullptr);
        l->calls.push_back(c);
    }
    // The sanitizer build reports the calls if they outlive their line.
    EXPECT_EQ(line_destroy(l), 0);
    EXPECT_EQ(line_destroy(nullptr), -1);
}
