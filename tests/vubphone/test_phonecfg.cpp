// Phone configuration from named keys: groups, lines, accounts with their numbers, the
// defaults, and the messages that name a bad key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "platform/syscfg/syscfg.h"
#include "vub/core/settings.h"
#include "vub/phone/phonecfg.h"
#include "vub/phone/sipphone.h"

namespace {

using Store = std::map<std::string, std::string>;

cfg_getter getter(const Store& s) {
    return [&s](const std::string& k) -> std::optional<std::string> {
        auto it = s.find(k);
        if (it == s.end()) return std::nullopt;
        return it->second;
    };
}

TEST(VubphoneConfig, GroupsLinesAndAccounts) {
    Store s = {
        {"SIP_GROUP_NUM", "2"},
        {"SIP_REGISTRAR", "10.2.2.2:5070"},
        {"SIP_CONTACT0_GROUP", "1"},
        {"SIP_CONTACT0_DIAL_DIGITS_3", "1003"},
        {"SIP_CONTACT0_LOGIN_3", ""},
        {"SIP_CONTACT0_EXPIRED", ""},
        {"SIP_CONTACT0_SUBSCRIBE_EXPIRED", "0"},
        {"SIP_CONTACT1_GROUP", "0"},
        {"SIP_CONTACT1_DISABLE", "1"},
        {"SIP_CONTACT1_DIAL_DIGITS", "9"},
        {"SIP_CONTACT29_GROUP", "0"},
        {"SIP_CONTACT29_DIAL_DIGITS", "2001"},
        {"SIP_CONTACT29_DIAL_DIGITS_2", "2002"},
        {"SIP_CONTACT29_DISPLAY_NAME_2", "Two"},
        {"SIP_CONTACT29_GW_PREFIX_2", "9"},
        {"SIP_CONTACT29_SERVER", "sip.example.org"},
        {"SIP_CONTACT29_EXPIRED", "120"},
        {"SIP_CONTACT29_CALL_WAIT", ""},
        {"SIP_CONTACT30_GROUP", "0"},
        {"SIP_CONTACT30_DIAL_DIGITS", "3000"},
    };
    PhoneConfig c;
    ASSERT_EQ(phone_config_from_store(getter(s), CfgDefaults{.t38 = 1}, &c), 0);
    EXPECT_EQ(c.proxy, "10.2.2.2:5070");
    EXPECT_EQ(c.domain, "10.2.2.2");
    // No line group keys: line 0 in group 0, line 1 in group 1, then the loop stops.
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_EQ(c.lines[1].group, 1);
    EXPECT_EQ(c.lines[1].qd_addr, "/tmp/qd1");
    EXPECT_EQ(c.lines[1].ui_cli_path, "/tmp/.vubui_cli1");
    EXPECT_EQ(c.lines[1].t38, 1);

    ASSERT_EQ(c.accounts.size(), 2u);  // account 1 disabled, account 30 beyond the 30
    const RegAccount& a0 = *c.accounts[0].account;
    EXPECT_EQ(c.accounts[0].group, 1);
    ASSERT_EQ(a0.contacts.size(), 1u);
    EXPECT_EQ(a0.contacts[0]->index, 2);
    EXPECT_EQ(a0.contacts[0]->dial_digits, "1003");
    EXPECT_EQ(a0.expires, 300);
    EXPECT_EQ(a0.subscribe_expires, 3600);
    EXPECT_EQ(a0.server, "10.2.2.2:5070");  // the phone's, having none of its own

    const RegAccount& a29 = *c.accounts[1].account;
    EXPECT_EQ(a29.id, 29);
    ASSERT_EQ(a29.contacts.size(), 2u);
    EXPECT_EQ(a29.contacts[1]->display_name, "Two");
    EXPECT_EQ(a29.contacts[1]->gw_prefix, "9");
    EXPECT_EQ(a29.domain, "sip.example.org");
    EXPECT_EQ(c.accounts[1].proxy, "sip.example.org");
    EXPECT_EQ(a29.expires, 120);
    EXPECT_EQ(c.accounts[1].call_waiting, 0);
}

TEST(VubphoneConfig, RefusalsNameTheirKey) {
    const struct {
        const char* what;
        Store store;
        int result;
        const char* message;  // part of one message, or null
    } cases[] = {
        {"no group count", {}, -1, "SIP_GROUP_NUM"},
        {"junk group count", {{"SIP_GROUP_NUM", "two"}}, -1, "SIP_GROUP_NUM: 'two'"},
        {"junk expiry",
         {{"SIP_GROUP_NUM", "1"},
          {"SIP_REGISTRAR", "r"},
          {"SIP_CONTACT0_GROUP", "0"},
          {"SIP_CONTACT0_DIAL_DIGITS", "1"},
          {"SIP_CONTACT0_EXPIRED", "5min"}},
         0,
         "SIP_CONTACT0_EXPIRED: '5min'"},
        {"no server",
         {{"SIP_GROUP_NUM", "1"}, {"SIP_CONTACT0_GROUP", "0"}, {"SIP_CONTACT0_DIAL_DIGITS", "1"}},
         0,
         "SIP_CONTACT0_SERVER"},
        {"no number",
         {{"SIP_GROUP_NUM", "1"}, {"SIP_CONTACT3_GROUP", "0"}},
         0,
         "SIP_CONTACT3_DIAL_DIGITS"},
        {"group out of range",
         {{"SIP_GROUP_NUM", "1"}, {"SIP_CONTACT0_GROUP", "4"}},
         0,
         "SIP_CONTACT0_GROUP"},
        {"bad port", {{"SIP_GROUP_NUM", "1"}, {"SIP_LOCAL_PORT", "99999"}}, 0, "SIP_LOCAL_PORT"},
        {"line in no group", {{"SIP_GROUP_NUM", "2"}, {"SIP_LINE0_GROUP", "5"}}, 0, nullptr},
    };
    for (const auto& c : cases) {
        PhoneConfig cfg;
        EXPECT_EQ(phone_config_from_store(getter(c.store), {}, &cfg), c.result) << c.what;
        if (!c.message) {
            EXPECT_TRUE(cfg.lines.empty()) << c.what;
            continue;
        }
        bool found = false;
        for (const auto& m : cfg.messages) found |= m.find(c.message) != std::string::npos;
        EXPECT_TRUE(found) << c.what;
    }
}

TEST(VubphoneConfig, StunAndDtmfKeys) {
    const struct {
        const char* nat;  // null: absent
        int is_stun;
    } cases[] = {{nullptr, 1}, {"STUN", 1}, {"", 1}, {"UPNP", 0}};
    for (const auto& c : cases) {
        Store s = {{"SIP_GROUP_NUM", "1"},
                   {"SIP_STUN_SERVER", "stun.example.org"},
                   {"DTMF_PAYLOAD_TYPE", "90"}};
        if (c.nat) s["SIP_NAT_TRAVERSAL"] = c.nat;
        PhoneConfig cfg;
        ASSERT_EQ(phone_config_from_store(getter(s), {}, &cfg), 0);
        EXPECT_EQ(cfg.is_stun, c.is_stun) << (c.nat ? c.nat : "(absent)");
        EXPECT_EQ(cfg.stun_server.empty(), c.is_stun == 0);
        EXPECT_EQ(cfg.dtmf_pt, 96);
    }
}

// The phone itself, configured from the environment source: what the keys reach.
struct VubphoneConfigPhone : ::testing::Test {
    void SetUp() override {
        settings_reset_defaults();
        gi_syscfg_type = 1;
    }
    void TearDown() override {
        for (const auto& [k, v] : env) unsetenv(k.c_str());
        settings_reset_defaults();
    }
    int configure(const Store& keys) {
        env = keys;
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        return phone.set_config_from_syscfg();
    }
    const RegAccount* account(int id) {
        for (const auto& g : phone.accounts().groups)
            for (const auto& a : g->accounts)
                if (a->id == id) return a.get();
        return nullptr;
    }
    Store env;
    SipPhone phone;
};

const Store kOneAccount = {
    {"SIP_GROUP_NUM", "1"},
    {"SIP_REGISTRAR", "10.2.2.2"},
    {"SIP_CONTACT0_GROUP", "0"},
    {"SIP_CONTACT0_DIAL_DIGITS", "1001"},
};

Store with(Store s, const Store& more) {
    for (const auto& [k, v] : more) s[k] = v;
    return s;
}

TEST_F(VubphoneConfigPhone, KeysReachThePhoneSettingsAndAccounts) {
    ASSERT_EQ(configure(with(kOneAccount,
                             {
                                 {"SIP_CONTACT0_PROXY", "10.3.3.3:5070"},
                                 {"SIP_CONTACT0_FORWARD_TYPE", "2"},
                                 {"SIP_CONTACT0_FORWARD_NUMBER", "777"},
                                 {"SIP_CONTACT0_CALL_WAIT", "0"},
                                 {"SIP_CONTACT0_EARLY_MEDIA", "1"},
                                 {"SIP_OUTBAND_DTMF_TYPE", "2"},
                                 {"DTMF_PAYLOAD_TYPE", "100"},
                                 {"POUND_KEY_AS_DIGIT", "1"},
                                 {"SIP_VIRTUAL_RB_TONE", "1"},
                                 {"VENID", "Vendor 9"},
                             })),
              0);
    const RegAccount* a = account(0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->proxy, "10.3.3.3:5070");
    EXPECT_EQ(a->forward_type, 2);
    EXPECT_EQ(a->forward_number, "777");
    EXPECT_EQ(a->call_waiting, 0);
    EXPECT_EQ(a->early_media, 1);
    EXPECT_EQ(gi_outband_dtmf_type, 2);
    EXPECT_EQ(gi_dtmf_pt, 100);
    EXPECT_EQ(gi_pound_key_as_digit, 1);
    EXPECT_EQ(gi_virtual_rb_tone, 1);
    EXPECT_EQ(gi_p2p, 0);
    // VENID counts only when the command line gave an agent.
    EXPECT_EQ(phone.reg_phone().user_agent, "");
}

TEST_F(VubphoneConfigPhone, AbsentKeysLeaveTheDefaults) {
    const int dtmf_pt = gi_dtmf_pt, outband = gi_outband_dtmf_type;
    gi_is_waiting = 1;
    ASSERT_EQ(configure(with(kOneAccount, {{"INBAND_DTMF", "1"}, {"SIP_OUTBAND_DTMF_TYPE", "2"}})),
              0);
    const RegAccount* a = account(0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->proxy, "10.2.2.2");  // the account's server stands in
    EXPECT_EQ(a->forward_type, 0);
    EXPECT_EQ(a->forward_number, "");
    EXPECT_EQ(a->call_waiting, 1);
    EXPECT_EQ(a->early_media, 0);
    EXPECT_EQ(gi_dtmf_pt, dtmf_pt);
    EXPECT_EQ(gi_outband_dtmf_type, outband);  // in-band DTMF: the out-band type is not read
}

TEST_F(VubphoneConfigPhone, VenidIsTheUserAgentWithTheAgentOption) {
    gi_user_agent = 1;
    ASSERT_EQ(configure(with(kOneAccount, {{"VENID", "Vendor 9"}})), 0);
    EXPECT_EQ(phone.reg_phone().user_agent, "Vendor 9");
}

TEST_F(VubphoneConfigPhone, WithoutGroupCountTheConfigurationFails) {
    EXPECT_EQ(configure({{"SIP_REGISTRAR", "10.2.2.2"}, {"SIP_CONTACT0_GROUP", "0"}}), -1);
    EXPECT_TRUE(phone.accounts().groups.empty());
}

TEST_F(VubphoneConfigPhone, PeerToPeerAccountStandsInForMissingOnes) {
    const struct {
        const char* what;
        Store keys;
        int p2p;             // gi_p2p afterwards
        int no_keepalive;    // gi_no_keepalive afterwards
        const char* digits;  // the first account's first number ("": this host); null: no group
    } cases[] = {
        {"store enables, no account", {{"SIP_GROUP_NUM", "1"}, {"SIP_P2P_ENABLE", "1"}}, 2, 0, ""},
        {"store enables, a valid account", with(kOneAccount, {{"SIP_P2P_ENABLE", "1"}}), 1, 1,
         "1001"},
        {"not enabled, no account", {{"SIP_GROUP_NUM", "1"}}, 0, 1, nullptr},
        {"enabled, no group", {{"SIP_GROUP_NUM", "0"}, {"SIP_P2P_ENABLE", "1"}}, 1, 1, nullptr},
    };
    const std::optional<std::string> eth0 = getsyscfg("@eth0_ip");
    const std::string own = eth0 && !eth0->empty() ? *eth0 : "127.0.0.1";
    for (const auto& c : cases) {
        settings_reset_defaults();
        gi_syscfg_type = 1;
        gi_no_keepalive = 1;
        // The line of group 0 keeps the group.
        SipPhone fresh;
        env = c.keys;
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        EXPECT_EQ(fresh.set_config_from_syscfg(), 0) << c.what;
        for (const auto& [k, v] : env) unsetenv(k.c_str());
        EXPECT_EQ(gi_p2p, c.p2p) << c.what;
        EXPECT_EQ(gi_no_keepalive, c.no_keepalive) << c.what;
        auto& groups = fresh.accounts().groups;
        if (c.digits == nullptr) {
            EXPECT_TRUE(groups.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(groups.size(), 1u) << c.what;
        const RegAccount& a = *groups[0]->accounts.at(0);
        ASSERT_FALSE(a.contacts.empty());
        EXPECT_EQ(a.contacts[0]->dial_digits, *c.digits ? c.digits : own) << c.what;
        if (c.p2p == 2) {
            EXPECT_EQ(a.contacts[0]->display_name, "P2P");
            EXPECT_EQ(a.server, own);
            EXPECT_EQ(a.proxy, own);
            EXPECT_EQ(a.domain, own);
        }
    }
}

}  // namespace
