// The phone's configuration applied: from the store or the environment (named keys) or from the
// command line, into the phone's servers, settings, groups, lines and accounts.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/syscfg/syscfg.h"
#include "vub/core/config.h"
#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_sdp.h"
#include "vub/phone/contacts.h"
#include "vub/phone/hostaddr.h"
#include "vub/phone/phonecfg.h"
#include "vub/phone/sipphone.h"

namespace {

const char* text_or_empty(const char* t) {
    return t != nullptr ? t : "";
}

// A socket file exists at path.
bool is_socket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A path pattern with its "%d" replaced by k and "%%" by '%'. Nothing else is taken: a pattern
// with a second "%d" or any other '%' is refused (nullopt), so that the option's text is never
// used as a format.
std::optional<std::string> path_from_pattern(const std::string& pattern, int k, bool* has_d) {
    std::string out;
    *has_d = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out += pattern[i];
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == 'd' && !*has_d) {
            out += std::to_string(k);
            *has_d = true;
            ++i;
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        return std::nullopt;
    }
    if (out.size() > 127) return std::nullopt;
    return out;
}

std::string host_part(const std::string& text) {
    return text.substr(0, text.find(':'));
}

// Frees what the lines of a group being built hold, unless the group was kept.
struct GroupLinesGuard {
    PhoneGroup* group;
    ~GroupLinesGuard() {
        if (group != nullptr)
            for (auto& l : group->lines) line_destroy(l.get());
    }
};

}  // namespace

int SipPhone::set_config_from_syscfg() {
    PhoneConfig pc;
    CfgDefaults defaults;
    defaults.t38 = gi_t38;
    defaults.is_waiting = gi_is_waiting;
    defaults.user_agent = gi_user_agent;
    defaults.p2p = gi_p2p;
    if (const std::optional<std::string> own = getsyscfg("@eth0_ip"); own && !own->empty())
        defaults.own_ip = *own;
    const cfg_getter get = [](const std::string& key) { return getcfg(key.c_str()); };
    release_lines();
    accounts_.groups.clear();
    const int rc = phone_config_from_store(get, defaults, &pc);
    for (const std::string& m : pc.messages) std::fprintf(stderr, "vub: %s\n", m.c_str());
    if (rc != 0) return -1;
    server_ = pc.server.empty() ? pc.proxy : pc.server;
    proxy_ = pc.proxy.empty() ? pc.server : pc.proxy;
    domain_ = pc.domain.empty() ? host_part(server_) : pc.domain;
    sip_port_ = pc.sip_port;
    mwi_ = pc.mwi;
    stun_server_ = pc.is_stun ? pc.stun_server : std::string();
    gi_is_stun = stun_server_.empty() ? 0 : 1;
    portfwd_ = pc.portfwd != 0;
    if (portfwd_) reg_phone_.public_addr = pc.public_addr;
    if (pc.user_agent) reg_phone_.user_agent = *pc.user_agent;
    // The SDP of the lines' calls names the vendor the User-Agent names.
    gs_line_sdp_vendor = reg_phone_.user_agent;
    if (pc.outband_dtmf_type >= 0) gi_outband_dtmf_type = pc.outband_dtmf_type;
    if (pc.dtmf_pt >= 0) gi_dtmf_pt = pc.dtmf_pt;
    if (pc.pound_key_as_digit >= 0) gi_pound_key_as_digit = pc.pound_key_as_digit;
    if (pc.virtual_rb_tone) gi_virtual_rb_tone = 1;
    if (pc.p2p == 1 && gi_p2p == 0) gi_p2p = 1;
    if (pc.p2p == 2) {
        // The peer-to-peer account stands in: no registration, keepalives on.
        gi_p2p = 2;
        gi_no_keepalive = 0;
    }
    std::vector<std::unique_ptr<PhoneGroup>> groups;
    for (int g = 0; g < pc.group_num; ++g) groups.push_back(std::make_unique<PhoneGroup>());
    for (const CfgLine& cl : pc.lines) {
        if (cl.group < 0 || static_cast<size_t>(cl.group) >= groups.size()) continue;
        auto l = new_line();
        l->number = cl.index + 1;
        l->t38 = cl.t38;
        l->qd_addr = cl.qd_addr;
        l->ui_path = cl.ui_path;
        l->ui_cli_path = cl.ui_cli_path;
        groups[static_cast<size_t>(cl.group)]->lines.push_back(std::move(l));
    }
    for (CfgAccount& a : pc.accounts) {
        if (!a.account || a.group < 0 || static_cast<size_t>(a.group) >= groups.size()) continue;
        a.account->cur_expires = a.account->expires;
        a.account->call_waiting = a.call_waiting;
        a.account->proxy = a.proxy;
        a.account->forward_number = a.forward_number;
        a.account->forward_type = a.forward_type;
        a.account->early_media = a.early_media;
        groups[static_cast<size_t>(a.group)]->accounts.push_back(std::move(a.account));
    }
    // A group serves only with lines and accounts; the kept ones stand in reverse order.
    for (auto& g : groups) {
        if (!g->lines.empty() && !g->accounts.empty())
            accounts_.groups.insert(accounts_.groups.begin(), std::move(g));
        else
            for (auto& l : g->lines) line_destroy(l.get());  // what the line holds goes too
    }
    return 0;
}

int SipPhone::make_lines(const cmd_cfg& cfg, PhoneGroup& group) {
    if (gi_no_ui) {
        if (cfg.qd == nullptr) {
            kdebug("no qd error!");
            return -1;
        }
        auto l = new_line();
        l->ui_path = text_or_empty(cfg.ui);
        l->ui_cli_path = "/tmp/.vubui_cli0";
        l->qd_addr = cfg.qd;
        group.lines.push_back(std::move(l));
        return 0;
    }
    for (int k = 0;; ++k) {
        bool qd_d = false, ui_d = false;
        const std::optional<std::string> qd =
            cfg.qd != nullptr ? path_from_pattern(cfg.qd, k, &qd_d) : "/tmp/qd" + std::to_string(k);
        const std::optional<std::string> ui = cfg.ui != nullptr
                                                  ? path_from_pattern(cfg.ui, k, &ui_d)
                                                  : "/tmp/.vubui" + std::to_string(k);
        if (!qd || !ui) {
            std::fprintf(stderr, "vub: %s: a path pattern may hold one %%d, %%%% and no other %%\n",
                         !qd ? "qd" : "ui");
            break;
        }
        if (!is_socket(*qd) || !is_socket(*ui)) break;
        auto l = new_line();
        l->number = k + 1;
        l->ui_path = *ui;
        l->t38 = k <= 1 ? gi_t38 : 0;
        l->ui_cli_path = "/tmp/.vubui_cli" + std::to_string(k);
        l->qd_addr = *qd;
        group.lines.insert(group.lines.begin(), std::move(l));
        if ((cfg.qd != nullptr && !qd_d) || (cfg.ui != nullptr && !ui_d)) break;
    }
    if (group.lines.empty()) {
        std::fprintf(stderr, "vub: line create error, no line created!\n");
        kdebug("line create error, no line created!");
        std::exit(-1);
    }
    return 0;
}

int SipPhone::set_config(const cmd_cfg& cfg) {
    if (cfg.agent != nullptr) reg_phone_.user_agent = cfg.agent;
    gs_line_sdp_vendor = reg_phone_.user_agent;
    server_ = text_or_empty(cfg.server);
    proxy_ = text_or_empty(cfg.proxy);
    stun_server_ = text_or_empty(cfg.stun);
    gi_is_stun = stun_server_.empty() ? 0 : 1;
    portfwd_ = cfg.portfwd != nullptr;
    if (portfwd_) reg_phone_.public_addr = cfg.portfwd;
    if (server_.empty() && proxy_.empty()) {
        if (!gi_p2p) {
            kdebug("\033[31mserver not set!\033[m");
            return -1;
        }
        const std::optional<std::string> own = getsyscfg("@eth0_ip");
        server_ = own && !own->empty() ? *own : "127.0.0.1";
        gi_p2p = 2;
        gi_no_keepalive = 1;
    }
    if (gi_non_domain) {
        // The names as dotted addresses once, at start; a name not found stays as it is.
        for (std::string* t : {&server_, &proxy_}) {
            const std::string dotted = t->empty() ? std::string() : resolve_domain(nullptr, *t);
            if (!dotted.empty()) *t = dotted;
        }
    }
    if (proxy_.empty()) proxy_ = server_;
    if (server_.empty()) server_ = proxy_;
    if (cfg.lport != nullptr) {
        const int p = std::atoi(cfg.lport);
        if (p <= 0 || p > 65535) {
            kdebug("bad lport %s: 5060 used", cfg.lport);
        } else {
            sip_port_ = p;
        }
    }
    outbound_proxy_ = text_or_empty(cfg.obdproxy);
    if (gi_non_domain && !outbound_proxy_.empty()) {
        const std::string dotted = resolve_domain(nullptr, outbound_proxy_);
        if (!dotted.empty()) outbound_proxy_ = dotted;
    }
    domain_ = cfg.domain != nullptr ? cfg.domain : host_part(server_);
    mwi_ = cfg.mwi != nullptr ? std::atoi(cfg.mwi) : 0;

    release_lines();
    accounts_.groups.clear();
    auto group = std::make_unique<PhoneGroup>();
    GroupLinesGuard guard{group.get()};
    if (make_lines(cfg, *group) != 0) return -1;
    auto account = std::make_unique<RegAccount>();
    account->id = 0;
    account->server = server_;
    account->domain = domain_;
    account->outbound_proxy = outbound_proxy_;
    account->call_waiting = gi_is_waiting;
    account->proxy = proxy_;
    account->forward_number = text_or_empty(cfg.fw_number);
    account->forward_type = cfg.fw_type != nullptr ? std::atoi(cfg.fw_type) : 0;
    if (cfg.trunk_gw != nullptr) {
        account->trunk_gws = parse_trunk_gws(
            cfg.trunk_gw, [](const std::string& item) { return resolve_domain(nullptr, item); });
        for (const std::string& gw : account->trunk_gws) kdebug("ls_trunk_gw=%s", gw.c_str());
    }
    if (cfg.expiry != nullptr) {
        const int e = parse_expiry(cfg.expiry);
        if (e >= 0)
            account->expires = e;
        else
            kdebug("bad expiry %s: %d used", cfg.expiry, account->expires);
    }
    if (cfg.sub_expiry != nullptr) {
        const int e = parse_expiry(cfg.sub_expiry);
        account->subscribe_expires = e > 0 ? e : 3600;
    }
    account->cur_expires = account->expires;
    for (int i = 0; i < 4; ++i) {
        if (cfg.user[i] == nullptr || cfg.user[i][0] == '\0') continue;
        auto c = std::make_unique<RegContact>();
        c->index = i;
        c->dial_digits = cfg.user[i];
        c->login = text_or_empty(cfg.login[i]);
        c->passwd = text_or_empty(cfg.passwd[i]);
        c->display_name = text_or_empty(cfg.display[i]);
        c->gw_prefix = text_or_empty(cfg.gw_prefix[i]);
        account->contacts.push_back(std::move(c));
    }
    if (account->contacts.empty()) {
        if (!gi_p2p) {
            kdebug("no dial digits!");
            return -1;
        }
        const std::optional<std::string> own = getsyscfg("@eth0_ip");
        auto c = std::make_unique<RegContact>();
        c->dial_digits = own && !own->empty() ? *own : "127.0.0.1";
        c->display_name = "P2P";
        account->contacts.push_back(std::move(c));
    }
    group->accounts.push_back(std::move(account));
    guard.group = nullptr;
    accounts_.groups.push_back(std::move(group));
    return 0;
}
