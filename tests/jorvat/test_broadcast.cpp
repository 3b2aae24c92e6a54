// The broadcast switch on vpsim's board (its pin is a board pin) and the recorders' unit
// commands; the clock is moved by hand.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "clock.h"
#include "framework/sockreg.h"
#include "jorvat/broadcast.h"
#include "jorvat/gpio.h"
#include "jorvat/group.h"
#include "jorvat/recorder.h"
#include "jorvat/socklink.h"
#include "qdwords.h"
#include "tests/vpdsp/sim_process.h"

namespace {

constexpr int PIN = 9;

struct Broadcast : ::testing::Test {
    jt::scratch s;
    SimProcess sim;
    brocst* b = nullptr;

    void SetUp() override {
        ASSERT_TRUE(sim.ok());
        setenv("GPIO_DEV", sim.node("gpio").c_str(), 1);
        ASSERT_GE(gpio_init(), 0);
        jt::use_fake_clock();
        groups_init();
        set("BROCST_ON_AUTH", "12*3");
        set("BROCST_OFF_AUTH", "99");
        set("BROCST_CTL", std::to_string(PIN));
    }
    void TearDown() override {
        if (b != nullptr) {
            unregister_obj(b->group, b);
            delete b;
        }
        gpio_close();
        timer_set_clock(nullptr);
        unsetenv("GPIO_DEV");
    }
    static void set(const char* key, const std::string& value) {
        ASSERT_EQ(setsyscfg(key, value), 0) << key;
    }
    void create() {
        b = brocst_create();
        ASSERT_NE(b, nullptr);
    }
    // Keys as a radio's group delivers them.
    void keys(const std::string& text) {
        for (char c : text) {
            static char key[2];
            key[0] = c;
            const char* event = c == '#'   ? "PTTPoundKeyPress"
                                : c == '*' ? "PTTStarKeyPress"
                                           : "PTTDTMFKeyPress";
            emit_event_to_group(b->group, -1, event, key);
        }
    }
    static int pin() { return read_gpio(PIN); }
};

TEST_F(Broadcast, IsMadeOnlyWithBothCodes) {
    struct row {
        const char* on;
        const char* off;
        bool made;
    };
    for (const row& c : {row{"1", "2", true}, row{"1", "", false}, row{"", "2", false},
                         row{"1", nullptr, false}, row{nullptr, "2", false}}) {
        for (auto [key, value] : {std::pair{"BROCST_ON_AUTH", c.on}, {"BROCST_OFF_AUTH", c.off}})
            value ? set(key, value) : (void)unsetsyscfg(key);
        brocst* x = brocst_create();
        EXPECT_EQ(x != nullptr, c.made) << (c.on ? c.on : "-") << " " << (c.off ? c.off : "-");
        if (x != nullptr) {
            unregister_obj(x->group, x);
            delete x;
        }
    }
}

TEST_F(Broadcast, TheOnCodeAndPoundSwitchThePinOnAndTheOffCodeOff) {
    set("BROCST_GROUP", "2");
    create();
    EXPECT_EQ(b->group, get_group_by_id(2));
    EXPECT_EQ(pin(), 0);
    keys("99#");  // the off code while off
    EXPECT_EQ(pin(), 0);
    keys("12*4#");  // a wrong code: nothing, and the keys are cleared
    EXPECT_EQ(pin(), 0);
    EXPECT_EQ(b->digits, "");
    keys("7#12*3#");
    EXPECT_EQ(pin(), 1);
    EXPECT_TRUE(brocst_is_on(b));
    keys("12*3#");  // the on code while on
    EXPECT_EQ(pin(), 1);
    keys("99#");
    EXPECT_EQ(pin(), 0);
    EXPECT_FALSE(brocst_is_on(b));
}

TEST_F(Broadcast, KeysWithoutPoundAreForgottenFifteenSecondsAfterTheLast) {
    create();
    keys("12");
    jt::advance_ms(14000);
    keys("*");
    jt::advance_ms(14000);  // 14 s after the last key: still kept
    keys("3#");
    EXPECT_EQ(pin(), 1);
    keys("9");
    jt::advance_ms(15000);
    keys("9#");  // the first 9 was forgotten
    EXPECT_EQ(pin(), 1);
    keys("99#");
    EXPECT_EQ(pin(), 0);
}

TEST_F(Broadcast, TheExpirySwitchesOffAndIsStoppedByTheOffCode) {
    set("BROCST_EXP", "30");
    create();
    keys("12*3#");
    jt::advance_ms(29990);
    EXPECT_EQ(pin(), 1);
    jt::advance_ms(10);
    EXPECT_EQ(pin(), 0);
    EXPECT_FALSE(brocst_is_on(b));
    jt::advance_ms(60000);
    keys("12*3#");
    jt::advance_ms(10000);
    keys("99#");
    jt::advance_ms(20000);  // the expiry would have come now
    keys("12*3#");
    jt::advance_ms(29990);
    EXPECT_EQ(pin(), 1);  // and the next spell has its own 30 s
    jt::advance_ms(10);
    EXPECT_EQ(pin(), 0);
}

TEST_F(Broadcast, WithoutExpiryTheSwitchStaysOn) {
    for (const char* exp : {"", "0", "-5", "x"}) {
        set("BROCST_EXP", exp);
        create();
        keys("12*3#");
        jt::advance_ms(3600 * 1000);
        EXPECT_EQ(pin(), 1) << exp;
        keys("99#");
        unregister_obj(b->group, b);
        delete b;
        b = nullptr;
    }
}

TEST(Recorder, SendsItsAddressAndFollowsItsGroupsTalk) {
    jt::scratch s;
    groups_init();
    EXPECT_EQ(recorder_create(1, 30), nullptr);  // GROUP2_REC_ADDR unset
    ASSERT_EQ(setsyscfg("GROUP2_REC_ADDR", ""), 0);
    EXPECT_EQ(recorder_create(1, 30), nullptr);
    std::string address(200, 'a');
    ASSERT_EQ(setsyscfg("GROUP2_REC_ADDR", address), 0);
    recorder* r = recorder_create(1, 30);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->group, get_group_by_id(1));
    EXPECT_STREQ(r->state_name, "REC STATE");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    jt::give_qd_link(r, pair[0]);
    set_recorder_info(r, 1);
    char active[] = "ACTIVE";
    char inactive[] = "INACTIVE";
    emit_event_to_group(r->group, -1, "PTTOut", active);
    emit_event_to_group(r->group, -1, "PTTOut", inactive);
    emit_event_to_group(r->group, -1, "PTTOut", nullptr);
    std::vector<std::string> got = jt::qd_words(pair[1]);
    EXPECT_EQ(got, (std::vector<std::string>{("addr=" + address).substr(0, 127), "opt=WRITE",
                                             "opt=PAUSE", "opt=PAUSE"}));
    unregister_obj(r->group, r);
    close(pair[0]);
    close(pair[1]);
    delete r->qd_link;
    delete r;
}

}  // namespace
