#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board.h"
#include "clock.h"
#include "jorvat/earphone.h"
#include "jorvat/gpio.h"
#include "jorvat/group.h"
#include "jorvat/prompts.h"
#include "jorvat/socklink.h"
#include "platform/vpdsp/vpdsp.h"
#include "qdwords.h"
#include "tests/vpdsp/sim_process.h"

namespace {

constexpr int KEY = 5;

// Another member of group 0: records what the earphone posts to its group.
int32_t note(ata_state_machine* o, const char* event, void* arg) {
    static_cast<jt::group_member*>(o)->seen.push_back(std::string(event) + ":" +
                                                      (arg ? static_cast<char*>(arg) : ""));
    return 0;
}
const ata_event_entry MEMBER[] = {{"PTTOut", note}, {nullptr, nullptr}};

char ACTIVE[] = "ACTIVE";
char INACTIVE[] = "INACTIVE";

struct Earphone : jt::board_test {
    earp* e = nullptr;
    using words = std::vector<std::string>;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(board_up(MEMBER));
        earp_reset_announcement();
        ASSERT_EQ(setsyscfg("EARP_IN", std::to_string(KEY)), 0);
        key(1);
    }
    void TearDown() override {
        if (e != nullptr) drop(e);
        earp_reset_announcement();
        board_down();
    }
    // Creates the earphone and takes its control unit's commands on a socket pair.
    void create() {
        e = earp_create(97);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, qd_end), 0);
        callback_close(e->qd_link);  // no qd here: normally null already
        delete e->qd_link;
        jt::give_qd_link(e, qd_end[0]);
        // The first two polls find the key released: the key level leaves its start value.
        jt::advance_ms(20);
        ASSERT_EQ(e->key_level, 1);
        ASSERT_EQ(to_qd(), words{"opt=PAUSE"});
        ASSERT_EQ(to_group(), words{"PTTOut:INACTIVE"});
    }
    void drop(earp* x) {
        unregister_obj(x->group, x);
        if (x->dsp_fd >= 0) vpdsp_close(x->dsp_fd);
        if (x == e && qd_end[0] >= 0) {
            close(qd_end[0]);
            close(qd_end[1]);
        }
        if (x != e) callback_close(x->qd_link);
        dsp_stop_music(&x->player);
        delete x->qd_link;
        delete x;
        // The program never frees a player: the table is made again without this one.
        audio_dev_init();
        if (x != e && e != nullptr) register_audio(&e->player, e->dsp_channel);
    }
    void key(int level) {
        ASSERT_EQ(
            sim.ctl("gpio " + std::to_string(KEY) + " " + std::to_string(level)).rfind("ok", 0),
            0u);
    }
    // Drives the key and lets two polls see it.
    void press() {
        key(0);
        jt::advance_ms(20);
    }
    void release() {
        key(1);
        jt::advance_ms(20);
    }
    words to_qd() { return jt::qd_words(qd_end[1]); }
};

TEST_F(Earphone, IsMadeOnChannelOneInGroupZeroUnlessTheChannelIsNoDspChannel) {
    create();
    EXPECT_EQ(e->dsp_channel, 1);
    EXPECT_EQ(e->identifier, 97);
    EXPECT_EQ(e->index, 0);
    EXPECT_EQ(e->key_input, KEY);
    EXPECT_EQ(e->group, get_group_by_id(0));
    EXPECT_EQ(e->group_slot, 1);
    EXPECT_STREQ(e->state_name, "PTT STATE");
    struct row {
        const char* value;
        bool made;
        int channel;
    };
    for (const row& r : {row{"", true, 1}, row{"0", true, 0}, row{"x", false, 0},
                         row{"1x", false, 0}, row{"-1", false, 0}, row{"99999999999", false, 0},
                         row{"7", false, 0} /* vpsim has lines 0 and 1 */}) {
        ASSERT_EQ(setsyscfg("EARP_CHANNEL", r.value), 0);
        earp* x = earp_create(98);
        EXPECT_EQ(x != nullptr, r.made) << r.value;
        if (x != nullptr) {
            EXPECT_EQ(x->dsp_channel, r.channel) << r.value;
            drop(x);
        }
    }
}

TEST_F(Earphone, TheFirstPressWithinAMinuteIsTheAnnouncementThenPressesKeyTheGroup) {
    create();
    jt::advance_ms(100);
    EXPECT_EQ(e->ptt_in, 0);
    EXPECT_FALSE(earp_announced());
    press();
    EXPECT_EQ(e->ptt_in, 1);
    EXPECT_TRUE(earp_announced());
    EXPECT_EQ(to_qd(), words{});
    EXPECT_EQ(to_group(), words{});
    release();
    EXPECT_EQ(e->ptt_in, 0);
    EXPECT_EQ(to_qd(), words{"opt=PAUSE"});
    EXPECT_EQ(to_group(), words{"PTTOut:INACTIVE"});
    press();
    EXPECT_EQ(to_qd(), words{"opt=READ"});
    EXPECT_EQ(to_group(), words{"PTTOut:ACTIVE"});
}

TEST_F(Earphone, AFirstPressAfterAMinuteKeysTheGroupAtOnce) {
    create();
    jt::advance_ms(EARP_ANNOUNCE_MS);
    EXPECT_TRUE(earp_announced());
    press();
    EXPECT_EQ(to_qd(), words{"opt=READ"});
    EXPECT_EQ(to_group(), words{"PTTOut:ACTIVE"});
}

TEST_F(Earphone, ALevelSeenByOnePollOnlyIsNotTaken) {
    create();
    jt::advance_ms(EARP_ANNOUNCE_MS);
    for (int i = 0; i < 3; ++i) {
        key(0);
        jt::advance_ms(10);
        key(1);
        jt::advance_ms(10);
    }
    EXPECT_EQ(e->ptt_in, 0);
    EXPECT_EQ(to_qd(), words{});
    press();
    EXPECT_EQ(e->ptt_in, 1);
}

TEST_F(Earphone, WhileTheGroupTalksToItAPressIsNotActedOnForUpToSixtySeconds) {
    create();
    jt::advance_ms(EARP_ANNOUNCE_MS);
    ata_emit_event(e, "PTTOut", ACTIVE);
    EXPECT_EQ(to_qd(), words{"opt=WRITE"});
    press();
    release();
    EXPECT_EQ(to_qd(), words{});
    EXPECT_EQ(to_group(), words{});
    jt::advance_ms(EARP_ACTIVE_S * 1000);
    EXPECT_EQ(to_qd(), words{"opt=PAUSE"});
    press();  // idle again: the key works
    EXPECT_EQ(to_qd(), words{"opt=READ"});
    ata_emit_event(e, "PTTOut", ACTIVE);
    ata_emit_event(e, "PTTOut", INACTIVE);
    ata_emit_event(e, "PTTOut", nullptr);
    EXPECT_EQ(to_qd(), (words{"opt=WRITE", "opt=PAUSE", "opt=PAUSE"}));
}

TEST_F(Earphone, AKeyThatCannotBeReadCountsAsReleased) {
    create();
    jt::advance_ms(EARP_ANNOUNCE_MS);
    press();
    EXPECT_EQ(to_qd(), words{"opt=READ"});
    gpio_close();
    jt::advance_ms(20);
    EXPECT_EQ(e->ptt_in, 0);
    EXPECT_EQ(e->key_level, 0xFF);
    EXPECT_EQ(to_qd(), words{"opt=PAUSE"});
    EXPECT_EQ(to_group(), (words{"PTTOut:ACTIVE", "PTTOut:INACTIVE"}));
}

}  // namespace
