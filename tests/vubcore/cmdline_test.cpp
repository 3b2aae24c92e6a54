#include "vub/core/cmdline.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/syscfg/syscfg.h"
#include "vub/core/settings.h"
#include "vub/core/state.h"
#include "vub/sipstack/osip.h"
#include "vub/sipstack/uri.h"

namespace {
struct argv_holder {
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    explicit argv_holder(std::vector<std::string> w) : words(std::move(w)) {
        words.insert(words.begin(), "vub");
        for (auto& s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() { return static_cast<int>(words.size()); }
    char** argv() { return ptrs.data(); }
};

class VubcoreCmdLine : public ::testing::Test {
  protected:
    void SetUp() override { settings_reset_defaults(); }
    int parse(std::vector<std::string> w) {
        args = std::make_unique<argv_holder>(std::move(w));
        return parse_cmd(args->argc(), args->argv(), &cfg);
    }
    std::unique_ptr<argv_holder> args;
    cmd_cfg cfg;
};

TEST_F(VubcoreCmdLine, TableHasNinetyNineEntries) {
    EXPECT_EQ(cmd_long_option_count(), 99);
}

TEST_F(VubcoreCmdLine, NumericOptionsAndTheirRules) {
    struct {
        std::vector<std::string> args;
        const int* setting;
        int want;
    } cases[] = {
        {{"--dtmf", "96"}, &gi_dtmf_pt, 96},
        {{"--dtmf", "95"}, &gi_dtmf_pt, 101},
        {{"--dtmf", "abc"}, &gi_dtmf_pt, 101},
        {{"--rereg-inval", "0"}, &gi_register_retry_interval, 10},
        {{"--rereg-inval", "30"}, &gi_register_retry_interval, 30},
        {{"--tos", "0x10"}, &gi_tos, 16},
        {{"-r", "010"}, &gi_disable_route_field, 8},
        {{"--mode", "7"}, &gi_omode, 7},
        {{"--pmode", "1"}, &gi_reg_send_star, 1},
        {{"--pmode", "2"}, &gi_reg_send_star, 0},
        {{"--gateway", "1"}, &gi_p2p, 1},
        {{"--gateway", "2"}, &gi_p2p, 0},
        {{"--agent", ""}, &gi_user_agent, 0},
        {{"--agent", "X"}, &gi_user_agent, 1},
        {{"--nowait"}, &gi_is_waiting, 0},
        {{"--newui"}, &gi_old_ui, 2},
        {{"--oldui"}, &gi_old_ui, 1},
        {{"--envcfg"}, &gi_syscfg_type, 1},
        {{"--syscfg"}, &gi_syscfg_type, 2},
        {{"--ptime", "30"}, &gi_ptime, 30},
        {{"--max-pending-call", "5"}, &gi_max_pending_call, 5},
        {{"--et263-crypt-dep", "12"}, &gi_et263_crypt_l, 12},
        {{"--proxy-mode"}, &gi_proxy, 1},
        {{"--dnssrv-enable"}, &gi_srv, 1},
        {{"--xor-crypt"}, &gi_xor_crypt, 1},
    };
    for (const auto& c : cases) {
        settings_reset_defaults();
        ASSERT_EQ(parse(c.args), 0);
        EXPECT_EQ(*c.setting, c.want) << c.args[0] << (c.args.size() > 1 ? " " + c.args[1] : "");
    }
}

TEST_F(VubcoreCmdLine, DefaultsWithoutOptions) {
    ASSERT_EQ(parse({}), 0);
    EXPECT_EQ(gi_dtmf_pt, 101);
    EXPECT_EQ(gi_ptime, -1);
    EXPECT_EQ(gi_is_waiting, 1);
    EXPECT_EQ(gi_auth_mode, 1);
    EXPECT_EQ(gi_dial_on_hold, 1);
    EXPECT_EQ(gi_max_pending_call, 2);
    EXPECT_EQ(gi_lc_music_on_hold, 1);
    EXPECT_EQ(gi_et263_crypt_t, 1);
    EXPECT_EQ(gi_et263_crypt_l, 40);
    EXPECT_EQ(gi_register_retry_interval, 10);
    EXPECT_EQ(cfg.server, nullptr);
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(cfg.login[i], "");
        EXPECT_STREQ(cfg.passwd[i], "");
        EXPECT_STREQ(cfg.display[i], "");
        EXPECT_EQ(cfg.user[i], nullptr);
    }
}

TEST_F(VubcoreCmdLine, RecordWords) {
    ASSERT_EQ(parse({"-s",
                     "10.0.0.1:5060",
                     "-x",
                     "stun.test",
                     "-u",
                     "1001",
                     "-n",
                     "Alice",
                     "-l",
                     "alice",
                     "-p",
                     "secret",
                     "-f",
                     "2002",
                     "-t",
                     "1",
                     "-e",
                     "600",
                     "--u2",
                     "1002",
                     "--l4",
                     "dave",
                     "--gw-prefix3",
                     "9",
                     "--ui",
                     "/tmp/ui%d",
                     "--qd",
                     "unix:/tmp/qd%d",
                     "--relay-port",
                     "1080",
                     "--relay-encrypt",
                     "--relay-udp-ext1",
                     "--domain",
                     "d.test",
                     "--subscribe-expiry",
                     "100",
                     "--trunk-gw",
                     "a,b"}),
              0);
    EXPECT_STREQ(cfg.server, "10.0.0.1:5060");
    EXPECT_STREQ(cfg.stun, "stun.test");
    EXPECT_STREQ(cfg.user[0], "1001");
    EXPECT_STREQ(cfg.user[1], "1002");
    EXPECT_STREQ(cfg.display[0], "Alice");
    EXPECT_STREQ(cfg.login[0], "alice");
    EXPECT_STREQ(cfg.login[3], "dave");
    EXPECT_STREQ(cfg.login[1], "");
    EXPECT_STREQ(cfg.passwd[0], "secret");
    EXPECT_STREQ(cfg.fw_number, "2002");
    EXPECT_STREQ(cfg.fw_type, "1");
    EXPECT_STREQ(cfg.expiry, "600");
    EXPECT_STREQ(cfg.gw_prefix[2], "9");
    EXPECT_STREQ(cfg.ui, "/tmp/ui%d");
    EXPECT_STREQ(cfg.qd, "unix:/tmp/qd%d");
    EXPECT_STREQ(cfg.domain, "d.test");
    EXPECT_STREQ(cfg.sub_expiry, "100");
    EXPECT_STREQ(cfg.trunk_gw, "a,b");
    EXPECT_EQ(cfg.relay_port, 1080);
    EXPECT_EQ(cfg.relay_encrypt, 1);
    EXPECT_EQ(cfg.relay_udp_ext1, 1);
    EXPECT_EQ(cfg.relay_bind_ext1, 0);
}

TEST_F(VubcoreCmdLine, UnknownOptionsAndMissingArgumentsArePassedOver) {
    EXPECT_EQ(parse({"--no-such-option", "-q", "-s", "srv", "--ui"}), 0);
    EXPECT_STREQ(cfg.server, "srv");
    EXPECT_EQ(cfg.ui, nullptr);
    EXPECT_EQ(parse({"-s"}), 0);
    EXPECT_EQ(cfg.server, nullptr);
}

TEST_F(VubcoreCmdLine, ModeSelectsLineTable) {
    static const state_entry empty[] = {{0, nullptr}};
    static const state_handle def{empty, nullptr}, m3{empty, nullptr};
    line_state_tables[0] = &def;
    line_state_tables[3] = &m3;
    settings_reset_defaults();
    ASSERT_EQ(parse({"--mode", "3"}), 0);
    EXPECT_EQ(line_state_handle, &m3);
    settings_reset_defaults();
    ASSERT_EQ(parse({"--mode", "7"}), 0);
    EXPECT_EQ(line_state_handle, &def);
    line_state_tables[0] = line_state_tables[3] = nullptr;
}

// The store keys as the SIP stack takes them: the stack's own setters are installed as the
// program installs them, and the values the stack's timers read are checked.
class VubcoreTimerKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("vubcore-syscfg-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        setenv("SYSCFG_DB", (dir / "s.db").c_str(), 1);
        setenv("SYSCFG_DEFAULTS", (dir / "none").c_str(), 1);
        osip_timer_setter = &set_osip_timer_value;
        osip_pound_setter = &set_osip_pound_as_alphanum;
        reset();
    }
    void TearDown() override {
        osip_timer_setter = nullptr;
        osip_pound_setter = nullptr;
        stack_defaults();
        std::filesystem::remove_all(dir);
    }
    static void stack_defaults() {
        retransmit_t1 = 500;
        retransmit_t2 = 4000;
        non_invite_ts_exp = 32000;
        invite_ts_exp = 32000;
        osip_pound_as_alphanum = 0;
    }
    void reset() {
        for (const char* k : keys) unsetsyscfg(k);
        settings_reset_defaults();
        stack_defaults();
    }
    static constexpr const char* keys[] = {
        "RETRANSMIT_T1",       "RETRANSMIT_T2",          "NON_INVITE_TS_EXP",
        "INVITE_TS_EXP",       "UNANSWER_EXP",           "UNANSWER_FW_EXP",
        "CALLEE_UNANSWER_EXP", "SIP_MSG_POUND_AS_POUND", "SIP_KEEPALIVE_INTERVAL"};
    std::filesystem::path dir;
};

TEST_F(VubcoreTimerKeys, RangesAndFallbacks) {
    struct {
        const char* key;
        const char* value;
        const int* setting;
        int want;
    } cases[] = {
        {"RETRANSMIT_T1", "200", &retransmit_t1, 200},
        {"RETRANSMIT_T1", "199", &retransmit_t1, 500},
        {"RETRANSMIT_T1", "-1", &retransmit_t1, 500},
        {"RETRANSMIT_T2", "8000", &retransmit_t2, 8000},
        {"RETRANSMIT_T2", "8001", &retransmit_t2, 4000},
        {"NON_INVITE_TS_EXP", "0x1e", &non_invite_ts_exp, 30000},
        {"NON_INVITE_TS_EXP", "181", &non_invite_ts_exp, 32000},
        {"INVITE_TS_EXP", "4", &invite_ts_exp, 180000},
        {"INVITE_TS_EXP", "20", &invite_ts_exp, 20000},
        {"INVITE_TS_EXP", "", &invite_ts_exp, 32000},
        {"UNANSWER_EXP", "20", &unanswer_exp, 32000},
        {"UNANSWER_EXP", "60", &unanswer_exp, 60000},
        {"UNANSWER_FW_EXP", "4", &unanswer_fw_exp, 30000},
        {"UNANSWER_FW_EXP", "010", &unanswer_fw_exp, 8000},
        {"CALLEE_UNANSWER_EXP", "15", &gi_caller_drop_call_exp, 0},
        {"CALLEE_UNANSWER_EXP", "16", &gi_caller_drop_call_exp, 16000},
        {"CALLEE_UNANSWER_EXP", "3600", &gi_caller_drop_call_exp, 3600000},
        {"CALLEE_UNANSWER_EXP", "99999999999", &gi_caller_drop_call_exp, 0},
        {"SIP_KEEPALIVE_INTERVAL", "0", &keepalive_exp, 10},
        {"SIP_KEEPALIVE_INTERVAL", "601", &keepalive_exp, 10},
        {"SIP_KEEPALIVE_INTERVAL", "600", &keepalive_exp, 600},
        {"SIP_MSG_POUND_AS_POUND", "1", &osip_pound_as_alphanum, 1},
        {"SIP_MSG_POUND_AS_POUND", "yes", &osip_pound_as_alphanum, 0},
    };
    for (const auto& c : cases) {
        reset();
        ASSERT_EQ(setsyscfg(c.key, c.value), 0);
        ::testing::internal::CaptureStdout();  // the stack prints its timer settings
        set_osip_default_value();
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(*c.setting, c.want) << c.key << "=" << c.value;
    }
}

TEST_F(VubcoreTimerKeys, AbsentKeysKeepTheStacksValues) {
    retransmit_t1 = 700;  // as if the stack had been set otherwise before
    ::testing::internal::CaptureStdout();
    set_osip_default_value();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "t1=700 t2=4000 iv_ts=32000 non_iv_ts=32000\n");
    EXPECT_EQ(retransmit_t1, 700);
    EXPECT_EQ(invite_ts_exp, 32000);
    EXPECT_EQ(osip_pound_as_alphanum, 0);
    EXPECT_EQ(unanswer_exp, 180000);
    EXPECT_EQ(keepalive_exp, 10);
}
}  // namespace
