#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "jorvat/autodial.h"
#include "jorvat/group.h"
#include "jorvat/sfcli.h"

namespace {

struct AutoDial : ::testing::Test {
    jt::scratch s;
    std::vector<sfcli*> lines;
    std::vector<int> peers;
    void SetUp() override {
        jt::use_fake_clock();
        roip_wm = 0;
        groups_init();
    }
    void TearDown() override {
        for (sfcli* l : lines) {
            unregister_obj(l->group, l);
            if (l->auto_dial_record != nullptr) delete l->auto_dial_record;
            callback_close(l->ui_link);
            delete l->ui_link;
            delete l;
        }
        for (int p : peers) close(p);
        timer_set_clock(nullptr);
    }
    // A registered SIP line in the group of its SFCLI%d_GROUP, with a vub peer.
    sfcli* add_line(int index) {
        auto* l = new sfcli;
        l->index = index;
        l->identifier = index + 1;
        const std::string k = std::to_string(index);
        l->ui_link = callback_create(l, (s.dir + "/ui" + k).c_str(), 1);
        l->ui_link->handler = process_vub_info;
        peers.push_back(unix_datagram_sock_create(-1, (s.dir + "/cli" + k).c_str()));
        set_default_path(l->ui_link, (s.dir + "/cli" + k).c_str());
        sfcli_register_group(l);
        sfcli_start(l);
        process_vub_info(l, "SVRD");
        lines.push_back(l);
        return l;
    }
    std::vector<std::string> heard(size_t k) {
        std::vector<std::string> got;
        char buf[512];
        for (ssize_t n; (n = recv(peers[k], buf, sizeof(buf), MSG_DONTWAIT)) > 0;)
            got.emplace_back(buf, static_cast<size_t>(n));
        return got;
    }
};

TEST_F(AutoDial, ContactsTakeTheFreeLinesOfTheirGroupInSlotOrder) {
    setsyscfg("SIP_CONTACT0_GROUP", "1");
    setsyscfg("SIP_CONTACT1_GROUP", "1");
    setsyscfg("SIP_CONTACT2_GROUP", "7");  // no such group
    setsyscfg("SFCLI1_GROUP", "1");
    setsyscfg("SFCLI2_GROUP", "1");
    sfcli* a = add_line(0);
    sfcli* b = add_line(1);
    auto_dial_register();
    ASSERT_NE(a->auto_dial_record, nullptr);
    ASSERT_NE(b->auto_dial_record, nullptr);
    EXPECT_EQ(a->auto_dial_record->contact, 0);
    EXPECT_EQ(b->auto_dial_record->contact, 1);
    EXPECT_EQ(a->auto_dial_record->account, 2);
    EXPECT_EQ(register_auto_dial(2), -1);
}

TEST_F(AutoDial, OnlyContactZeroGetsTheOneLine) {
    sfcli* a = add_line(0);
    auto_dial_register();  // all contacts default to group 0
    ASSERT_NE(a->auto_dial_record, nullptr);
    EXPECT_EQ(a->auto_dial_record->contact, 0);
}

TEST_F(AutoDial, EveryTenSecondsAnIdleLineDialsTheNumberOnceItIsSet) {
    add_line(0);
    auto_dial_register();
    jt::advance_ms(10000);
    EXPECT_TRUE(heard(0).empty());  // no number yet
    setsyscfg("CONTACT0_AD_NUM", "");
    jt::advance_ms(10000);
    EXPECT_TRUE(heard(0).empty());
    setsyscfg("CONTACT0_AD_NUM", "200");
    jt::advance_ms(10000);
    EXPECT_EQ(heard(0), (std::vector<std::string>{"hd\n", "#1200\n"}));
    // Busy waiting for the answer: later ticks are ignored.
    jt::advance_ms(10000);
    EXPECT_TRUE(heard(0).empty());
}

}  // namespace
