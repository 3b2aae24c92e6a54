#include "vub/phone/registration.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/log.h"
#include "vub/core/debug.h"
#include "vub/core/krandom.h"
#include "vub/phone/challenge.h"
#include "vub/sipstack/message.h"

#define REGLOG(...) kdebug(__VA_ARGS__)

namespace {

// Longest expiry the timers can hold: expiry x 500 ms must stay within a long on every board.
constexpr int kMaxExpiry = INT_MAX / 1000;

std::string local_ip(const RegPhone& phone) {
    return phone.public_addr.substr(0, phone.public_addr.find(':'));
}

std::string own_address(const RegContact& c, const std::string& host) {
    if (c.display_name.empty()) return "sip:" + c.dial_digits + "@" + host;
    return "\"" + c.display_name + "\" <sip:" + c.dial_digits + "@" + host + ">";
}

std::string server_of(const RegAccount& account, const RegPhone& phone) {
    return !account.server.empty() ? account.server : phone.registrar;
}

// The Contact of the contact's requests, without parameters.
std::string contact_address(const RegContact& c, const RegPhone& phone) {
    return "<sip:" + c.dial_digits + "@" + phone.public_addr + ">";
}

// Max-Forwards, a Via with a new branch and User-Agent, as every request of an account has them.
void put_hop_headers(osip_message_t* msg, const RegPhone& phone) {
    osip_message_set_max_forwards(msg, std::to_string(phone.max_forwards).c_str());
    osip_message_set_via(
        msg, ("SIP/2.0/UDP " + phone.public_addr + ";branch=z9hG4bK" + std::to_string(krandom32()))
                 .c_str());
    osip_message_set_user_agent(msg,
                                phone.user_agent.empty() ? "KOR SIP" : phone.user_agent.c_str());
}

// The Route through the account's outbound proxy, when it has one.
void put_route(osip_message_t* msg, const RegAccount& account) {
    if (!account.outbound_proxy.empty())
        osip_message_set_route(msg, ("<sip:" + account.outbound_proxy + ";lr>").c_str());
}

osip_header_t* header_nocase(osip_message_t* m, const char* name) {
    for (int i = 0; i < osip_list_size(&m->headers); i++) {
        auto* h = static_cast<osip_header_t*>(osip_list_get(&m->headers, i));
        if (h && h->hname && strcasecmp(h->hname, name) == 0) return h;
    }
    return nullptr;
}

}  // namespace

std::string phone_random_text() {
    return std::to_string(krandom32());
}

RegContact::~RegContact() {
    clear_challenges();
    if (reg_from) osip_from_free(reg_from);
}

void RegContact::clear_challenges() {
    if (www_challenge) osip_www_authenticate_free(www_challenge);
    if (proxy_challenge) osip_www_authenticate_free(proxy_challenge);
    if (authorization) osip_authorization_free(authorization);
    if (proxy_authorization) osip_authorization_free(proxy_authorization);
    www_challenge = proxy_challenge = nullptr;
    authorization = proxy_authorization = nullptr;
}

std::string register_to_host(const RegAccount& account, const RegPhone& phone) {
    const std::string& host = !account.domain.empty() ? account.domain : account.server;
    if (phone.reg_mode != 1 || !phone.resolve_host) return host;
    // The look-up takes the host alone, cut at its first ':'.
    std::string found = phone.resolve_host(host.substr(0, host.find(':')));
    if (found.empty() && !phone.proxy.empty())
        found = phone.resolve_host(phone.proxy.substr(0, phone.proxy.find(':')));
    return found.empty() ? host.substr(0, host.find(':')) : found;
}

int build_register_msg(osip_message_t** out, const RegAccount& account, const RegPhone& phone,
                       RegContact& contact, const osip_from_t* kept_from) {
    *out = nullptr;
    const std::string server = server_of(account, phone);
    if (server.empty()) {
        REGLOG("server not set!");
        return -1;
    }
    const std::string host = register_to_host(account, phone);
    osip_message_t* msg = nullptr;
    if (osip_message_init(&msg) != 0) return -1;
    message_ptr guard(msg);
    osip_message_set_method(msg, osip_strdup("REGISTER"));
    osip_message_set_version(msg, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(msg, 0);
    osip_uri_t* uri = nullptr;
    if (osip_uri_init(&uri) != 0) return -1;
    if (osip_uri_parse(uri, ("sip:" + server).c_str()) != 0) {
        osip_uri_free(uri);
        REGLOG("bad server address: %s", server.c_str());
        return -1;
    }
    osip_message_set_uri(msg, uri);

    std::string to = own_address(contact, host);
    if (osip_message_set_to(msg, to.c_str()) != 0) return -1;
    if (kept_from) {
        osip_from_t* from = nullptr;
        if (osip_from_clone(kept_from, &from) != 0) return -1;
        msg->from = from;
    } else {
        if (osip_message_set_from(msg, to.c_str()) != 0) return -1;
        osip_from_set_tag(msg->from, osip_strdup(phone_random_text().c_str()));
    }
    std::string callid = contact.reg_call_id + "@" + local_ip(phone);
    osip_message_set_call_id(msg, callid.c_str());
    std::string cseq = std::to_string(++contact.reg_cseq) + " REGISTER";
    osip_message_set_cseq(msg, cseq.c_str());
    put_hop_headers(msg, phone);
    if (phone.reg_send_star != 1) {
        std::string c = contact_address(contact, phone);
        if (account.reg_state == REG_UNREGISTERING)
            c += ";expires=0";
        else if (account.cur_expires > 0)
            c += ";expires=" + std::to_string(account.cur_expires);
        osip_message_set_contact(msg, c.c_str());
        if (phone.exp_mode == 0 &&
            (account.cur_expires > 0 || account.reg_state == REG_UNREGISTERING))
            osip_message_set_expires(msg, std::to_string(account.cur_expires).c_str());
    }
    osip_message_set_content_length(msg, "0");
    put_route(msg, account);
    *out = guard.release();
    return 0;
}

namespace {

// Start line, Via, Max-Forwards, User-Agent, Call-ID, CSeq, Contact and Route of an account
// request; To and From are the caller's.
osip_message_t* account_request(const char* method, const std::string& ruri,
                                const RegAccount& account, const RegPhone& phone,
                                RegContact& contact) {
    osip_message_t* msg = nullptr;
    if (osip_message_init(&msg) != 0) {
        REGLOG("sip message init error!");
        return nullptr;
    }
    osip_message_set_method(msg, osip_strdup(method));
    osip_message_set_version(msg, osip_strdup("SIP/2.0"));
    osip_uri_t* uri = nullptr;
    if (osip_uri_init(&uri) != 0 || osip_uri_parse(uri, ruri.c_str()) != 0) {
        if (uri) osip_uri_free(uri);
        osip_message_free(msg);
        REGLOG("bad request uri: %s", ruri.c_str());
        return nullptr;
    }
    osip_message_set_uri(msg, uri);
    if (contact.reg_call_id.empty()) contact.reg_call_id = phone_random_text();
    osip_message_set_call_id(msg, (contact.reg_call_id + "@" + local_ip(phone)).c_str());
    osip_message_set_cseq(msg, (std::to_string(++contact.reg_cseq) + " " + method).c_str());
    put_hop_headers(msg, phone);
    osip_message_set_contact(msg, contact_address(contact, phone).c_str());
    put_route(msg, account);
    return msg;
}

RegContact* pick(const RegAccount& account, RegContact* contact) {
    if (contact) return contact;
    return account.contacts.empty() ? nullptr : account.contacts[0].get();
}

// Who sends an account request: the contact given, else the account's first; and the server
// the request goes to.
struct Sender {
    RegContact* contact = nullptr;
    std::string server;
};

// The sender of an account request; its contact is null ("server not set!" logged) when the
// account has no contact or no server.
Sender sender_of(const RegAccount& account, const RegPhone& phone, RegContact* contact) {
    Sender s{pick(account, contact), server_of(account, phone)};
    if (!s.contact || s.server.empty()) {
        REGLOG("server not set!");
        s.contact = nullptr;
    }
    return s;
}

const std::string& domain_of(const RegAccount& account) {
    return !account.domain.empty() ? account.domain : account.server;
}

bool set_own_to_and_from(osip_message_t* msg, const RegContact& c, const RegAccount& account,
                         const std::string& to_tag, const std::string& from_tag) {
    std::string own = own_address(c, domain_of(account));
    if (osip_message_set_to(msg, own.c_str()) != 0 || osip_message_set_from(msg, own.c_str()) != 0)
        return false;
    if (!to_tag.empty()) osip_to_set_tag(msg->to, osip_strdup(to_tag.c_str()));
    osip_from_set_tag(msg->from, osip_strdup(from_tag.c_str()));
    return true;
}

// Event, Expires, Accept and an empty body: the message-summary subscription of the account.
void put_subscription(osip_message_t* msg, const RegAccount& account, const char* event) {
    osip_message_set_header(msg, "Event", event);
    osip_message_set_expires(msg, std::to_string(account.subscribe_expires).c_str());
    osip_message_set_accept(msg, "application/simple-message-summary");
    osip_message_set_content_length(msg, "0");
}

}  // namespace

int build_subscribe_msg(osip_message_t** out, RegAccount& account, const RegPhone& phone,
                        const char* event, const std::string& date) {
    *out = nullptr;
    const Sender s = sender_of(account, phone, nullptr);
    if (!s.contact) return -1;
    RegContact& c = *s.contact;
    message_ptr msg(
        account_request("SUBSCRIBE", "sip:" + c.dial_digits + "@" + s.server, account, phone, c));
    if (!msg) return -1;
    if (account.subscribe_local_tag.empty()) account.subscribe_local_tag = phone_random_text();
    if (!set_own_to_and_from(msg.get(), c, account, account.subscribe_remote_tag.substr(0, 32),
                             account.subscribe_local_tag.substr(0, 32)))
        return -1;
    if (!date.empty()) osip_message_set_header(msg.get(), "Date", date.c_str());
    put_subscription(msg.get(), account, event ? event : "message-summary");
    *out = msg.release();
    return 0;
}

int build_subscribe_msg_with_auth(osip_message_t** out, const osip_message_t* orig,
                                  osip_message_t* response, RegAccount& account,
                                  const RegPhone& phone) {
    *out = nullptr;
    RegContact* c = pick(account, nullptr);
    if (!c || !orig || !orig->req_uri || !orig->to || !orig->from || !orig->call_id || !response)
        return -1;
    osip_message_t* msg = nullptr;
    if (osip_message_init(&msg) != 0) return -1;
    message_ptr guard(msg);
    osip_message_set_method(msg, osip_strdup("SUBSCRIBE"));
    osip_message_set_version(msg, osip_strdup("SIP/2.0"));
    osip_uri_t* uri = nullptr;
    if (osip_uri_clone(orig->req_uri, &uri) != 0) return -1;
    osip_message_set_uri(msg, uri);
    if (osip_to_clone(orig->to, &msg->to) != 0 || osip_from_clone(orig->from, &msg->from) != 0 ||
        osip_call_id_clone(orig->call_id, &msg->call_id) != 0)
        return -1;
    osip_message_set_cseq(msg, (std::to_string(++c->reg_cseq) + " SUBSCRIBE").c_str());
    put_hop_headers(msg, phone);
    osip_message_set_contact(msg, contact_address(*c, phone).c_str());
    put_subscription(msg, account, "message-summary");
    put_route(msg, account);
    const DigestIdentity who{c->login, c->passwd, server_of(account, phone)};
    if (add_challenge_answer(msg, response, who) != 0) return -1;
    *out = guard.release();
    return 0;
}

int build_options_msg(osip_message_t** out, const RegAccount& account, const RegPhone& phone,
                      RegContact* contact) {
    *out = nullptr;
    const Sender s = sender_of(account, phone, contact);
    if (!s.contact) return -1;
    RegContact& c = *s.contact;
    const std::string ruri =
        phone.link_test ? "sip:" + s.server : "sip:" + c.dial_digits + "@" + s.server;
    message_ptr msg(account_request("OPTIONS", ruri, account, phone, c));
    if (!msg || !set_own_to_and_from(msg.get(), c, account, "", phone_random_text())) return -1;
    *out = msg.release();
    return 0;
}

int build_message_msg(osip_message_t** out, const RegAccount& account, const RegPhone& phone,
                      RegContact* contact, const std::string& to_user, const std::string& text) {
    *out = nullptr;
    const Sender s = sender_of(account, phone, contact);
    if (!s.contact) return -1;
    message_ptr msg(
        account_request("MESSAGE", "sip:" + to_user + "@" + s.server, account, phone, *s.contact));
    if (!msg) return -1;
    const std::string to = "sip:" + to_user + "@" + domain_of(account);
    const std::string own = own_address(*s.contact, domain_of(account));
    if (osip_message_set_to(msg.get(), to.c_str()) != 0 ||
        osip_message_set_from(msg.get(), own.c_str()) != 0)
        return -1;
    osip_from_set_tag(msg->from, osip_strdup(phone_random_text().c_str()));
    const std::string body = text.substr(0, 1023);
    osip_message_set_content_type(msg.get(), "text/plain");
    osip_message_set_body(msg.get(), body.data(), body.size());
    osip_message_set_content_length(msg.get(), std::to_string(body.size()).c_str());
    *out = msg.release();
    return 0;
}

int build_notify_msg2(osip_message_t** out, const RegAccount& account, const RegPhone& phone,
                      RegContact* contact, const std::string& to_user, const std::string& event,
                      const std::string& content_type, const char* body) {
    *out = nullptr;
    const Sender s = sender_of(account, phone, contact);
    if (!s.contact) return -1;
    message_ptr msg(
        account_request("NOTIFY", "sip:" + to_user + "@" + s.server, account, phone, *s.contact));
    if (!msg || !set_own_to_and_from(msg.get(), *s.contact, account, "", phone_random_text()))
        return -1;
    osip_message_set_header(msg.get(), "Event", event.c_str());
    if (body) {
        const size_t n = std::strlen(body);
        osip_message_set_content_type(msg.get(), content_type.c_str());
        osip_message_set_body(msg.get(), body, n);
        osip_message_set_content_length(msg.get(), std::to_string(n).c_str());
    } else {
        osip_message_set_content_length(msg.get(), "0");
    }
    *out = msg.release();
    return 0;
}

namespace {

int put_credentials(osip_message_t* msg, const RegAccount& account, const RegPhone& phone,
                    RegContact& contact) {
    DigestIdentity who{contact.login, contact.passwd, server_of(account, phone)};
    auto star_contact = [&] {
        if (phone.reg_send_star != 1) return;
        osip_message_set_contact(msg, contact_address(contact, phone).c_str());
        osip_message_set_expires(msg, std::to_string(account.expires).c_str());
    };
    if (contact.www_challenge) {
        if (contact.authorization) {
            osip_authorization_t* copy = nullptr;
            if (osip_authorization_clone(contact.authorization, &copy) != 0) return -1;
            osip_list_add(&msg->authorizations, copy, 0);
        } else if (add_www_auth(msg, who, false, contact.www_challenge, &contact.authorization) !=
                   0) {
            REGLOG("add www authorization error!");
            return -1;
        }
        star_contact();
    } else if (contact.proxy_challenge) {
        if (contact.proxy_authorization) {
            osip_authorization_t* copy = nullptr;
            if (osip_authorization_clone(contact.proxy_authorization, &copy) != 0) return -1;
            osip_list_add(&msg->proxy_authorizations, copy, 0);
        } else if (add_proxy_auth(msg, who, false, contact.proxy_challenge,
                                  &contact.proxy_authorization) != 0) {
            REGLOG("add proxy authorization error!");
            return -1;
        }
        star_contact();
    } else if (phone.reg_send_star == 1) {
        osip_message_set_contact(msg, "*");
        osip_message_set_expires(msg, "0");
    }
    return 0;
}

}  // namespace

int prepare_register(osip_message_t** out, const RegAccount& account, const RegPhone& phone,
                     RegContact& contact) {
    *out = nullptr;
    if (contact.reg_call_id.empty()) contact.reg_call_id = phone_random_text();
    osip_message_t* msg = nullptr;
    if (build_register_msg(&msg, account, phone, contact, contact.reg_from) != 0) {
        REGLOG("build registration message error!");
        return -1;
    }
    if (contact.reg_from) osip_from_free(contact.reg_from);
    contact.reg_from = nullptr;
    if (put_credentials(msg, account, phone, contact) != 0) {
        osip_message_free(msg);
        return -1;
    }
    if (!phone.auth_mode) contact.clear_challenges();
    *out = msg;
    return 0;
}

int parse_expiry(const char* text) {
    if (!text) return -1;
    while (*text == ' ' || *text == '\t') text++;
    if (*text < '0' || *text > '9') return -1;
    long v = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        v = v * 10 + (*text - '0');
        if (v > kMaxExpiry) return -1;
    }
    while (*text == ' ' || *text == '\t') text++;
    return *text ? -1 : static_cast<int>(v);
}

int get_expires_in_response(const RegPhone& phone, osip_message_t* response, int requested) {
    int exp = -1;
    if (osip_header_t* h = header_nocase(response, "expires")) {
        exp = parse_expiry(h->hvalue);
        REGLOG("expires: %d", exp);
    } else {
        size_t colon = phone.public_addr.find(':');
        std::string ours =
            colon == std::string::npos ? "5060" : phone.public_addr.substr(colon + 1);
        for (int i = 0; i < osip_list_size(&response->contacts); i++) {
            auto* c = static_cast<osip_contact_t*>(osip_list_get(&response->contacts, i));
            if (!c || !c->url) continue;
            std::string port = c->url->port ? c->url->port : "5060";
            if (port != ours) continue;
            osip_generic_param_t* p = nullptr;
            static char name[] = "expires";
            if (osip_generic_param_get_byname(&c->gen_params, name, &p) == 0 && p)
                exp = parse_expiry(p->gvalue);
            break;
        }
    }
    if (phone.exp_mode && exp > requested) exp = requested;
    return exp;
}

long register_refresh_ms(int expires, int exp_mode) {
    if (exp_mode && expires >= 300) return static_cast<long>(expires) * 300;
    return static_cast<long>(expires) * 500;
}

RegDecision register_on_200(RegAccount& account, RegContact* contact, RegPhone& phone,
                            osip_message_t* response) {
    RegDecision d;
    d.done = true;
    if (account.reg_state == REG_UNREGISTERING) {
        account.reg_state = REG_NONE;
        d.unregistered = true;
        if (contact) contact->reg_challenges = 0;
        return d;
    }
    int exp = get_expires_in_response(phone, response, account.expires);
    account.reg_state = REG_REGISTERED;
    // A grant of 0 (or junk, -1) keeps the requested expiry: the refresh never comes at once.
    if (exp > 0 && exp >= account.min_expires) account.expires = account.cur_expires = exp;
    if (account.expires <= 0) account.expires = account.cur_expires = 300;
    REGLOG("register_expires=%d real_expires=%d", account.expires, exp);
    d.timer = RegTimer::account;
    d.delay_ms = register_refresh_ms(account.expires, phone.exp_mode);
    d.registered = true;
    if (contact) contact->reg_challenges = 0;
    if (phone.reg_send_star == 1) phone.reg_send_star = 0;
    return d;
}

RegDecision register_on_challenge(RegAccount& /*account*/, RegContact& contact,
                                  const RegPhone& phone, osip_message_t* response) {
    RegDecision d;
    d.done = true;
    contact.clear_challenges();
    osip_www_authenticate_t* www = nullptr;
    osip_proxy_authenticate_t* proxy = nullptr;
    osip_message_get_www_authenticate(response, 0, &www);
    if (www) {
        if (!osip_www_authenticate_get_realm(www))
            osip_www_authenticate_set_realm(www, osip_strdup("\"\""));
        osip_www_authenticate_clone(www, &contact.www_challenge);
    } else if (osip_message_get_proxy_authenticate(response, 0, &proxy) >= 0 && proxy) {
        osip_www_authenticate_clone(proxy, &contact.proxy_challenge);
    }
    if (contact.reg_from) osip_from_free(contact.reg_from);
    contact.reg_from = nullptr;
    if (response->from) osip_from_clone(response->from, &contact.reg_from);
    d.timer = RegTimer::contact;
    if (contact.reg_challenges == 0) {
        d.delay_ms = 0;
        contact.reg_challenges = 1;
    } else {
        d.delay_ms = contact.reg_challenges >= 5 ? phone.register_retry_interval * 1000L : 4000;
        contact.reg_challenges++;
        REGLOG("re-register expire is %ld", d.delay_ms);
    }
    return d;
}

RegDecision register_on_423(RegAccount& account, osip_message_t* response) {
    RegDecision d;
    osip_header_t* h = header_nocase(response, "min-expires");
    if (!h) h = header_nocase(response, "expires");
    if (!h) return d;
    int v = parse_expiry(h->hvalue);
    // Only a larger expiry is worth an immediate retry: a server that asks for what was already
    // sent (or for junk) would otherwise be answered in a loop.
    int asked = account.cur_expires > 0 ? account.cur_expires : account.expires;
    if (v <= 0 || v <= asked) {
        REGLOG("min-expires=%d not above %d: ignored", v, asked);
        return d;
    }
    account.expires = account.cur_expires = account.min_expires = v;
    REGLOG("min-expires=%d", v);
    d.timer = RegTimer::account;
    d.delay_ms = 0;
    return d;
}

int register_on_403(int* count, const RegContact& contact) {
    if (++*count <= 2) return 0;
    *count = 0;
    return contact.reg_challenges ? 47 : 48;
}

RegDecision register_on_409(const RegAccount& account, int ignore_409, std::string* word) {
    RegDecision d;
    if (ignore_409) {
        d.timer = RegTimer::account;
        d.delay_ms = register_refresh_ms(account.expires, 0);
    } else if (word) {
        *word = "LOGOUT";
    }
    return d;
}

void register_on_other_4xx(RegContact& contact) {
    contact.clear_challenges();
}

time_t parse_sip_date(const char* text) {
    if (!text) return -1;
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    const char* end = strptime(text, "%a, %d %b %Y %H:%M:%S", &tm);
    if (!end) return -1;
    return timegm(&tm);
}

bool register_clock_from_date(osip_message_t* response, int update_system_time,
                              int (*set_clock)(time_t seconds)) {
    if (!update_system_time || !response || !set_clock) return false;
    osip_header_t* h = header_nocase(response, "date");
    if (!h || !h->hvalue) return false;
    REGLOG("date: %s", h->hvalue);
    time_t t = parse_sip_date(h->hvalue);
    if (t < 0) return false;
    return set_clock(t) == 0;
}
