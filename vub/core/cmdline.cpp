#include "vub/core/cmdline.h"

#include <getopt.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/syscfg/syscfg.h"
#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/core/state.h"

void (*osip_timer_setter)(int, int, int, int) = nullptr;
void (*osip_pound_setter)(int) = nullptr;

namespace {
using apply_fn = void (*)(cmd_cfg& c, const char* a);

struct long_opt {
    const char* name;
    int has_arg;
    apply_fn apply;
};

constexpr int ARG = required_argument;
constexpr int NOARG = no_argument;

int num(const char* a) {
    return std::atoi(a);
}

// The long options in the order that gives each its index.
constexpr long_opt kLongOptions[] = {
    {"ui", ARG, [](cmd_cfg& c, const char* a) { c.ui = a; }},
    {"qd", ARG, [](cmd_cfg& c, const char* a) { c.qd = a; }},
    {"oldui", NOARG, [](cmd_cfg&, const char*) { gi_old_ui = 1; }},
    {"lport", ARG, [](cmd_cfg& c, const char* a) { c.lport = a; }},
    {"envcfg", NOARG, [](cmd_cfg&, const char*) { gi_syscfg_type = 1; }},
    {"syscfg", NOARG, [](cmd_cfg&, const char*) { gi_syscfg_type = 2; }},
    {"proxy", ARG, [](cmd_cfg& c, const char* a) { c.proxy = a; }},
    {"domain", ARG, [](cmd_cfg& c, const char* a) { c.domain = a; }},
    {"newui", NOARG,
     [](cmd_cfg&, const char*) {
         gi_old_ui = 2;
         kdebug("New UI");
     }},
    {"dtmf", ARG,
     [](cmd_cfg&, const char* a) {
         gi_dtmf_pt = num(a);
         if (gi_dtmf_pt <= 95) gi_dtmf_pt = 101;
     }},
    {"nowait", NOARG, [](cmd_cfg&, const char*) { gi_is_waiting = 0; }},
    {"obdproxy", ARG, [](cmd_cfg& c, const char* a) { c.obdproxy = a; }},
    {"spam", NOARG, [](cmd_cfg&, const char*) { gi_spam_filter = 1; }},
    {"mwi", ARG, [](cmd_cfg& c, const char* a) { c.mwi = a; }},
    {"mode", ARG,
     [](cmd_cfg&, const char* a) {
         gi_omode = num(a);
         if (gi_omode >= 1 && gi_omode <= 5) line_state_handle = line_state_tables[gi_omode];
     }},
    {"obddtmf", ARG, [](cmd_cfg&, const char* a) { gi_outband_dtmf_type = num(a); }},
    {"portfwd", ARG, [](cmd_cfg& c, const char* a) { c.portfwd = a; }},
    {"pkey", NOARG, [](cmd_cfg&, const char*) { gi_pound_key_as_digit = 1; }},
    {"noalive", NOARG, [](cmd_cfg&, const char*) { gi_no_keepalive = 1; }},
    {"ptime", ARG, [](cmd_cfg&, const char* a) { gi_ptime = num(a); }},
    {"pmode", ARG,
     [](cmd_cfg&, const char* a) {
         gi_pmode = num(a);
         if (gi_pmode == 1) gi_reg_send_star = 1;
     }},
    {"agent", ARG,
     [](cmd_cfg& c, const char* a) {
         c.agent = a;
         if (a[0] != '\0') gi_user_agent = 1;
     }},
    {"tos", ARG,
     [](cmd_cfg&, const char* a) { gi_tos = static_cast<int>(std::strtoul(a, nullptr, 0)); }},
    {"relay-server", ARG, [](cmd_cfg& c, const char* a) { c.relay_server = a; }},
    {"relay-port", ARG, [](cmd_cfg& c, const char* a) { c.relay_port = num(a); }},
    {"relay-user", ARG, [](cmd_cfg& c, const char* a) { c.relay_user = a; }},
    {"relay-passwd", ARG, [](cmd_cfg& c, const char* a) { c.relay_passwd = a; }},
    {"relay-encrypt", NOARG, [](cmd_cfg& c, const char*) { c.relay_encrypt = 1; }},
    {"retrieve-disable", NOARG, [](cmd_cfg&, const char*) {}},
    {"update-systime", NOARG, [](cmd_cfg&, const char*) { gi_update_system_time = 1; }},
    {"rereg-inval", ARG,
     [](cmd_cfg&, const char* a) {
         gi_register_retry_interval = num(a);
         if (gi_register_retry_interval <= 0) gi_register_retry_interval = 10;
     }},
    {"p2p", NOARG, [](cmd_cfg&, const char*) { gi_p2p = 1; }},
    {"vrb", NOARG, [](cmd_cfg&, const char*) { gi_virtual_rb_tone = 1; }},
    {"rc4-crypt", NOARG, [](cmd_cfg&, const char*) { gi_rc4_crypt = 1; }},
    {"rc4-key", ARG, [](cmd_cfg&, const char* a) { gs_rc4_key = a; }},
    {"no-ui", NOARG, [](cmd_cfg&, const char*) { gi_no_ui = 1; }},
    {"backup_svr", NOARG, [](cmd_cfg&, const char*) { gi_backup_svr = 1; }},
    {"ignore_contact", NOARG, [](cmd_cfg&, const char*) { gi_ignore_contact = 1; }},
    {"fast-crypt", NOARG, [](cmd_cfg&, const char*) { gi_fast_crypt = 1; }},
    {"mul-svr", NOARG, [](cmd_cfg&, const char*) { gi_mul_svr = 1; }},
    {"t38", NOARG, [](cmd_cfg&, const char*) { gi_t38 = 1; }},
    {"subscribe-expiry", ARG, [](cmd_cfg& c, const char* a) { c.sub_expiry = a; }},
    {"dnssrv-enable", NOARG, [](cmd_cfg&, const char*) { gi_srv = 1; }},
    {"music-on-hold", ARG, [](cmd_cfg&, const char* a) { gi_lc_music_on_hold = num(a); }},
    {"dispatch", NOARG, [](cmd_cfg&, const char*) { gi_dispatch = 1; }},
    {"reg_409_ignore", NOARG, [](cmd_cfg&, const char*) { gi_ignore_reg_409 = 1; }},
    {"u1", ARG, [](cmd_cfg& c, const char* a) { c.user[0] = a; }},
    {"u2", ARG, [](cmd_cfg& c, const char* a) { c.user[1] = a; }},
    {"u3", ARG, [](cmd_cfg& c, const char* a) { c.user[2] = a; }},
    {"u4", ARG, [](cmd_cfg& c, const char* a) { c.user[3] = a; }},
    {"l1", ARG, [](cmd_cfg& c, const char* a) { c.login[0] = a; }},
    {"l2", ARG, [](cmd_cfg& c, const char* a) { c.login[1] = a; }},
    {"l3", ARG, [](cmd_cfg& c, const char* a) { c.login[2] = a; }},
    {"l4", ARG, [](cmd_cfg& c, const char* a) { c.login[3] = a; }},
    {"p1", ARG, [](cmd_cfg& c, const char* a) { c.passwd[0] = a; }},
    {"p2", ARG, [](cmd_cfg& c, const char* a) { c.passwd[1] = a; }},
    {"p3", ARG, [](cmd_cfg& c, const char* a) { c.passwd[2] = a; }},
    {"p4", ARG, [](cmd_cfg& c, const char* a) { c.passwd[3] = a; }},
    {"n1", ARG, [](cmd_cfg& c, const char* a) { c.display[0] = a; }},
    {"n2", ARG, [](cmd_cfg& c, const char* a) { c.display[1] = a; }},
    {"n3", ARG, [](cmd_cfg& c, const char* a) { c.display[2] = a; }},
    {"n4", ARG, [](cmd_cfg& c, const char* a) { c.display[3] = a; }},
    {"mul-num", NOARG, [](cmd_cfg&, const char*) { gi_mul_num = 1; }},
    {"alias-codec", NOARG, [](cmd_cfg&, const char*) { gi_alias_codec = 1; }},
    {"pending-lbc", NOARG, [](cmd_cfg&, const char*) { gi_pending_lbc = 1; }},
    {"df-line", ARG, [](cmd_cfg&, const char* a) { gi_default_line = num(a); }},
    {"user-type", ARG, [](cmd_cfg&, const char* a) { gi_user_type = num(a); }},
    {"login-logout", NOARG, [](cmd_cfg&, const char*) { gi_login_logout = 1; }},
    {"reg-mode", ARG, [](cmd_cfg&, const char* a) { gi_reg_mode = num(a); }},
    {"exp-mode", ARG, [](cmd_cfg&, const char* a) { gi_exp_mode = num(a); }},
    {"link-test", NOARG, [](cmd_cfg&, const char*) { gi_link_test = 1; }},
    {"et263-crypt", NOARG, [](cmd_cfg&, const char*) { gi_et263_crypt = 1; }},
    {"et263-crypt-type", ARG, [](cmd_cfg&, const char* a) { gi_et263_crypt_t = num(a); }},
    {"et263-crypt-dep", ARG, [](cmd_cfg&, const char* a) { gi_et263_crypt_l = num(a); }},
    {"vos-crypt", NOARG, [](cmd_cfg&, const char*) { gi_vos_crypt = 1; }},
    {"avs-crypt", NOARG, [](cmd_cfg&, const char*) { gi_avs_crypt = 1; }},
    {"dial-on-hold", ARG, [](cmd_cfg&, const char* a) { gi_dial_on_hold = num(a); }},
    {"early-media", NOARG, [](cmd_cfg&, const char*) { gi_early_media = 1; }},
    {"n2c-crypt", NOARG, [](cmd_cfg&, const char*) { gi_n2c_crypt = 1; }},
    {"auto-idle", ARG, [](cmd_cfg&, const char* a) { gi_auto_idle = num(a); }},
    {"cid-fw-mode", ARG, [](cmd_cfg&, const char* a) { gi_cid_fw_mode = num(a); }},
    {"gateway", ARG,
     [](cmd_cfg&, const char* a) {
         gi_gateway = num(a);
         if (gi_gateway == 1) gi_p2p = 1;
     }},
    {"auth-mode", ARG, [](cmd_cfg&, const char* a) { gi_auth_mode = num(a); }},
    {"ecm-crypt", NOARG, [](cmd_cfg&, const char*) { gi_ecm_crypt = 1; }},
    {"non-domain", NOARG, [](cmd_cfg&, const char*) { gi_non_domain = 1; }},
    {"relay-bind-ext1", NOARG, [](cmd_cfg& c, const char*) { c.relay_bind_ext1 = 1; }},
    {"relay-udp-ext1", NOARG, [](cmd_cfg& c, const char*) { c.relay_udp_ext1 = 1; }},
    {"max-pending-call", ARG, [](cmd_cfg&, const char* a) { gi_max_pending_call = num(a); }},
    {"console-phone", NOARG, [](cmd_cfg&, const char*) { gi_cs_phone = 1; }},
    {"gw-prefix", ARG, [](cmd_cfg& c, const char* a) { c.gw_prefix[0] = a; }},
    {"gw-prefix2", ARG, [](cmd_cfg& c, const char* a) { c.gw_prefix[1] = a; }},
    {"gw-prefix3", ARG, [](cmd_cfg& c, const char* a) { c.gw_prefix[2] = a; }},
    {"gw-prefix4", ARG, [](cmd_cfg& c, const char* a) { c.gw_prefix[3] = a; }},
    {"trunk-gw", ARG, [](cmd_cfg& c, const char* a) { c.trunk_gw = a; }},
    {"roip", NOARG, [](cmd_cfg&, const char*) { gi_roip = 1; }},
    {"nat-fw", NOARG, [](cmd_cfg&, const char*) { gi_nat_fw = 1; }},
    {"xor-crypt", NOARG, [](cmd_cfg&, const char*) { gi_xor_crypt = 1; }},
    {"wan-addr", ARG, [](cmd_cfg&, const char* a) { gs_wan_addr = a; }},
    {"proxy-mode", NOARG, [](cmd_cfg&, const char*) { gi_proxy = 1; }},
};
constexpr int kLongCount = static_cast<int>(sizeof kLongOptions / sizeof kLongOptions[0]);
static_assert(kLongCount == 99);

// getopt_long's view of the table: flag null and value 0, told apart by index.
const option* getopt_table() {
    static option table[kLongCount + 1] = {};
    static bool built = false;
    if (!built) {
        for (int i = 0; i < kLongCount; ++i)
            table[i] = option{kLongOptions[i].name, kLongOptions[i].has_arg, nullptr, 0};
        built = true;
    }
    return table;
}

// Reads a store key as strtoul does (decimal, 0x hex, 0 octal), as a signed value; nothing when
// the key is absent or empty.
std::optional<long long> store_number(const char* key) {
    std::optional<std::string> v = getsyscfg(key);
    if (!v || v->empty()) return std::nullopt;
    const unsigned long u = std::strtoul(v->c_str(), nullptr, 0);
    return static_cast<long long>(static_cast<long>(u));
}

// Value v (already scaled) within [lo, hi] or the fallback.
int ranged(long long v, long long lo, long long hi, int fallback) {
    return (v >= lo && v <= hi) ? static_cast<int>(v) : fallback;
}
}  // namespace

int cmd_long_option_count() {
    return kLongCount;
}

int parse_cmd(int argc, char** argv, cmd_cfg* cfg) {
    *cfg = cmd_cfg{};
    optind = 0;  // full re-initialisation of getopt
    const option* table = getopt_table();
    for (;;) {
        int index = -1;
        const int c = getopt_long(argc, argv, "s:x:u:n:l:p:f:t:e:r:", table, &index);
        if (c == -1) break;
        switch (c) {
            case 's':
                cfg->server = optarg;
                break;
            case 'x':
                cfg->stun = optarg;
                break;
            case 'u':
                cfg->user[0] = optarg;
                break;
            case 'n':
                cfg->display[0] = optarg;
                break;
            case 'l':
                cfg->login[0] = optarg;
                break;
            case 'p':
                cfg->passwd[0] = optarg;
                break;
            case 'f':
                cfg->fw_number = optarg;
                break;
            case 't':
                cfg->fw_type = optarg;
                break;
            case 'e':
                cfg->expiry = optarg;
                break;
            case 'r':
                gi_disable_route_field = static_cast<int>(std::strtoul(optarg, nullptr, 0));
                break;
            case 0:
                if (index >= 0 && index < kLongCount)
                    kLongOptions[index].apply(*cfg, optarg != nullptr ? optarg : "");
                break;
            case ':':
                return -1;
            default:
                break;  // unknown option or missing argument: passed over
        }
    }
    for (int i = 0; i < 4; ++i) {
        if (cfg->display[i] == nullptr) cfg->display[i] = "";
        if (cfg->login[i] == nullptr) cfg->login[i] = "";
        if (cfg->passwd[i] == nullptr) cfg->passwd[i] = "";
    }
    return 0;
}

void set_osip_default_value() {
    int t1 = -1, t2 = -1, nict = -1, ict = -1;
    if (auto v = store_number("RETRANSMIT_T1")) t1 = ranged(*v, 200, 2000, 500);
    if (auto v = store_number("RETRANSMIT_T2")) t2 = ranged(*v, 2000, 8000, 4000);
    if (auto v = store_number("NON_INVITE_TS_EXP")) nict = ranged(*v * 1000, 2000, 180000, 32000);
    if (auto v = store_number("INVITE_TS_EXP")) ict = ranged(*v * 1000, 5000, 360000, 180000);
    if (auto v = store_number("UNANSWER_EXP"))
        unanswer_exp = ranged(*v * 1000, 32000, 600000, 32000);
    if (auto v = store_number("UNANSWER_FW_EXP"))
        unanswer_fw_exp = ranged(*v * 1000, 5000, 600000, 30000);
    if (auto v = store_number("CALLEE_UNANSWER_EXP"))
        gi_caller_drop_call_exp = ranged(*v * 1000, 16000, INT32_MAX, 0);
    const std::optional<std::string> pound = getsyscfg("SIP_MSG_POUND_AS_POUND");
    std::optional<long long> keepalive = store_number("SIP_KEEPALIVE_INTERVAL");

    kdebug("t1=%d t2=%d iv_ts=%d non_iv_ts=%d unanswer_exp=%d", t1, t2, ict, nict, unanswer_exp);
    if (osip_timer_setter != nullptr) osip_timer_setter(t1, t2, nict, ict);
    if (pound && *pound == "1" && osip_pound_setter != nullptr) osip_pound_setter(1);
    if (keepalive) keepalive_exp = ranged(*keepalive, 1, 600, 10);
}
