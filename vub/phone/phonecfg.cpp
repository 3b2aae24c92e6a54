#include "vub/phone/phonecfg.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "vub/core/debug.h"

namespace {

struct Reader {
    const cfg_getter& get;
    PhoneConfig* out;

    std::optional<std::string> raw(const std::string& key) const { return get(key); }
    // Non-empty value or none.
    std::optional<std::string> text(const std::string& key) const {
        auto v = get(key);
        if (!v || v->empty()) return std::nullopt;
        return v;
    }
    // Decimal number; a value that is no number is reported with the key and gives fallback.
    int number(const std::string& key, const std::string& value, int fallback) const {
        const char* s = value.c_str();
        char* end = nullptr;
        errno = 0;
        long v = std::strtol(s, &end, 10);
        while (end && (*end == ' ' || *end == '\t')) end++;
        if (end == s || (end && *end) || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
            std::string m =
                key + ": '" + value + "' is not a number; using " + std::to_string(fallback);
            kdebug("%s", m.c_str());
            out->messages.push_back(m);
            return fallback;
        }
        return static_cast<int>(v);
    }
};

std::string host_part(const std::string& s) {
    return s.substr(0, s.find(':'));
}

std::string key(const char* prefix, int i, const char* name) {
    return std::string(prefix) + std::to_string(i) + name;
}

}  // namespace

int phone_config_from_store(const cfg_getter& get, const CfgDefaults& defaults, PhoneConfig* out) {
    Reader r{get, out};
    PhoneConfig& c = *out;
    if (auto v = r.text("SIP_REGISTRAR")) c.server = *v;
    if (auto v = r.text("SIP_PROXY")) c.proxy = *v;
    if (auto v = r.text("SIP_HOME_DOMAIN")) c.domain = *v;
    auto inband = r.raw("INBAND_DTMF");
    if (!(inband && *inband == "1"))
        if (auto v = r.raw("SIP_OUTBAND_DTMF_TYPE"))
            c.outband_dtmf_type = r.number("SIP_OUTBAND_DTMF_TYPE", *v, 0);
    if (auto v = r.raw("DTMF_PAYLOAD_TYPE")) {
        c.dtmf_pt = r.number("DTMF_PAYLOAD_TYPE", *v, 101);
        if (c.dtmf_pt <= 95) c.dtmf_pt = 96;
    }
    if (auto v = r.raw("SIP_MWI")) c.mwi = r.number("SIP_MWI", *v, 0);
    if (auto v = r.raw("POUND_KEY_AS_DIGIT"))
        c.pound_key_as_digit = r.number("POUND_KEY_AS_DIGIT", *v, 0);
    c.p2p = defaults.p2p != 0 ? 1 : 0;
    if (auto v = r.raw("SIP_P2P_ENABLE"); v && *v == "1") c.p2p = 1;
    if (auto v = r.raw("SIP_VIRTUAL_RB_TONE"); v && *v == "1") c.virtual_rb_tone = 1;
    if (defaults.user_agent)
        if (auto v = r.raw("VENID")) {
            c.user_agent = *v;
            kdebug("\033[31muser agent: %s\033[m", v->c_str());
        }
    if (auto v = r.text("SIP_STUN_SERVER")) {
        c.stun_server = *v;
        c.is_stun = 1;
        if (auto n = r.text("SIP_NAT_TRAVERSAL"); n && *n != "STUN") {
            c.is_stun = 0;
            c.stun_server.clear();
        }
    }
    if (!c.server.empty() && c.proxy.empty()) c.proxy = c.server;
    if (!c.proxy.empty() && c.server.empty()) c.server = c.proxy;
    if (c.domain.empty() && !c.server.empty()) c.domain = host_part(c.server);
    if (auto v = r.text("SIP_PORTFWD_GW")) {
        c.public_addr = *v;
        c.portfwd = 1;
    }
    if (auto v = r.text("SIP_LOCAL_PORT")) {
        c.sip_port = r.number("SIP_LOCAL_PORT", *v, 5060);
        if (c.sip_port < 1 || c.sip_port > 65535) {
            c.messages.push_back("SIP_LOCAL_PORT: " + *v + " is no port; using 5060");
            c.sip_port = 5060;
        }
    }

    auto groups = r.text("SIP_GROUP_NUM");
    if (!groups) {
        kdebug("group num not set!");
        c.messages.push_back("SIP_GROUP_NUM: not set");
        return -1;
    }
    c.group_num = r.number("SIP_GROUP_NUM", *groups, -1);
    if (c.group_num < 0) return -1;

    for (int k = 0;; k++) {
        int g = k;
        if (auto v = r.text(key("SIP_LINE", k, "_GROUP")))
            g = r.number(key("SIP_LINE", k, "_GROUP"), *v, -1);
        if (g < 0 || g >= c.group_num) break;
        CfgLine line;
        line.index = k;
        line.group = g;
        line.t38 = k <= 1 ? defaults.t38 : 0;
        line.qd_addr = r.text(key("SIP_LINE", k, "_QD")).value_or("/tmp/qd" + std::to_string(k));
        line.ui_path =
            r.text(key("SIP_LINE", k, "_UI")).value_or("/tmp/.vubui" + std::to_string(k));
        line.ui_cli_path =
            r.text(key("SIP_LINE", k, "_UI_CLI")).value_or("/tmp/.vubui_cli" + std::to_string(k));
        c.lines.push_back(std::move(line));
    }

    static const char* const suffix[kMaxNumbers] = {"", "_2", "_3", "_4"};
    for (int i = 0; i < kMaxAccounts; i++) {
        const std::string p = "SIP_CONTACT" + std::to_string(i);
        auto gtext = r.text(p + "_GROUP");
        if (!gtext) continue;
        int g = r.number(p + "_GROUP", *gtext, -1);
        if (g < 0 || g >= c.group_num) {
            c.messages.push_back(p + "_GROUP: no group " + *gtext);
            continue;
        }
        if (auto d = r.raw(p + "_DISABLE"); d && *d == "1") continue;
        CfgAccount a;
        a.group = g;
        a.call_waiting = defaults.is_waiting;
        a.account = std::make_unique<RegAccount>();
        RegAccount& acc = *a.account;
        acc.id = i;
        for (int k = 0; k < kMaxNumbers; k++) {
            auto digits = r.text(p + "_DIAL_DIGITS" + suffix[k]);
            if (!digits) continue;
            auto contact = std::make_unique<RegContact>();
            contact->index = k;
            contact->dial_digits = *digits;
            contact->display_name = r.text(p + "_DISPLAY_NAME" + suffix[k]).value_or("");
            contact->login = r.raw(p + "_LOGIN" + suffix[k]).value_or("");
            contact->passwd = r.raw(p + "_PASSWD" + suffix[k]).value_or("");
            contact->gw_prefix = r.raw(p + "_GW_PREFIX" + suffix[k]).value_or("");
            acc.contacts.push_back(std::move(contact));
        }
        if (acc.contacts.empty()) {
            kdebug("no dial digit error!");
            c.messages.push_back(p + "_DIAL_DIGITS: no number");
            continue;
        }
        acc.server = r.text(p + "_SERVER").value_or("");
        a.proxy = r.text(p + "_PROXY").value_or("");
        if (acc.server.empty()) acc.server = a.proxy;
        if (a.proxy.empty()) a.proxy = acc.server;
        if (acc.server.empty()) {
            if (!c.proxy.empty() && !c.server.empty()) {
                acc.server = c.server;
                a.proxy = c.proxy;
            } else {
                kdebug("alias proxy or server not  set ");
                c.messages.push_back(p + "_SERVER: not set");
                continue;
            }
        }
        acc.outbound_proxy = r.text(p + "_OUTBOUND_PROXY").value_or("");
        acc.domain = r.text(p + "_HOME_DOMAIN").value_or(host_part(acc.server));
        if (auto v = r.text(p + "_FORWARD_TYPE"))
            a.forward_type = r.number(p + "_FORWARD_TYPE", *v, 0);
        a.forward_number = r.text(p + "_FORWARD_NUMBER").value_or("");
        acc.expires = 300;
        if (auto v = r.text(p + "_EXPIRED")) {
            int e = parse_expiry(v->c_str());
            if (e < 0) c.messages.push_back(p + "_EXPIRED: '" + *v + "' is no expiry; using 300");
            acc.expires = e < 0 ? 300 : e;
        }
        acc.subscribe_expires = 3600;
        if (auto v = r.text(p + "_SUBSCRIBE_EXPIRED")) {
            int e = parse_expiry(v->c_str());
            if (e < 0)
                c.messages.push_back(p + "_SUBSCRIBE_EXPIRED: '" + *v +
                                     "' is no expiry; using 3600");
            acc.subscribe_expires = e <= 0 ? 3600 : e;
        }
        if (auto v = r.raw(p + "_CALL_WAIT"))
            a.call_waiting = v->empty() ? 0 : r.number(p + "_CALL_WAIT", *v, defaults.is_waiting);
        if (auto v = r.raw(p + "_EARLY_MEDIA"))
            a.early_media = v->empty() ? 0 : r.number(p + "_EARLY_MEDIA", *v, 0);
        c.accounts.push_back(std::move(a));
    }

    if (c.p2p != 0 && c.accounts.empty()) {
        if (c.group_num < 1) {
            c.messages.push_back("SIP_GROUP_NUM: no group for the peer-to-peer account");
            return 0;
        }
        CfgAccount a;
        a.group = 0;
        a.call_waiting = 0;
        a.account = std::make_unique<RegAccount>();
        a.account->server = a.proxy = defaults.own_ip;
        a.account->domain = defaults.own_ip;
        auto contact = std::make_unique<RegContact>();
        contact->dial_digits = defaults.own_ip;
        contact->display_name = "P2P";
        a.account->contacts.push_back(std::move(contact));
        c.accounts.push_back(std::move(a));
        c.p2p = 2;
    }
    return 0;
}
