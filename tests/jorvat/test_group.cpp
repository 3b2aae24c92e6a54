#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jorvat/group.h"

namespace {

struct member : channel_obj {
    std::vector<std::string> seen;
};

int32_t note(ata_state_machine* o, const char* event, void* arg) {
    static_cast<member*>(o)->seen.push_back(std::string(event) + ":" + static_cast<char*>(arg));
    return 0;
}
const ata_event_entry TABLE[] = {{"PTTOut", note}, {nullptr, nullptr}};

struct Groups : ::testing::Test {
    std::vector<member> m = std::vector<member>(23);
    void SetUp() override {
        groups_init();
        for (size_t i = 0; i < m.size(); ++i) {
            ata_state_machine_init(&m[i]);
            _ata_load_state(&m[i], "S", TABLE, -1, 1);
            m[i].index = static_cast<int>(i);
        }
    }
    // The members go with the fixture: fresh groups hold none of them.
    void TearDown() override { groups_init(); }
};

char active[] = "ACTIVE";

TEST_F(Groups, AnEventReachesEveryMemberButTheSender) {
    talk_group* g = get_group_by_id(0);
    ASSERT_EQ(register_obj(g, &m[0], MEMBER_RADIO), 0);
    ASSERT_EQ(register_obj(g, &m[1], MEMBER_SFCLI), 0);
    ASSERT_EQ(register_obj(g, &m[2], MEMBER_GSM), 0);
    EXPECT_EQ(m[2].group_slot, 2);
    emit_event_to_group(g, m[0].group_slot, "PTTOut", active);
    EXPECT_TRUE(m[0].seen.empty());
    EXPECT_EQ(m[1].seen, std::vector<std::string>{"PTTOut:ACTIVE"});
    EXPECT_EQ(m[2].seen, std::vector<std::string>{"PTTOut:ACTIVE"});
}

TEST_F(Groups, GroupThreeAndAFullGroupRefuseAndTheRefusedHearNothing) {
    EXPECT_EQ(register_obj(get_group_by_id(3), &m[0], MEMBER_RADIO), -1);
    EXPECT_EQ(m[0].group_slot, -1);
    EXPECT_EQ(get_group_by_id(4), nullptr);
    EXPECT_EQ(get_group_by_id(-1), nullptr);
    talk_group* g = get_group_by_id(1);
    for (int i = 1; i <= 21; ++i) ASSERT_EQ(register_obj(g, &m[i], MEMBER_RADIO), 0);
    EXPECT_EQ(register_obj(g, &m[22], MEMBER_RADIO), -1);
    // The refused member holds no slot, so its posts reach slot 0 too, and it hears nothing.
    emit_event_to_group(g, m[22].group_slot, "PTTOut", active);
    EXPECT_EQ(m[1].seen.size(), 1u);
    EXPECT_EQ(m[21].seen.size(), 1u);
    emit_event_to_group(g, m[1].group_slot, "PTTOut", active);
    EXPECT_TRUE(m[22].seen.empty());
    // A freed slot is the next one taken.
    EXPECT_EQ(unregister_obj(g, &m[5]), 0);
    EXPECT_EQ(unregister_obj(g, &m[5]), -1);
    EXPECT_EQ(register_obj(g, &m[22], MEMBER_RADIO), 0);
    EXPECT_EQ(m[22].group_slot, 4);
}

TEST_F(Groups, SearchesSkipTheCallerAndFollowGroupThenSlotOrder) {
    talk_group* g0 = get_group_by_id(0);
    talk_group* g1 = get_group_by_id(1);
    register_obj(g0, &m[0], MEMBER_RADIO);
    register_obj(g0, &m[1], MEMBER_GSM);
    m[0].ptt_in = 1;
    EXPECT_EQ(find_obj_with_ptt_in_active(g0, m[0].group_slot), 0);
    EXPECT_EQ(find_obj_with_ptt_in_active(g0, m[1].group_slot), 1);
    EXPECT_EQ(find_ptt_in_active(g0), &m[0]);
    m[1].ptt_in = 1;
    m[0].ptt_in = 0;
    EXPECT_EQ(find_ptt_in_active(g0), nullptr);  // only radios count
    EXPECT_EQ(find_sfcli(), nullptr);
    register_obj(g1, &m[2], MEMBER_SFCLI);
    register_obj(g1, &m[3], MEMBER_SFCLI);
    EXPECT_EQ(find_sfcli(), &m[2]);
    register_obj(g0, &m[4], MEMBER_SFCLI);
    EXPECT_EQ(find_sfcli(), &m[4]);
}

}  // namespace
