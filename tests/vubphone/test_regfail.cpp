// Ends of REGISTER and SUBSCRIBE transactions: retry timers, fail-over to the backup account and
// back, the words and events for the lines, and the subscription back-off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vubphone/actions_text.h"
#include "vub/phone/regfail.h"

namespace {

struct Group {
    Group(int n) {
        for (int i = 0; i < n; i++) {
            auto a = std::make_unique<RegAccount>();
            a->id = i;
            a->expires = 300;
            auto c = std::make_unique<RegContact>();
            c->index = 0;
            a->contacts.push_back(std::move(c));
            ptrs.push_back(a.get());
            accounts.push_back(std::move(a));
        }
    }
    RegAccount& at(int i) { return *accounts[i]; }
    RegContact* contact(int i) { return accounts[i]->contacts[0].get(); }
    std::vector<std::unique_ptr<RegAccount>> accounts;
    std::vector<RegAccount*> ptrs;
};

std::string show(const std::vector<RegAction>& acts) {
    return show_actions(acts, " ");
}

TEST(VubphoneRegEnd, Outcomes) {
    const struct {
        const char* what;
        RegModes modes;
        int accounts, state, last;
        int other_state;  // state of account 1 when there is one
        const char* actions;
    } cases[] = {
        {"404 retries the contact", {}, 1, REG_NONE, 404, 0, "C0+5000"},
        {"time-out, none registered", {}, 1, REG_NONE, 0, 0, "A0+10000 e:25"},
        {"time-out, another registered", {}, 2, REG_NONE, 0, REG_REGISTERED, "A0+10000"},
        {"time-out, new ui mode 2", {.old_ui = 2, .omode = 2}, 1, REG_NONE, 0, 0, "A0+10000 e:51"},
        {"last 401", {.register_retry_interval = 30}, 1, REG_NONE, 401, 0, "A0+30000 e:25"},
        {"multi-server word", {.mul_svr = 1}, 1, REG_NONE, 0, 0, "A0+10000 w:RSIP0 e:25"},
        {"multi-number word", {.mul_num = 1}, 1, REG_NONE, 0, 0, "A0+10000 w:RSIP2 e:25"},
        {"un-registration unanswered", {}, 1, REG_UNREGISTERING, 0, 0, "x0 w:LOGOUT"},
        {"backup takes over", {.backup_svr = 1}, 2, REG_NONE, 0, REG_NONE, "A0+10000 A1+0"},
        {"backup already registered",
         {.backup_svr = 1},
         2,
         REG_NONE,
         0,
         REG_REGISTERED,
         "A0+10000"},
        {"last backup fails", {.pmode = 2}, 1, REG_NONE, 0, 0, "A0+10000 e:25"},
    };
    for (const auto& c : cases) {
        Group g(c.accounts);
        g.at(0).reg_state = c.state;
        g.contact(0)->reg_challenges = 3;
        if (c.accounts > 1) g.at(1).reg_state = c.other_state;
        auto acts = register_on_end(g.ptrs, g.at(0), g.contact(0), c.last, c.modes);
        EXPECT_EQ(show(acts), c.actions) << c.what;
        EXPECT_EQ(g.at(0).reg_state, REG_NONE) << c.what;
        EXPECT_EQ(g.contact(0)->reg_challenges, 0) << c.what;
    }
}

TEST(VubphoneRegEnd, RoipEndsAtTheThirtiethFailure) {
    Group g(1);
    const RegModes roip{.roip = 1};
    int timeouts = 0;
    // Failures without an answer and with a challenge last count; a 404 (contact retry) and an
    // unanswered un-registration do not.
    for (int i = 1; i < kRoipMaxRegisterFailures; i++) {
        const int last = i % 2 ? 0 : 407;
        EXPECT_EQ(show(register_on_end(g.ptrs, g.at(0), g.contact(0), last, roip, &timeouts)),
                  "A0+10000 e:25")
            << i;
    }
    EXPECT_EQ(show(register_on_end(g.ptrs, g.at(0), g.contact(0), 404, roip, &timeouts)),
              "C0+5000");
    g.at(0).reg_state = REG_UNREGISTERING;
    EXPECT_EQ(show(register_on_end(g.ptrs, g.at(0), g.contact(0), 0, roip, &timeouts)),
              "x0 w:LOGOUT");
    EXPECT_EQ(timeouts, kRoipMaxRegisterFailures - 1);
    EXPECT_EQ(show(register_on_end(g.ptrs, g.at(0), g.contact(0), 0, roip, &timeouts)),
              "A0+10000 exit");
    // Without roip the count never ends anything.
    int other = 100;
    EXPECT_EQ(show(register_on_end(g.ptrs, g.at(0), g.contact(0), 0, RegModes{}, &other)),
              "A0+10000 e:25");
    EXPECT_EQ(other, 100);
}

TEST(VubphoneRegEnd, PrimaryBackAfterBackupUnregistersBackup) {
    Group g(3);
    RegModes m{.backup_svr = 1};
    g.at(1).reg_state = REG_REGISTERED;
    g.at(1).cur_expires = 300;
    g.at(2).reg_state = REG_NONE;
    EXPECT_EQ(show(register_backup_after_200(g.ptrs, g.at(0), m)), "x1 U1 A1+0 x2");
    EXPECT_EQ(g.at(1).reg_state, REG_UNREGISTERING);
    EXPECT_EQ(g.at(1).cur_expires, 0);
    // Outside backup mode nothing happens to the others.
    g.at(1).reg_state = REG_REGISTERED;
    EXPECT_EQ(
        show(register_backup_after_200(g.ptrs, g.at(0), RegModes{.backup_svr = 1, .mul_svr = 1})),
        "");
}

TEST(VubphoneSubscribeEnd, BackOffAndStop) {
    int failures = 0;
    for (int i = 1; i <= 29; i++) EXPECT_EQ(subscribe_on_end(failures, 3600, 500), i * 10000L);
    EXPECT_EQ(subscribe_on_end(failures, 3600, 0), kSubscribeRetryCapMs);
    EXPECT_EQ(subscribe_on_end(failures, 3600, 500), kSubscribeRetryCapMs);
    EXPECT_EQ(failures, 30);
    EXPECT_EQ(subscribe_on_end(failures, 3600, 200), 1800000);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(subscribe_on_end(failures, 3600, 500), 10000);
    EXPECT_EQ(subscribe_on_end(failures, 3600, 403), -1);
    EXPECT_EQ(subscribe_on_end(failures, 3600, 405), -1);
    EXPECT_EQ(failures, 0);
}

}  // namespace
