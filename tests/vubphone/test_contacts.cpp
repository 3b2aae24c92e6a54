// Numbers by dial digits and gateway prefix, and trunk-gateway entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vub/phone/contacts.h"

namespace {

TEST(VubphoneContacts, ByDigitsThenPrefixWhileFreeThenFirst) {
    PhoneGroup g;
    g.lines.push_back(std::make_unique<line>());
    g.lines[0]->state = 0;  // idle
    RegAccount a;
    for (const char* d : {"1001", "1002"}) {
        auto c = std::make_unique<RegContact>();
        c->dial_digits = d;
        a.contacts.push_back(std::move(c));
    }
    a.contacts[1]->gw_prefix = "9";
    EXPECT_EQ(get_contact_by_dial_digits(g, a, "1002", 0), a.contacts[1].get());
    EXPECT_EQ(get_contact_by_dial_digits(g, a, "90123", 0), a.contacts[1].get());
    EXPECT_EQ(get_contact_by_dial_digits(g, a, "555", 0), a.contacts[0].get());
    EXPECT_EQ(get_contact_by_dial_digits(g, RegAccount{}, "1", 0), nullptr);
    // The prefix's number is busy (no free line, no call waiting): the first number takes it.
    g.lines[0]->state = 5;
    EXPECT_EQ(get_contact_by_dial_digits(g, a, "90123", 0), a.contacts[0].get());
    // Its exact dial digits still find it.
    EXPECT_EQ(get_contact_by_dial_digits(g, a, "1002", 0), a.contacts[1].get());
}

TEST(VubphoneContacts, IdleWantsAFreeLineOrCallWaiting) {
    PhoneGroup g;
    auto a = std::make_unique<RegAccount>();
    auto c = std::make_unique<RegContact>();
    c->gw_prefix = "9";
    for (int i = 0; i < 2; i++) g.lines.push_back(std::make_unique<line>());
    const struct {
        int state0, state1, disabled1, waiting, user_type;
        bool idle;
    } cases[] = {
        {5, 5, 0, 0, 0, false},  // both lines busy, no call waiting
        {5, 5, 0, 1, 0, true},   // busy, but call waiting
        {5, 0, 0, 0, 0, true},   // an idle line
        {5, 1, 0, 0, 0, true},   // idle with a call held
        {5, 0, 1, 0, 0, false},  // the idle line is disabled
        {3, 5, 0, 0, 0, false},  // dialling
        {3, 5, 0, 0, 2, true},   // dialling counts for user type 2
        {2, 2, 0, 0, 0, false},  // not yet connected
    };
    for (const auto& k : cases) {
        g.lines[0]->state = k.state0;
        g.lines[1]->state = k.state1;
        g.lines[1]->hw_disabled = k.disabled1;
        a->call_waiting = k.waiting;
        EXPECT_EQ(contact_idle(g, *a, k.user_type), k.idle) << k.state0 << k.state1;
        EXPECT_EQ(contact_gw_prefix_cmp(g, *a, *c, "9123", k.user_type), k.idle);
        // The plain prefix match does not care whether a line is free.
        EXPECT_TRUE(contact_gw_prefix_match(*c, "9123"));
    }
    EXPECT_FALSE(contact_gw_prefix_cmp(g, *a, *c, "8123", 2));
}

TEST(VubphoneContacts, TrunkGateways) {
    const std::pair<const char*, const char*> patterns[] = {
        {"10.0.0.x", "10.0.0."},   {"10.0.0.X", "10.0.0."}, {"10.0.0.", "10.0.0."},
        {"10.0.0.xyz", "10.0.0."}, {"10.0.0.7", nullptr},   {"10.0.x", nullptr},
    };
    for (const auto& [in, out] : patterns) {
        std::string t = in;
        EXPECT_EQ(trunk_gw_wildcard(t), out != nullptr) << in;
        EXPECT_EQ(t, out ? out : in);
    }
    EXPECT_TRUE(trunk_gw_match("10.1.1.", "10.1.1.7"));
    EXPECT_FALSE(trunk_gw_match("10.1.1.7", "10.1.1."));
    EXPECT_TRUE(trunk_gw_match("10.1.1.7", "10.1.1.7:5060"));

    auto resolve = [](const std::string& s) { return s == "gw.example" ? "192.0.2.7" : s; };
    EXPECT_EQ(parse_trunk_gws(" 10.0.0.x , gw.example,,192.0.2.1:5062 ", resolve),
              (std::vector<std::string>{"10.0.0.", "192.0.2.7", "192.0.2.1:5062"}));
    auto none = [](const std::string& s) { return s == "bad" ? std::string() : s; };
    EXPECT_EQ(parse_trunk_gws("1.2.3.4,bad,5.6.7.8", none), (std::vector<std::string>{"1.2.3.4"}));
    EXPECT_EQ(parse_trunk_gws(std::string(300, ','), none).size(), 0u);
}

}  // namespace
