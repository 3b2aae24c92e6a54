// Radio channels on vpsim's board: the squelch input and the transmit output are board pins
// (or a DSP pin of the radio's line), the control node is the line's; the clock is moved by hand.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "board.h"
#include "clock.h"
#include "framework/sockreg.h"
#include "jorvat/gpio.h"
#include "jorvat/group.h"
#include "jorvat/led.h"
#include "jorvat/prompts.h"
#include "jorvat/radio.h"
#include "jorvat/socklink.h"
#include "platform/vpdsp/vpdsp.h"
#include "qdwords.h"
#include "tests/vpdsp/sim_process.h"

namespace {

constexpr int SQUELCH = 3;
constexpr int OUT = 12;

// Another member of the radio's group: records what reaches it.
int32_t note(ata_state_machine* o, const char* event, void* arg) {
    const char* text =
        arg != nullptr && std::string_view(event) != "ForcePTTOut" ? static_cast<char*>(arg) : "";
    static_cast<jt::group_member*>(o)->seen.push_back(std::string(event) + ":" + text);
    return 0;
}
const ata_event_entry MEMBER[] = {{"PTTOut", note},          {"PTTDTMFKeyPress", note},
                                  {"PTTStarKeyPress", note}, {"PTTPoundKeyPress", note},
                                  {"ForcePTTIn", note},      {nullptr, nullptr}};

char ACTIVE[] = "ACTIVE";
char INACTIVE[] = "INACTIVE";
using words = std::vector<std::string>;

struct Radio : jt::board_test {
    ptt* r = nullptr;

    void SetUp() override {
        setenv("AU_DIR", (s.dir + "/au").c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(board_up(MEMBER));
        set("PTT1_GROUP", "0");
        set("PTT1_IN", std::to_string(SQUELCH));
        set("PTT1_OUT", std::to_string(OUT));
        squelch(1);
    }
    void TearDown() override {
        if (r != nullptr) drop();
        board_down();
        unsetenv("AU_DIR");
    }
    static void set(const char* key, const std::string& value) {
        ASSERT_EQ(setsyscfg(key, value), 0) << key;
    }
    // Creates radio 0 and takes its control unit's commands on a socket pair; the first polls
    // settle the squelch at its (closed) level.
    void create(int closed = 1) {
        r = ptt_create(0, 41);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, qd_end), 0);
        callback_close(r->qd_link);  // no qd here
        delete r->qd_link;
        jt::give_qd_link(r, qd_end[0]);
        jt::advance_ms(20);
        ASSERT_EQ(r->squelch_level, closed);
        ASSERT_EQ(to_qd(), words{"opt=PAUSE"});
        ASSERT_EQ(to_group(), words{"PTTOut:INACTIVE"});
    }
    void drop() {
        unregister_obj(r->group, r);
        unregister_object(r);
        dsp_stop_music(&r->player);
        vpdsp_close(r->dsp_fd);
        close(qd_end[0]);
        close(qd_end[1]);
        delete r->qd_link;
        delete r->led_obj;
        delete r;
        r = nullptr;
    }
    void squelch(int level) {
        ASSERT_EQ(
            sim.ctl("gpio " + std::to_string(SQUELCH) + " " + std::to_string(level)).rfind("ok", 0),
            0u);
    }
    // The transmit output's level as last written (vpsim reads back what was written).
    static int out_level() { return read_gpio(OUT); }
    words to_qd() { return jt::qd_words(qd_end[1]); }
    static std::string stored(const char* key) { return getsyscfg(key).value_or("-"); }
};

TEST_F(Radio, AChangeIsTakenAfterTwoEqualReadingsOnly) {
    create();
    // 0, 1, 0, 1 on consecutive polls: never two equal readings in a row.
    for (int level : {0, 1, 0, 1, 0, 1}) {
        squelch(level);
        jt::advance_ms(10);
    }
    EXPECT_EQ(r->ptt_in, 0);
    EXPECT_EQ(to_group(), words{});
    squelch(0);
    jt::advance_ms(10);
    EXPECT_EQ(r->ptt_in, 0);
    jt::advance_ms(10);
    EXPECT_EQ(r->ptt_in, 1);
    EXPECT_EQ(to_qd(), words{"opt=READ"});
    EXPECT_EQ(to_group(), words{"PTTOut:ACTIVE"});
    EXPECT_EQ(stored("PTT1_IN_STATE"), "ACTIVE");
}

TEST_F(Radio, TheSquelchIsOpenAtTheLevelItsActiveKeySelects) {
    struct row {
        const char* in_active;  // PTT1_IN_ACTIVE, null: unset
        int open_level;
    };
    for (const row& c : {row{nullptr, 0}, row{"0", 1}, row{"1", 0}, row{"", 0}, row{"7", 0}}) {
        if (c.in_active != nullptr) set("PTT1_IN_ACTIVE", c.in_active);
        squelch(1 - c.open_level);
        create(1 - c.open_level);
        EXPECT_EQ(r->ptt_in, 0) << (c.in_active ? c.in_active : "unset");
        squelch(c.open_level);
        jt::advance_ms(20);
        EXPECT_EQ(r->ptt_in, 1) << (c.in_active ? c.in_active : "unset");
        drop();
        other.seen.clear();
    }
}

TEST_F(Radio, TheGroupKeysTheTransmitterUpToTheTalkLimit) {
    set("PTT1_OUT_EXP", "5");
    create();
    EXPECT_EQ(out_level(), 1);  // active-low by default: released is 1
    ata_emit_event(r, "PTTOut", ACTIVE);
    EXPECT_EQ(out_level(), 0);
    EXPECT_EQ(to_qd(), words{"opt=WRITE"});
    EXPECT_EQ(stored("PTT1_OUT_STATE"), "ACTIVE");
    jt::advance_ms(4000);
    ata_emit_event(r, "PTTOut", ACTIVE);  // keyed again: the limit starts again
    EXPECT_EQ(to_qd(), words{"opt=WRITE"});
    jt::advance_ms(4000);
    EXPECT_EQ(out_level(), 0);
    jt::advance_ms(1000);
    EXPECT_EQ(out_level(), 1);
    EXPECT_EQ(to_qd(), words{"opt=PAUSE"});
    EXPECT_EQ(stored("PTT1_OUT_STATE"), "INACTIVE");
    // The group lets go before the limit.
    ata_emit_event(r, "PTTOut", ACTIVE);
    ata_emit_event(r, "PTTOut", INACTIVE);
    EXPECT_EQ(out_level(), 1);
    EXPECT_EQ(to_qd(), (words{"opt=WRITE", "opt=PAUSE"}));
    EXPECT_EQ(to_group(), words{});  // the radio never echoes the group's own talk
}

TEST_F(Radio, ADspTransmitPinIsWrittenOnTheRadiosLine) {
    set("PTT1_OUT", std::to_string(0x8013));
    set("PTT1_OUT_ACTIVE", "0");  // active-high
    create();
    auto pin = [&] {
        std::string st = sim.ctl("state 0");
        size_t at = st.find(" pins=");
        return st.substr(at + 6, st.find(' ', at + 6) - at - 6);
    };
    EXPECT_EQ(pin(), "0x13:0");
    ata_emit_event(r, "PTTOut", ACTIVE);
    EXPECT_EQ(pin(), "0x13:1");
}

TEST_F(Radio, WhileReceivingAMasterRadioIsNeverTakenOver) {
    struct row {
        const char* master;  // PTT1_MASTER, null: unset
        bool force;          // "ForcePTTOut" from a SIP line, else "PTTOut" "ACTIVE"
        words to_qd;
        words to_line;
    };
    const row rows[] = {
        {nullptr, false, {"opt=WRITE"}, {}},
        {"0", false, {"opt=WRITE"}, {}},
        {"1", false, {}, {}},
        {nullptr, true, {"opt=PAUSE", "opt=WRITE"}, {"ForcePTTIn:"}},
        {"1", true, {}, {}},
    };
    for (const row& c : rows) {
        std::string what = std::string(c.master ? c.master : "unset") + (c.force ? " force" : "");
        if (c.master != nullptr)
            set("PTT1_MASTER", c.master);
        else
            unsetsyscfg("PTT1_MASTER");
        squelch(1);
        create();
        squelch(0);
        jt::advance_ms(20);
        ASSERT_EQ(to_qd(), words{"opt=READ"});
        to_group();
        if (c.force)
            ata_emit_event(r, "ForcePTTOut", &other);
        else
            ata_emit_event(r, "PTTOut", ACTIVE);
        EXPECT_EQ(to_qd(), c.to_qd) << what;
        EXPECT_EQ(out_level(), c.to_qd.empty() ? 1 : 0) << what;
        EXPECT_EQ(to_group(), c.to_line) << what;
        drop();
    }
}

TEST_F(Radio, AForcedRadioPostsForcePttInToTheLineThatForcedIt) {
    create();
    squelch(0);
    jt::advance_ms(20);
    to_qd();
    to_group();
    ata_emit_event(r, "ForcePTTOut", &other);
    EXPECT_EQ(to_group(), words{"ForcePTTIn:"});
    EXPECT_EQ(to_qd(), (words{"opt=PAUSE", "opt=WRITE"}));
    EXPECT_EQ(stored("PTT1_OUT_STATE"), "ACTIVE");
    jt::advance_ms(60000);  // the default talk limit
    EXPECT_EQ(out_level(), 1);
    EXPECT_EQ(to_qd(), words{"opt=PAUSE"});
}

TEST_F(Radio, ADroppedGsmCallWhileTransmittingIsSpokenThenTheTransmitterIsReleased) {
    std::string au = s.dir + "/au";
    ASSERT_EQ(system(("mkdir -p " + au).c_str()), 0);
    std::ofstream(au + "/droped.au") << std::string(400, 'x');
    create();
    ata_emit_event(r, "PTTOut", ACTIVE);
    ASSERT_EQ(to_qd(), words{"opt=WRITE"});
    ata_emit_event(r, "GSMDrop", nullptr);
    EXPECT_EQ(to_qd(), words{"opt=PAUSE"});  // the group's audio stops, the radio stays keyed
    EXPECT_EQ(out_level(), 0);
    jt::advance_ms(90);
    EXPECT_EQ(to_qd(), words{});
    jt::advance_ms(10);
    EXPECT_EQ(to_qd(), words{"opt=STOP"});  // 100 ms later the indication starts
    EXPECT_EQ(r->player.write_fd, -1);
    jt::advance_ms(500);  // "/usr/au/droped" follows 500 ms later
    EXPECT_GE(r->player.write_fd, 0);
    EXPECT_EQ(r->player.playing, 1);
    EXPECT_EQ(r->player.data.size(), 400u);
    EXPECT_EQ(out_level(), 0);
    jt::advance_ms(1500);  // the 2 s of the indication end: released, the prompt stopped
    EXPECT_EQ(out_level(), 1);
    EXPECT_EQ(r->player.write_fd, -1);
    EXPECT_EQ(to_qd(), words{});
}

TEST_F(Radio, AnIndicationLeftByTheTalkLimitWaitsForTheSquelchToClose) {
    set("PTT1_OUT_EXP", "1");
    create();
    ata_emit_event(r, "PTTOut", ACTIVE);
    ata_emit_event(r, "GSMConnected", nullptr);  // noted while the group talks
    EXPECT_EQ(to_qd(), words{"opt=WRITE"});
    jt::advance_ms(1000);  // the talk limit releases; the indication stays pending
    EXPECT_EQ(to_qd(), words{"opt=PAUSE"});
    EXPECT_EQ(r->indication, PTT_IND_CONNECTED);
    squelch(0);
    jt::advance_ms(20);
    EXPECT_EQ(to_qd(), words{"opt=READ"});
    jt::advance_ms(1000);
    EXPECT_EQ(to_qd(), words{});  // not while the radio user talks
    squelch(1);
    jt::advance_ms(20);
    EXPECT_EQ(to_qd(), words{"opt=PAUSE"});
    EXPECT_EQ(out_level(), 1);
    jt::advance_ms(500);  // 500 ms after the squelch closed the indication plays
    EXPECT_EQ(to_qd(), words{"opt=STOP"});
    EXPECT_EQ(out_level(), 0);
    EXPECT_EQ(r->indication, PTT_IND_NONE);
    jt::advance_ms(2990);  // "connected" is given 3 s
    EXPECT_EQ(out_level(), 0);
    jt::advance_ms(10);
    EXPECT_EQ(out_level(), 1);
    // Idle with the squelch closed: "GSMDialed" plays at once and keeps the number.
    ata_emit_event(r, "GSMDialed", const_cast<char*>("5551234"));
    EXPECT_EQ(to_qd(), words{"opt=STOP"});
    EXPECT_EQ(r->dialled.value_or("-"), "5551234");
    jt::advance_ms(2000);
    EXPECT_EQ(out_level(), 1);
    EXPECT_FALSE(r->dialled.has_value());  // dropped with the end of the indication
}

TEST_F(Radio, TheDialledNumberIsSpokenDigitByDigit) {
    std::string au = s.dir + "/au";
    ASSERT_EQ(system(("mkdir -p " + au + "/digit").c_str()), 0);
    for (const char* d : {"4", "7"})
        std::ofstream(au + "/digit/" + d + ".au") << std::string(160, *d);
    std::ofstream(au + "/dialed.au") << std::string(80, 'd');
    create();
    ata_emit_event(r, "PTTOut", ACTIVE);
    ata_emit_event(r, "GSMDialed", const_cast<char*>("47"));  // noted while transmitting
    ata_emit_event(r, "PTTOut", INACTIVE);  // the group stops: the indication plays
    EXPECT_EQ(to_qd(), (words{"opt=WRITE", "opt=STOP"}));
    EXPECT_EQ(r->dialled.value_or("-"), "47");
    ata_emit_event(r, "PlayDigit", nullptr);
    EXPECT_EQ(r->player.digit_mode, 1);
    EXPECT_EQ(r->player.digits, "47");
    EXPECT_EQ(r->player.data, std::vector<uint8_t>(160, '4'));
    jt::advance_ms(1590);  // 800 ms per digit
    EXPECT_EQ(out_level(), 0);
    jt::advance_ms(10);
    EXPECT_EQ(out_level(), 1);
    EXPECT_EQ(r->player.write_fd, -1);
    EXPECT_FALSE(r->dialled.has_value());
}

TEST_F(Radio, TheAddressSpokenIsTheLanPortsOrZero) {
    create();
    struct row {
        const char* lan_port;  // LAN_PORT_DEV, null: unset
        const char* key;
        const char* digits;
    };
    for (const row& c : {row{nullptr, "@eth0_ip", "0"}, row{"lo", "@eth0_ip", "127.0.0.1"},
                         row{"no-such-if", "@eth0_ip", "0"}, row{nullptr, "@lo_ip", "127.0.0.1"}}) {
        if (c.lan_port != nullptr)
            set("LAN_PORT_DEV", c.lan_port);
        else
            unsetsyscfg("LAN_PORT_DEV");
        get_ip_addr(&r->player, c.key, "en_US");
        EXPECT_EQ(r->player.digits, c.digits) << (c.lan_port ? c.lan_port : "-") << c.key;
        EXPECT_EQ(r->player.language, "en_US");
        dsp_stop_music(&r->player);
    }
    set("LANG", "zh_CN");
    EXPECT_EQ(handle_star_cmd(0, "*62"), 2);
    EXPECT_EQ(r->player.language, "en_US");
    EXPECT_EQ(handle_star_cmd(0, "*61"), 2);
    EXPECT_EQ(r->player.language, "zh_CN");
    for (const char* other : {"*6", "*64", "61", "*611", ""})
        EXPECT_EQ(handle_star_cmd(0, other), 0) << other;
}

TEST_F(Radio, DspKeyCodesBecomeGroupKeyEvents) {
    create();
    struct row {
        int code;
        const char* event;  // null: ignored
    };
    for (const row& c : {row{0, "PTTDTMFKeyPress:0"}, row{9, "PTTDTMFKeyPress:9"},
                         row{10, "PTTStarKeyPress:*"}, row{11, "PTTPoundKeyPress:#"},
                         row{12, nullptr}, row{15, nullptr}, row{255, nullptr}, row{-1, nullptr}}) {
        ptt_processKey(r, c.code);
        EXPECT_EQ(to_group(), c.event ? words{c.event} : words{}) << c.code;
    }
}

TEST_F(Radio, ControlMessagesAreReadWhole) {
    create();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, pair), 0);
    struct row {
        std::vector<uint8_t> message;
        const char* event;
    };
    const row rows[] = {
        {{0xEA, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "PTTDTMFKeyPress:5"},
        {{0xEA, 0, 0, 0, 0, 0, 10, 0}, "PTTStarKeyPress:*"},
        {{0xEA, 0, 0, 0, 0, 0, 3}, nullptr},  // short: the key code is not all there
        {{0xEA}, nullptr},
        {{0xEF, 0, 0, 0, 0, 0, 5, 0}, nullptr},  // not a key message
    };
    for (const row& c : rows) {
        ASSERT_EQ(send(pair[1], c.message.data(), c.message.size(), 0),
                  static_cast<ssize_t>(c.message.size()));
        ptt_callback(r, SOCK_EV_READ, pair[0]);
        EXPECT_EQ(to_group(), c.event ? words{c.event} : words{}) << c.message.size();
    }
    // Readable with nothing waiting is no failure.
    ptt_callback(r, SOCK_EV_READ, pair[0]);
    close(pair[0]);
    close(pair[1]);
}

// Without the board: the child of a death test may run the test again from its start, and it
// ends without the fixture's tear-down.
TEST(RadioControl, ConsecutiveFailedControlReadsEndTheProgram) {
    ptt radio;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, pair), 0);
    close(pair[1]);  // every read now finds the end of the node
    EXPECT_EXIT(
        {
            for (int i = 0; i < PTT_FAILED_READS_MAX - 1; ++i)
                ptt_callback(&radio, SOCK_EV_READ, pair[0]);
            fprintf(stderr, "still running\n");
            ptt_callback(&radio, SOCK_EV_READ, pair[0]);
            fprintf(stderr, "not reached\n");
            _exit(0);
        },
        ::testing::ExitedWithCode(255), "still running");
    close(pair[0]);
}

TEST_F(Radio, ARadioOfNoGroupReportsItsSquelchButIsHeardByNoOne) {
    set("PTT1_GROUP", "3");
    r = ptt_create(0, 41);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->qd_link, nullptr);  // no unit in qd
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, qd_end), 0);
    jt::advance_ms(20);
    squelch(0);
    jt::advance_ms(20);
    EXPECT_EQ(r->ptt_in, 1);
    EXPECT_EQ(stored("PTT1_IN_STATE"), "ACTIVE");
    EXPECT_EQ(to_group(), words{});
    emit_event_to_group(get_group_by_id(0), other.group_slot, "PTTOut", ACTIVE);
    EXPECT_EQ(out_level(), 1);  // not keyed
}

TEST_F(Radio, DspChannelsAreCheckedBeforeUse) {
    struct row {
        const char* channel;
        bool made;
        bool player;
    };
    // vpsim has lines 0 and 1; a player exists for channels 0-3 only.
    for (const row& c :
         {row{"1", true, true}, row{"x", false, false}, row{"-1", false, false},
          row{"4x", false, false}, row{"32", false, false}, row{"7", false, false}}) {
        set("PTT1_CHANNEL", c.channel);
        ptt* x = ptt_create(0, 42);
        EXPECT_EQ(x != nullptr, c.made) << c.channel;
        if (x != nullptr) {
            EXPECT_EQ(audio_player_of(x->dsp_channel) == &x->player, c.player) << c.channel;
            r = x;
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, qd_end), 0);
            drop();
        }
    }
}

TEST_F(Radio, TheLedShowsTransmittingAndReceiving) {
    set("PTT1_LED", "7");
    create();
    ASSERT_NE(r->led_obj, nullptr);
    EXPECT_EQ(read_gpio(7), 1);  // a board LED is dark at 1
    ata_emit_event(r, "PTTOut", ACTIVE);
    EXPECT_EQ(read_gpio(7), 0);
    ata_emit_event(r, "PTTOut", INACTIVE);
    EXPECT_EQ(read_gpio(7), 1);
    squelch(0);
    jt::advance_ms(20);
    EXPECT_EQ(read_gpio(7), 0);
}

}  // namespace
