#include <gtest/gtest.h>

#include <map>
#include <string>

#include "clock.h"
#include "jorvat/objs.h"

namespace {

TEST(Objects, IdentifiersFollowTheFixedOrderOfKinds) {
    struct row {
        std::map<std::string, std::string> keys;
        int sfcli, ptt, first_ptt, earphone, gsm, first_recorder, next, m_model;
    };
    const row rows[] = {
        {{}, 3, 3, 4, 0, 7, 0, 8, 0},
        {{{"SFLINE", ""}, {"PTT", ""}}, 0, 3, 1, 0, 4, 0, 5, 0},
        {{{"SFLINE", "4"}, {"PTT", "2"}}, 4, 2, 5, 0, 7, 0, 8, 1},
        {{{"SFLINE", "4"}, {"PTT", "1"}}, 4, 1, 5, 0, 6, 0, 7, 0},
        {{{"SFLINE", "0x2"}, {"PTT", "01"}}, 2, 1, 3, 0, 4, 0, 5, 0},
        {{{"EARPHONE", "1"}}, 3, 3, 4, 7, 8, 0, 9, 0},
        {{{"EARPHONE", "1"}, {"RECORDER", "1"}}, 3, 3, 4, 7, 8, 9, 12, 0},
        {{{"EARPHONE", "yes"}, {"RECORDER", "0"}}, 3, 3, 4, 0, 7, 0, 8, 0},
        // Counts beyond qd's control units, or below zero, are bounded.
        {{{"SFLINE", "99999999"}, {"PTT", "-4"}}, 19, 0, 20, 0, 20, 0, 21, 1},
    };
    for (const auto& r : rows) {
        jt::scratch s;
        for (const auto& [k, v] : r.keys) ASSERT_EQ(setsyscfg(k, v), 0);
        obj_plan p = plan_objs();
        const std::string what = r.keys.empty() ? "no keys" : r.keys.begin()->second;
        EXPECT_EQ(p.sfcli_count, r.sfcli) << what;
        EXPECT_EQ(p.ptt_count, r.ptt) << what;
        EXPECT_EQ(p.first_ptt_id, r.first_ptt) << what;
        EXPECT_EQ(p.earphone_id, r.earphone) << what;
        EXPECT_EQ(p.gsm_id, r.gsm) << what;
        EXPECT_EQ(p.first_recorder_id, r.first_recorder) << what;
        EXPECT_EQ(p.next_id, r.next) << what;
        EXPECT_EQ(p.m_model, r.m_model) << what;
    }
}

TEST(Objects, WorkModes) {
    struct row {
        const char* mode;
        const char* info;
        int roip, info_mode;
    };
    for (const row& r : {row{"PROXY", "2", 1, 2}, row{"proxy", "", 0, 0},
                         row{nullptr, nullptr, 0, 0}, row{"", "1", 0, 1}}) {
        jt::scratch s;
        if (r.mode) setsyscfg("ROIP_WORK_MODE", r.mode);
        if (r.info) setsyscfg("PTT_INFO_MODE", r.info);
        read_work_modes();
        EXPECT_EQ(roip_wm, r.roip);
        EXPECT_EQ(info_mode, r.info_mode);
    }
    roip_wm = info_mode = 0;
}

}  // namespace
