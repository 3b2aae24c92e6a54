// The line tables against a transcription of the line state machine as its description gives
// it: the default table row by row, and each mode table as the description states it (the
// default op array of a state, or a mode array given by its differences from the default one or
// in full). On top of that, the rows and entries added so that no answer goes unacknowledged
// and no line sticks in a state without a way out.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "vub/line/line_events.h"
#include "vub/line/line_tables.h"

namespace {
struct row {
    int state, event;
    std::string handler;
    int next;
    auto key() const { return std::tie(state, event, handler, next); }
    bool operator<(const row& o) const { return key() < o.key(); }
    bool operator==(const row& o) const { return key() == o.key(); }
};

// state event handler next, one row per line.
const char* const kDefaultTable = R"(
0 0 on_idle_lue_hook_on 3
0 25 on_idle_lne_disconnect 2
0 26 on_idle_lne_call_in 11
0 23 on_idle_lne_refresh 0
0 42 on_idle_lne_local_ring 17
0 24 on_idle_lne_connect 0
0 11 on_idle_lue_logout 19
0 38 on_idle_lne_retrieve 21
0 18 on_idle_lue_retrieve 9
0 51 on_registry_fail 23
0 20 on_hw_fail 26
2 0 on_idle_error_lue_hook_on 4
2 24 on_idle_error_lne_connect 0
2 26 on_idle_lne_call_in 11
2 46 on_idle_error_lne_auth 2
2 47 on_idle_error_lne_reauth 2
2 48 on_idle_error_lne_errid 2
2 51 on_registry_fail 23
2 20 on_hw_fail 26
3 1 on_dial_lue_hook_off 0
3 7 on_dial_lue_input 5
3 25 on_dial_lne_disconnect 4
3 3 on_dial_lue_hold 9
3 2 on_dial_lue_hook_flash 9
3 18 on_dial_lue_hook_flash 9
3 4 on_dial_lue_transfer 14
3 23 on_dial_lne_refresh 3
3 38 on_dial_lne_retrieve 9
3 26 on_dial_lne_call_in 11
4 7 on_dial_lue_input 5
4 1 on_dial_error_lue_hook_off 2
4 24 on_dial_error_lne_connect 3
5 1 on_dialing_lue_hook_off 0
5 22 on_dialing_lne_timeout 10
5 28 on_dialing_lne_remote_busy 6
5 31 on_dialing_lne_remote_ringing 7
5 32 on_dialing_lne_remote_in_prog 8
5 33 on_dialing_lne_remote_answer 9
5 36 on_dialing_lne_held 24
5 2 on_dialing_lue_hook_flash 5
5 4 on_dialing_lue_transfer 9
6 1 on_remote_busy_lue_hook_off 0
6 25 on_remote_busy_lne_disconnect 4
6 43 on_remote_busy_lne_local_timeout 0
6 2 on_remote_busy_lue_hook_flash 6
6 4 on_remote_busy_lue_transfer 9
6 18 on_call_end_lue_retrieve 9
7 1 on_remote_ringing_lue_hook_off 0
7 33 on_remote_ringing_lne_remote_answer 9
7 22 on_remote_ringing_lne_timeout 10
7 50 on_remote_ringing_lne_timeout 10
7 28 on_remote_ringing_lne_remote_busy 6
7 2 on_remote_ringing_lue_hook_flash 7
7 4 on_remote_ringing_lue_transfer 9
7 32 on_remote_ringing_lne_remote_in_prog 8
7 36 on_remote_ringing_lue_held 25
8 1 on_remote_in_prog_lue_hook_off 0
8 33 on_remote_in_prog_lne_remote_answer 9
8 22 on_remote_in_prog_lne_timeout 10
8 50 on_remote_in_prog_lne_timeout 10
8 28 on_remote_in_prog_lne_remote_busy 6
8 2 on_remote_in_prog_lue_hook_flash 8
8 7 on_connected_lue_input 8
8 4 on_remote_in_prog_lue_transfer 9
9 1 on_connected_lue_hook_off 0
9 7 on_connected_lue_input 9
9 27 on_connected_lne_call_end 10
9 39 on_connected_retrieve_fail 10
9 3 on_connected_lue_hold 12
9 2 on_connected_lue_hook_flash 3
9 18 on_connected_lue_hook_flash 3
9 4 on_connected_lue_transfer 14
9 36 on_connected_lne_held 13
9 23 on_connected_lne_refresh 9
9 8 on_connected_lue_local_conf 18
9 43 on_connected_lne_gen_indication_tone 9
9 12 on_connected_lue_t38 9
9 40 on_connected_retrieve_fail 10
9 13 on_connected_dispatching_keep_hold 9
9 14 on_connected_dispatching_keep_reject 9
9 15 on_connected_dispatching_keep_wait 9
9 16 on_connected_dispatching_drop_answer 9
9 17 on_connected_dispatching_hold_answer 9
10 1 on_call_end_lue_hook_off 0
10 25 on_call_end_lne_disconnect 4
10 43 on_call_end_lne_local_timeout 0
10 2 on_call_end_lue_hook_flash 9
10 18 on_call_end_lue_retrieve 9
10 38 on_call_end_lne_retrieve 9
11 0 on_ringing_lue_hook_on 9
11 27 on_ringing_lne_call_end 0
11 1 on_ringing_lue_hook_off 0
11 19 on_ringing_lue_dnd 0
11 43 on_ringing_noresponse_timeout 0
11 52 on_ringing_noanswer_forward 0
11 23 on_ringing_call_in 11
21 0 on_retrieving_lue_hook_on 9
21 27 on_retrieving_lne_call_end 0
21 1 on_retrieving_lue_hook_off 0
21 43 on_retrieving_noresponse_timeout 0
12 3 on_holding_lue_hold 9
12 36 on_holding_lne_held 13
12 1 on_holding_lue_hook_off 0
12 2 on_holding_lue_hook_flash 3
12 27 on_holding_lne_call_end 10
12 23 on_holding_lne_refresh 10
12 38 on_holding_lne_retrieve 9
12 7 on_holding_lue_input 5
13 1 on_held_lue_hook_off 0
13 38 on_held_lne_retrieve 9
13 27 on_held_lne_call_end 10
13 2 on_held_lue_hook_flash 13
13 23 on_held_lne_refresh 13
24 1 on_held_lue_hook_off 0
24 38 on_dialing_lne_remote_answer 9
24 27 on_held_lne_call_end 10
25 1 on_held_lue_hook_off 0
25 38 on_dialing_lne_remote_answer 9
25 27 on_held_lne_call_end 10
14 1 on_ct_dial_lue_hook_off 0
14 7 on_ct_dial_lue_input 15
14 4 on_ct_dial_lue_transfer 9
15 1 on_ct_waiting_lue_hook_off 0
15 41 on_ct_waiting_lne_ct_wt_timeout 5
17 0 on_local_ringing_lue_hook_on 9
17 27 on_local_ringing_lne_call_end 0
18 1 on_local_conf_lue_hook_off 0
18 27 on_local_conf_lne_call_end 9
18 23 on_local_conf_lne_refresh 9
19 10 on_logout_lue_login 2
26 0 on_idle_error_lue_hook_on 4
26 21 on_hw_fail 0
)";

using op_list = std::vector<std::tuple<int, std::string, int>>;  // event, handler, next

std::map<int, op_list> default_arrays() {
    std::map<int, op_list> arrays;
    std::istringstream in(kDefaultTable);
    int s, e, n;
    std::string h;
    while (in >> s >> e >> h >> n) arrays[s].emplace_back(e, h, n);
    return arrays;
}

// A mode's op array as a difference from the default array of the same state.
struct diff {
    std::map<int, std::pair<std::string, int>> replace;
    std::set<int> remove;
    op_list add;
};

op_list patch(const op_list& base, const diff& d) {
    op_list out;
    for (auto [e, h, n] : base) {
        if (d.remove.count(e)) continue;
        if (auto it = d.replace.find(e); it != d.replace.end()) std::tie(h, n) = it->second;
        out.emplace_back(e, h, n);
    }
    out.insert(out.end(), d.add.begin(), d.add.end());
    return out;
}

// "Rows x, y ... as in the default array" plus replaced and added rows.
op_list keep(const op_list& base, std::set<int> kept, const diff& d) {
    diff all = d;
    for (const auto& [e, h, n] : base)
        if (!kept.count(e) && !d.replace.count(e)) all.remove.insert(e);
    return patch(base, all);
}

struct mode_table {
    std::vector<int> default_states;
    std::map<int, op_list> own;
};

std::vector<row> rows_of(const mode_table& m, const std::map<int, op_list>& def) {
    std::vector<row> out;
    for (int s : m.default_states)
        for (const auto& [e, h, n] : def.at(s)) out.push_back({s, e, h, n});
    for (const auto& [s, ops] : m.own)
        for (const auto& [e, h, n] : ops) out.push_back({s, e, h, n});
    return out;
}

// The tables as described.
std::vector<mode_table> described() {
    const auto def = default_arrays();
    std::vector<mode_table> t(6);
    for (const auto& [s, ops] : def) t[0].default_states.push_back(s);

    t[1].default_states = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 21, 12, 13, 24, 17, 18};
    t[1].own[14] = patch(def.at(14), {{{7, {"on_mode1_ct_dial_lue_input", 0}}}, {}, {}});

    t[2].default_states = {2, 4, 6, 7, 8, 10, 11, 21, 12, 24, 14, 15, 17, 19};
    t[2].own[22] = {{0, "on_idle_error_lue_hook_on", 22},
                    {24, "on_idle_error_lne_connect", 0},
                    {26, "on_idle_lne_call_in", 11},
                    {25, "on_idle_lne_disconnect", 2},
                    {46, "on_idle_error_lne_auth", 23},
                    {47, "on_idle_error_lne_reauth", 23},
                    {48, "on_idle_error_lne_errid", 23},
                    {51, "on_registry_fail", 23},
                    {20, "on_hw_fail", 26}};
    t[2].own[0] = patch(def.at(0), {{}, {24, 18, 20}, {}});
    t[2].own[23] = {{46, "on_idle_error_lne_auth", 23},
                    {47, "on_idle_error_lne_reauth", 23},
                    {48, "on_idle_error_lne_errid", 23},
                    {24, "on_idle_error_lne_connect", 0},
                    {0, "on_idle_error_lue_hook_on", 23},
                    {25, "on_idle_lne_disconnect", 2},
                    {20, "on_hw_fail", 26}};
    t[2].own[3] = patch(def.at(3), {{{7, {"on_mode2_dial_lue_input", 5}}}, {26}, {}});
    t[2].own[5] = patch(def.at(5), {{{1, {"on_mode2_dialing_lue_hook_off", 0}}},
                                    {36},
                                    {{41, "on_ct_waiting_lne_ct_wt_timeout", 5}}});
    t[2].own[9] = keep(
        def.at(9), {1, 7, 27, 3, 2, 18, 36, 23},
        {{{4, {"on_mode2_connected_lue_transfer", 0}}, {8, {"on_mode2_connected_lue_conf", 9}}},
         {},
         {}});
    t[2].own[13] = patch(def.at(13), {{}, {}, {{28, "on_mode2_on_held_lne_remote_busy", 6}}});
    t[2].own[16] = {{44, "on_mode2_conf_waiting_lne_success", 9},
                    {45, "on_mode2_conf_waiting_lne_fail", 9}};

    t[3].default_states = {0, 2, 3, 4, 5, 6, 7, 8, 10, 11, 21, 12, 13, 24, 14, 15, 17, 18, 19};
    t[3].own[9] = keep(def.at(9), {1, 7, 27, 3, 2, 18, 36, 23, 8},
                       {{{4, {"on_mode3_connected_lue_transfer", 0}}},
                        {},
                        {{5, "on_mode3_connected_lue_transfer_ex", 14}}});

    t[4].default_states = {0, 2, 3, 4, 5, 6, 7, 8, 10, 11, 21, 12, 13, 24, 14, 15, 17, 18, 19};
    t[4].own[1] = {{0, "on_idle_lue_hook_on", 3},
                   {25, "on_idle_lne_disconnect", 2},
                   {26, "mode4_on_idle_in_held_lne_call_in", 9},
                   {42, "on_idle_lne_local_ring", 17},
                   {24, "on_idle_lne_connect", 0},
                   {11, "on_idle_lue_logout", 19},
                   {38, "on_idle_lne_retrieve", 21}};
    t[4].own[20] = {{1, "on_dial_lue_hook_off", 0},
                    {7, "on_mode4_refer_lue_input", 20},
                    {25, "on_dial_lne_disconnect", 4},
                    {28, "on_dialing_lne_remote_busy", 6},
                    {27, "on_connected_lne_call_end", 10}};
    t[4].own[9] = keep(def.at(9), {1, 7, 27, 3, 36, 23},
                       {{{2, {"on_mode4_connected_lue_hook_flash", 9}}},
                        {},
                        {{38, "mode4_on_connected_lne_retrieve", 1}}});

    t[5].default_states = {0, 2, 4, 6, 10, 11, 21, 13, 17, 18, 19};
    t[5].own[3] = patch(def.at(3), {{{7, {"mode5_on_dial_lue_input", 5}}},
                                    {18, 26},
                                    {{49, "mode5_on_dial_lne_invite_fail", 9}}});
    t[5].own[5] = patch(def.at(5), {{}, {36}, {{6, "mode5_on_dialing_lue_blind_transfer", 0}}});
    t[5].own[7] = patch(def.at(7),
                        {{}, {50, 32, 36}, {{6, "mode5_on_remote_ringing_lue_blind_transfer", 0}}});
    t[5].own[8] =
        patch(def.at(8), {{}, {50, 7}, {{6, "mode5_on_remote_in_prog_lue_blind_transfer", 0}}});
    t[5].own[9] = keep(
        def.at(9), {1, 7, 27, 4, 36, 23, 8, 43},
        {{{3, {"mode5_on_connected_lue_hold", 12}}, {2, {"mode5_on_connected_lue_hook_flash", 3}}},
         {},
         {{28, "mode5_on_connected_lne_remote_busy", 6}}});
    t[5].own[12] = keep(
        def.at(12), {3, 36, 1, 2, 27},
        {{{38, {"mode5_on_holding_lne_retrieve", 9}}, {23, {"mode5_on_holding_lne_refresh", 10}}},
         {},
         {{49, "mode5_on_holding_lne_invite_fail", 9},
          {28, "mode5_on_holding_lne_remote_busy", 6}}});
    t[5].own[14] = patch(def.at(14), {{{7, {"mode5_on_ct_dial_lue_input", 15}}}, {}, {}});
    t[5].own[15] = {{1, "mode5_on_ct_waiting_lue_hook_off", 0},
                    {6, "mode5_on_ct_waiting_lue_hook_off", 0},
                    {3, "mode5_on_ct_waiting_lue_hook_off", 0},
                    {31, "on_dialing_lne_remote_ringing", 15},
                    {33, "on_remote_ringing_lne_remote_answer", 9},
                    {28, "on_remote_ringing_lne_remote_busy", 6}};
    return t;
}

// What this system adds to the described tables.
std::vector<mode_table> mended() {
    std::vector<mode_table> t = described();
    const std::tuple<int, std::string, int> held_answer{36, "on_dialing_lne_held", 24};
    // A 200 that holds the call while this side's INVITE waits in LS_REMOTE_IN_PROG is taken
    // in the default array (expected_rows), in mode 2's LS_DIALING and in mode 5's outgoing-call
    // states.
    t[2].own[5].push_back(held_answer);
    for (int s : {5, 7, 8, 15}) t[5].own[s].push_back(held_answer);
    t[5].default_states.push_back(24);
    // Entries for the states the rows lead into.
    for (int s : {19, 25, 26}) t[1].default_states.push_back(s);
    for (int m : {2, 3, 4}) t[m].default_states.insert(t[m].default_states.end(), {25, 26});
    t[5].default_states.push_back(26);
    return t;
}

std::vector<row> expected_rows(int mode) {
    auto def = default_arrays();
    auto t = mended();
    // The default table's LS_REMOTE_IN_PROG array carries the held answer as well.
    def[8].push_back({36, "on_dialing_lne_held", 24});
    std::vector<row> r = rows_of(t[mode], def);
    std::sort(r.begin(), r.end());
    return r;
}

std::vector<row> actual_rows(int mode) {
    std::vector<row> r;
    for (const line_table_row& x : line_table_dump(line_state_handle_of_mode(mode)))
        r.push_back({x.state, x.event, x.handler ? x.handler : "(unnamed)", x.next_state});
    std::sort(r.begin(), r.end());
    return r;
}

std::string show(const row& r) {
    std::ostringstream o;
    o << line_state_name(r.state) << " " << line_event_name(r.event) << " " << r.handler << " "
      << line_state_name(r.next);
    return o.str();
}
}  // namespace

TEST(LineTables, EveryTableMatchesItsDescription) {
    for (int mode = 0; mode <= 5; ++mode) {
        const std::vector<row> want = expected_rows(mode), got = actual_rows(mode);
        std::vector<row> missing, extra;
        std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                            std::back_inserter(missing));
        std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                            std::back_inserter(extra));
        for (const row& r : missing) ADD_FAILURE() << "mode " << mode << " lacks " << show(r);
        for (const row& r : extra) ADD_FAILURE() << "mode " << mode << " has extra " << show(r);
        EXPECT_EQ(want.size(), got.size()) << "mode " << mode;
    }
}

TEST(LineTables, DumpListsModeStateEventHandlerAndNextState) {
    std::ostringstream dump;
    size_t total = 0;
    for (int mode = 0; mode <= 5; ++mode)
        for (const line_table_row& r : line_table_dump(line_state_handle_of_mode(mode))) {
            ASSERT_NE(r.handler, nullptr) << "mode " << mode << " state " << r.state;
            dump << mode << " " << line_state_name(r.state) << " " << line_event_name(r.event)
                 << " " << r.handler << " " << line_state_name(r.next_state) << "\n";
            ++total;
        }
    // The default table has 133 rows with the held answer of LS_REMOTE_IN_PROG.
    EXPECT_EQ(line_table_dump(&default_line_state_handle).size(), 133u);
    EXPECT_GT(total, 600u);
    std::printf("%s", dump.str().c_str());
}

TEST(LineTables, NoStateOrStateEventPairTwiceInOneTable) {
    for (int mode = 0; mode <= 5; ++mode) {
        const state_handle* h = line_state_handle_of_mode(mode);
        std::set<int> states;
        for (const state_entry* e = h->entries; e->ops != nullptr; ++e) {
            EXPECT_TRUE(states.insert(e->state).second)
                << "mode " << mode << " has two entries for " << line_state_name(e->state);
            std::set<int> events;
            for (const state_op* op = e->ops; op->handler != nullptr; ++op) {
                EXPECT_TRUE(events.insert(op->event).second)
                    << "mode " << mode << " " << line_state_name(e->state) << " has two rows for "
                    << line_event_name(op->event);
                EXPECT_GE(op->next_state, 0);
                EXPECT_LT(op->next_state, LINE_STATE_COUNT);
            }
        }
    }
}

TEST(LineTables, EveryStateARowLeadsIntoHasAnEntry) {
    for (int mode = 0; mode <= 5; ++mode) {
        const state_handle* h = line_state_handle_of_mode(mode);
        std::set<int> states;
        for (const state_entry* e = h->entries; e->ops != nullptr; ++e) states.insert(e->state);
        for (const state_entry* e = h->entries; e->ops != nullptr; ++e)
            for (const state_op* op = e->ops; op->handler != nullptr; ++op) {
                // LNE_REGISTRY_FAIL is posted in mode 2 only.
                if (op->event == LNE_REGISTRY_FAIL && mode != 2) continue;
                EXPECT_TRUE(states.count(op->next_state))
                    << "mode " << mode << ": " << line_state_name(e->state) << " "
                    << line_event_name(op->event) << " leads into "
                    << line_state_name(op->next_state) << ", which has no entry";
            }
    }
}

TEST(LineTables, HeldAnswerIsTakenWhereverAnOutgoingInviteWaits) {
    for (int mode = 0; mode <= 5; ++mode)
        for (int s : {LS_DIALING, LS_REMOTE_RINGING, LS_REMOTE_IN_PROG}) {
            bool found = false;
            for (const line_table_row& r : line_table_dump(line_state_handle_of_mode(mode)))
                found |= r.state == s && r.event == LNE_HELD;
            EXPECT_TRUE(found) << "mode " << mode << " " << line_state_name(s);
        }
}

TEST(LineTables, NumberingOfStatesAndEvents) {
    const std::pair<int, const char*> cases[] = {
        {LS_IDLE, "LS_IDLE"},
        {LS_IDLE_IN_HELD, "LS_IDLE_IN_HELD"},
        {LS_CONF_WAITING, "LS_CONF_WAITING"},
        {LS_REFER, "LS_REFER"},
        {LS_HELD_ON_REMOTE_RINGING, "LS_HELD_ON_REMOTE_RINGING"},
        {LS_HW_FAIL, "LS_HW_FAIL"},
    };
    for (auto [n, name] : cases) EXPECT_STREQ(line_state_name(n), name);
    const std::pair<int, const char*> events[] = {
        {0, "LUE_HOOK_ON"},        {5, "LUE_TRANSFER_EX"},
        {9, "LUE_RESERVED_9"},     {21, "LUE_HW_OK"},
        {22, "LNE_TIMEOUT"},       {29, "LNE_RESERVED_29"},
        {37, "LNE_HELD_TIMER"},    {43, "LNE_LOCAL_TIMEOUT"},
        {51, "LNE_REGISTRY_FAIL"}, {52, "LNE_NOANSWER_FORWARD"},
    };
    for (auto [n, name] : events) EXPECT_STREQ(line_event_name(n), name);
    EXPECT_STREQ(line_event_name(53), "?");
    EXPECT_STREQ(line_state_name(-1), "?");
}
