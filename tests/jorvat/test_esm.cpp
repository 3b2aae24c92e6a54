#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clock.h"
#include "jorvat/esm.h"

namespace {

struct probe : ata_state_machine {
    std::vector<std::string> seen;
};

int32_t note(ata_state_machine* o, const char* event, void* arg) {
    auto* p = static_cast<probe*>(o);
    p->seen.push_back(std::string(event) + (arg ? std::string(":") + static_cast<char*>(arg) : ""));
    return 7;
}
int32_t key(ata_state_machine* o, const char*, void* arg) {
    ata_collect_key(o, static_cast<const char*>(arg));
    return 0;
}

const ata_event_entry TABLE[] = {
    {"OnTimedOut", note}, {"GSMPWL", note}, {"Key", key}, {"Ping", note}, {nullptr, nullptr}};
const ata_event_entry EMPTY[] = {{nullptr, nullptr}};

struct Esm : ::testing::Test {
    probe p;
    void SetUp() override {
        jt::use_fake_clock();
        ata_state_machine_init(&p);
    }
    void TearDown() override { timer_set_clock(nullptr); }
};

TEST_F(Esm, EventsNeedATableWithARowOfTheirNameInAnyCase) {
    EXPECT_EQ(ata_emit_event(&p, "Ping", nullptr), -1);  // no table yet
    _ata_load_state(&p, "EMPTY", EMPTY, -1, 1);
    EXPECT_EQ(ata_emit_event(&p, "Ping", nullptr), -1);
    _ata_load_state(&p, "S", TABLE, -1, 1);
    EXPECT_EQ(ata_emit_event(&p, "ontimedout", nullptr), 7);
    EXPECT_EQ(ata_emit_event(&p, "Pong", nullptr), -1);
    char arg[] = "ACTIVE";
    EXPECT_EQ(ata_emit_event(&p, "PING", arg), 7);
    EXPECT_EQ(p.seen, (std::vector<std::string>{"ontimedout", "PING:ACTIVE"}));
}

TEST_F(Esm, TimeOutsInSecondsAndMillisecondsPostThePendingEventOnce) {
    struct row {
        int32_t timeout;
        int64_t fires_after_ms;  // 0: never
    };
    for (const row& r :
         {row{-1, 0}, row{0, 0}, row{2, 2000}, row{0x40000064, 100}, row{0x400009c4, 2500}}) {
        p.seen.clear();
        _ata_load_state(&p, "S", TABLE, r.timeout, 1);
        if (r.fires_after_ms == 0) {
            jt::advance_ms(5000);
            EXPECT_TRUE(p.seen.empty()) << r.timeout;
            continue;
        }
        jt::advance_ms(r.fires_after_ms - 10);
        EXPECT_TRUE(p.seen.empty()) << r.timeout;
        jt::advance_ms(10);
        EXPECT_EQ(p.seen, std::vector<std::string>{"OnTimedOut"}) << r.timeout;
        jt::advance_ms(5000);
        EXPECT_EQ(p.seen.size(), 1u) << r.timeout;
    }
}

TEST_F(Esm, ANewStateCancelsThePendingEventAndMayNameItsOwn) {
    _ata_load_state(&p, "S", TABLE, 1, 1);
    jt::advance_ms(500);
    _ata_load_state(&p, "T", TABLE, 2, 1, "GSMPWL");
    jt::advance_ms(1990);
    EXPECT_TRUE(p.seen.empty());
    jt::advance_ms(10);
    EXPECT_EQ(p.seen, std::vector<std::string>{"GSMPWL"});
    _ata_load_state(&p, "U", TABLE, 1, 1, std::string(300, 'x').c_str());
    EXPECT_EQ(p.timeout_event.size(), 127u);
}

TEST_F(Esm, KeysStopAt127AndSurviveAReloadThatKeepsThem) {
    _ata_load_state(&p, "S", TABLE, -1, 1);
    char k[] = "5";
    for (int i = 0; i < 130; ++i) ata_emit_event(&p, "Key", k);
    EXPECT_EQ(p.digits, std::string(127, '5'));
    _ata_load_state(&p, "S", TABLE, -1, 0);
    EXPECT_EQ(p.digits.size(), 127u);
    _ata_load_state(&p, "S", TABLE, -1, 1);
    EXPECT_TRUE(p.digits.empty());
}

TEST(EsmTables, EditingHelpersReplaceByNameAndFillTheFirstEmptyRow) {
    ata_event_entry t[5] = {{"A", note}, {"B", note}, {nullptr, nullptr}};
    const ata_event_entry src[] = {{"b", key}, {"C", key}, {nullptr, nullptr}};
    replace_state(t, src);
    EXPECT_EQ(t[1].action, key);
    EXPECT_STREQ(t[2].name, "C");
    EXPECT_EQ(t[3].name, nullptr);
    reload_state(t, src);
    EXPECT_STREQ(t[0].name, "b");
    EXPECT_STREQ(t[1].name, "C");
    EXPECT_EQ(t[2].name, nullptr);
    // A full table keeps its end row.
    ata_event_entry small[2] = {{nullptr, nullptr}};
    replace_state(small, src);
    EXPECT_STREQ(small[0].name, "b");
    EXPECT_EQ(small[1].name, nullptr);
    reset_state_entry(t);
    EXPECT_EQ(t[0].name, nullptr);
}

}  // namespace
