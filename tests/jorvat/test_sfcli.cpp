#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "clock.h"
#include "jorvat/group.h"
#include "jorvat/qdclient.h"
#include "jorvat/sfcli.h"
#include "qdwords.h"

namespace {

// Another member of the line's group: records what reaches it and can talk.
struct radio : channel_obj {
    std::vector<std::string> seen;
};
int32_t note(ata_state_machine* o, const char* event, void* arg) {
    std::string a = std::string(event) == "ForcePTTOut" ? "line" : static_cast<char*>(arg);
    static_cast<radio*>(o)->seen.push_back(std::string(event) + ":" + a);
    return 0;
}
const ata_event_entry RADIO[] = {{"PTTOut", note}, {"ForcePTTOut", note}, {nullptr, nullptr}};

char ACTIVE[] = "ACTIVE";
char INACTIVE[] = "INACTIVE";

struct Line : ::testing::Test {
    jt::scratch s;
    sfcli* line = nullptr;
    radio other;
    int vub = -1;     // vub's side of the UI link
    int qd_end[2]{};  // the control unit's connection
    void SetUp() override {
        jt::use_fake_clock();
        roip_wm = 0;
        info_mode = 0;
        is_m_model = 1;
        groups_init();
        line = new sfcli;
        line->index = 0;
        line->identifier = 1;
        line->ui_link = callback_create(line, (s.dir + "/ui").c_str(), 1);
        ASSERT_NE(line->ui_link, nullptr);
        line->ui_link->handler = process_vub_info;
        vub = unix_datagram_sock_create(-1, (s.dir + "/cli").c_str());
        set_default_path(line->ui_link, (s.dir + "/cli").c_str());
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, qd_end), 0);
        jt::give_qd_link(line, qd_end[0]);
        ASSERT_EQ(sfcli_register_group(line), 0);
        sfcli_start(line);
        ata_state_machine_init(&other);
        _ata_load_state(&other, "R", RADIO, -1, 1);
        register_obj(line->group, &other, MEMBER_RADIO);
    }
    void TearDown() override {
        unregister_obj(line->group, line);
        unregister_obj(line->group, &other);
        callback_close(line->ui_link);
        delete line->ui_link;
        close(qd_end[0]);
        close(qd_end[1]);
        delete line->qd_link;
        delete line;
        close(vub);
        timer_set_clock(nullptr);
    }
    void word(const char* w) { process_vub_info(line, w); }
    // The words vub has received since the last call.
    std::vector<std::string> to_vub() {
        std::vector<std::string> got;
        char buf[2048];
        for (ssize_t n; (n = recv(vub, buf, sizeof(buf), MSG_DONTWAIT)) > 0;)
            got.emplace_back(buf, static_cast<size_t>(n));
        return got;
    }
    // The commands the control unit has received since the last call.
    std::vector<std::string> to_qd() { return jt::qd_words(qd_end[1]); }
    std::string store(const char* key) { return getsyscfg(key).value_or("<unset>"); }
    using words = std::vector<std::string>;
};

TEST_F(Line, RingingIsAnsweredOnceAndBusyHangsUp) {
    word("rg0 100");
    EXPECT_EQ(to_vub(), words{"hd\n"});
    EXPECT_STREQ(sfcli_state(line), "CALLING");
    word("rg0 100");  // not a word of the call states
    EXPECT_EQ(to_vub(), words{});
    word("bz");
    EXPECT_EQ(to_vub(), words{"hu\n"});
    EXPECT_EQ(to_qd(), words{"opt=STOP"});
    EXPECT_STREQ(sfcli_state(line), "IDLE");
}

TEST_F(Line, RegistrationWordsSetTheLineStatusAndGateDialling) {
    char number[] = "100";
    ata_emit_event(line, "DialOut", number);
    EXPECT_EQ(to_vub(), words{});  // not registered yet
    word("SVRD");
    EXPECT_EQ(store("STATUS_LINE0"), "LOGIN");
    EXPECT_EQ(store("WD_TIMER"), "1000");
    ata_emit_event(line, "DialOut", number);
    EXPECT_EQ(to_vub(), (words{"hd\n", "100\n"}));
    EXPECT_STREQ(sfcli_state(line), "WAITING ANSWER");
    word("CONNECTED");
    EXPECT_EQ(to_qd(), words{"opt=PAUSE"});
    EXPECT_STREQ(sfcli_state(line), "CALLING");
    word("RSIP");
    EXPECT_EQ(to_vub(), words{"hu\n"});
    EXPECT_EQ(store("STATUS_LINE0"), "LOGOUT");
    EXPECT_EQ(store("WD_TIMER"), "100");
    // An unanswered call ends after 30 s.
    word("SVRD");
    ata_emit_event(line, "DialOut", number);
    to_vub();
    jt::advance_ms(29990);
    EXPECT_EQ(to_vub(), words{});
    jt::advance_ms(20);
    EXPECT_EQ(to_vub(), words{"hu\n"});
}

TEST_F(Line, TheRemotePartysPttOpensThePathAndKeysTheGroup) {
    word("rg0 100");
    to_qd();
    word("PTT ACTIVE");
    EXPECT_EQ(to_qd(), words{"opt=READ"});
    EXPECT_EQ(other.seen, words{"PTTOut:ACTIVE"});
    EXPECT_EQ(store("SFCLI1_PTT_IN_STATE"), "ACTIVE");
    EXPECT_EQ(line->ptt_in, 1);
    word("PTT INACTIVE");
    EXPECT_EQ(to_qd(), words{"opt=PAUSE"});
    EXPECT_EQ(other.seen, (words{"PTTOut:ACTIVE", "PTTOut:INACTIVE"}));
    EXPECT_EQ(store("SFCLI1_PTT_IN_STATE"), "INACTIVE");
    EXPECT_EQ(line->ptt_in, 0);
}

TEST_F(Line, AGroupTalkerIsReportedAndResentUntilAcknowledged) {
    word("rg0 100");
    to_vub();
    to_qd();
    ata_emit_event(line, "PTTOut", ACTIVE);
    EXPECT_EQ(to_qd(), words{"opt=WRITE"});
    EXPECT_EQ(to_vub(), words{"INFO PTT=ACTIVE\n"});
    EXPECT_EQ(store("SFCLI1_PTT_OUT_STATE"), "ACTIVE");
    jt::advance_ms(2000);
    EXPECT_EQ(to_vub(), words{"INFO PTT=ACTIVE\n"});
    jt::advance_ms(4000);
    EXPECT_EQ(to_vub(), words{});  // once only
    ata_emit_event(line, "PTTOut", INACTIVE);
    EXPECT_EQ(to_vub(), words{"INFO PTT=INACTIVE\n"});
    word("PTT inactive");  // the acknowledgment stops the resend
    jt::advance_ms(3000);
    EXPECT_EQ(to_vub(), words{});
}

TEST_F(Line, ALocalTalkSpellEndsAfterSixtySeconds) {
    other.ptt_in = 1;  // the radio keeps talking
    word("rg0 100");
    ata_emit_event(line, "PTTOut", ACTIVE);
    word("PTT active");
    word("PTT KEEPALIVE");
    to_vub();
    to_qd();
    // Keepalives keep the call; the talk spell itself is bounded.
    for (int i = 0; i < 3; ++i) {
        jt::advance_ms(19000);
        word("PTT KEEPALIVE");
    }
    jt::advance_ms(3000);
    auto got = to_vub();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "INFO PTT=INACTIVE\n");
    EXPECT_EQ(line->local_ptt, 2);
    auto qd = to_qd();
    ASSERT_FALSE(qd.empty());
    EXPECT_EQ(qd.back(), "opt=PAUSE");
}

TEST_F(Line, WithoutTheMModelARemoteTalkerForcesTheTalkingRadioToListen) {
    is_m_model = 0;
    other.ptt_in = 1;
    word("rg0 100");
    EXPECT_EQ(to_qd(), words{"opt=WRITE"});
    EXPECT_EQ(to_vub(), (words{"hd\n", "INFO PTT=INACTIVE\n"}));
    word("PTT ACTIVE");
    EXPECT_EQ(other.seen, words{"ForcePTTOut:line"});
    ata_emit_event(line, "ForcePTTIn", nullptr);
    EXPECT_EQ(to_qd(), (words{"opt=PAUSE", "opt=READ"}));
    EXPECT_EQ(line->ptt_in, 1);
    EXPECT_EQ(store("SFCLI1_PTT_IN_STATE"), "ACTIVE");
    // Now in the quiet table: the peer's release closes the path again.
    word("PTT INACTIVE");
    EXPECT_EQ(to_qd(), words{"opt=PAUSE"});
    EXPECT_EQ(line->ptt_in, 0);
}

TEST_F(Line, ASilentPeerGetsTwoKeepalivesAndIsHungUpAfterSixtySeconds) {
    word("rg0 100");
    to_vub();
    jt::advance_ms(20000);
    EXPECT_EQ(to_vub(), words{"INFO PTT=KEEPALIVE\n"});
    jt::advance_ms(20000);
    EXPECT_EQ(to_vub(), words{"INFO PTT=KEEPALIVE\n"});
    jt::advance_ms(20000);
    EXPECT_EQ(to_vub(), words{"hu\n"});
    EXPECT_STREQ(sfcli_state(line), "IDLE");
}

TEST_F(Line, ProxyModeTakesDtmfAsPttAndSendsNoReportsOrKeepalives) {
    roip_wm = 1;
    word("rg0 100");
    to_vub();
    word("DTMF *");
    EXPECT_EQ(line->ptt_in, 1);
    word("DTMF #");
    EXPECT_EQ(line->ptt_in, 0);
    ata_emit_event(line, "PTTOut", ACTIVE);
    jt::advance_ms(120000);
    EXPECT_EQ(to_vub(), words{});
    EXPECT_STREQ(sfcli_state(line), "CALLING");
}

TEST_F(Line, DigitsCarryPttOnlyInInfoModeOne) {
    info_mode = 2;
    word("rg0 100");
    to_vub();
    word("DTMF 1");
    EXPECT_EQ(line->ptt_in, 0);
    ata_emit_event(line, "PTTOut", ACTIVE);
    EXPECT_EQ(to_vub(), words{"INFO PTT=1\n"});
    info_mode = 1;
    ata_emit_event(line, "PTTOut", INACTIVE);
    EXPECT_EQ(to_vub(), words{"INFO PTT=0\n"});
    word("DTMF 1");
    EXPECT_EQ(line->ptt_in, 1);
}

TEST_F(Line, JunkWordsAreDropped) {
    for (const char* w : {"", "   ", "PTT", "DTMF", "DTMF ", "xyz", "\x01\x02\xff", "PTTACTIVE",
                          "SVR", "bz", "CONNECTED"})
        word(w);
    EXPECT_STREQ(sfcli_state(line), "IDLE");
    EXPECT_EQ(to_vub(), words{});
    // The same through the socket, with an over-long line among them.
    std::string junk = std::string(400, 'z') + "\nrg0 1\n";
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    snprintf(to.sun_path, sizeof(to.sun_path), "%s/ui", s.dir.c_str());
    ASSERT_GT(
        sendto(vub, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    info_callback(line->ui_link, 1, line->ui_link->descriptor);
    EXPECT_EQ(to_vub(), words{"hd\n"});
    // Random datagrams of every length up to past the receive buffer.
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        std::string d(rng() % 1500, '\0');
        for (auto& c : d) c = static_cast<char>(rng());
        if (sendto(vub, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0)
            continue;
        info_callback(line->ui_link, 1, line->ui_link->descriptor);
        to_vub();
        to_qd();
    }
    word("bz");
    word("idle");
    EXPECT_STREQ(sfcli_state(line), "IDLE");
}

}  // namespace
