#include "vub/phone/sipphone.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/syscfg/syscfg.h"
#include "vub/core/config.h"
#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/phone/info.h"
#include "vub/phone/phonecfg.h"
#include "vub/sipstack/message.h"

namespace {

SipPhone* g_phone = nullptr;  // the phone the agent's timers drive

SipPhone* phone_of(osip_transaction_t* tr) {
    if (tr == nullptr || tr->config == nullptr) return nullptr;
    return static_cast<SipPhone*>(osip_get_application_context(tr->config));
}

resend_ms now_ms() {
    timeval tv{};
    osip_gettimeofday(&tv);
    return static_cast<resend_ms>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

const char* text_or_empty(const char* t) {
    return t != nullptr ? t : "";
}

// "host" or "host:port" into its parts; the port stays as it was when there is none.
void split_host_port(const std::string& hostport, std::string* host, int* port) {
    const size_t colon = hostport.find(':');
    *host = hostport.substr(0, colon);
    if (colon != std::string::npos) *port = std::atoi(hostport.c_str() + colon + 1);
}

// First IPv4 address of host, or false.
bool resolve_v4(const std::string& host, in_addr* out) {
    if (inet_aton(host.c_str(), out) != 0) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    *out = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// The local address that packets to server leave from (no packet is sent).
std::string local_addr_towards(const in_addr& server, int port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return "127.0.0.1";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = server;
    to.sin_port = htons(static_cast<uint16_t>(port));
    sockaddr_in local{};
    socklen_t len = sizeof local;
    std::string out = "127.0.0.1";
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) out = text;
    }
    close(s);
    return out;
}

int sip_recv(ksock* entry) {
    auto* phone = static_cast<SipPhone*>(entry->arg);
    static char buf[65536];
    sockaddr_in from{};
    ssize_t n;
    do {
        socklen_t fl = sizeof from;
        n = recvfrom(entry->fd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        kdebug("recv error:%s", std::strerror(errno));
        return -1;
    }
    buf[n] = '\0';
    phone->receive(buf, static_cast<size_t>(n), from);
    return 0;
}

int sip_error(ksock* entry) {
    kdebug("sip socket error on %d", entry->fd);
    return 0;
}

int account_timer(void* arg) {
    auto* account = static_cast<RegAccount*>(arg);
    if (g_phone == nullptr) return 0;
    for (auto& c : account->contacts) g_phone->send_register(*account, *c);
    return 0;
}

// The contact timer's argument: the contact and its account.
struct ContactRef {
    RegAccount* account;
    RegContact* contact;
};
std::map<const RegContact*, ContactRef> g_contact_refs;

int contact_timer(void* arg) {
    auto* ref = static_cast<ContactRef*>(arg);
    if (g_phone != nullptr) g_phone->send_register(*ref->account, *ref->contact);
    return 0;
}

int set_system_clock(time_t seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    return settimeofday(&tv, nullptr);
}

void free_transaction(osip_t* osip, const void* tr) {
    auto* t = static_cast<osip_transaction_t*>(const_cast<void*>(tr));
    osip_remove_transaction(osip, t);
    osip_transaction_free(t);
}

}  // namespace

int SipPhone::init(obj_header*) {
    sipstack::ensure_parser_table();
    if (osip_ != nullptr) return 0;
    if (osip_init(&osip_) != 0) return -1;
    g_phone = this;
    osip_set_application_context(osip_, this);
    osip_set_cb_send_message(osip_, &SipPhone::cb_send);
    for (int kind : {OSIP_ICT_KILL_TRANSACTION, OSIP_IST_KILL_TRANSACTION,
                     OSIP_NICT_KILL_TRANSACTION, OSIP_NIST_KILL_TRANSACTION})
        osip_set_kill_transaction_callback(osip_, kind, &SipPhone::cb_kill);
    for (int id : {OSIP_NICT_STATUS_2XX_RECEIVED, OSIP_NICT_STATUS_4XX_RECEIVED,
                   OSIP_NICT_STATUS_5XX_RECEIVED, OSIP_NICT_STATUS_6XX_RECEIVED})
        osip_set_message_callback(osip_, id, &SipPhone::cb_nict_final);
    for (int id = OSIP_NIST_REGISTER_RECEIVED; id <= OSIP_NIST_UNKNOWN_REQUEST_RECEIVED; ++id)
        osip_set_message_callback(osip_, id, &SipPhone::cb_nist_request);
    return 0;
}

void SipPhone::destroy() {
    if (osip_ == nullptr) return;
    while (accounts_.remove_one([this](const void* tr) { free_transaction(osip_, tr); }) == 0) {
    }
    // Transactions still running are the phone's to free as well.
    for (osip_list_t* list : {&osip_->ict_transactions, &osip_->ist_transactions,
                              &osip_->nict_transactions, &osip_->nist_transactions})
        while (osip_list_size(list) > 0) free_transaction(osip_, osip_list_get(list, 0));
    osip_release(osip_);
    osip_ = nullptr;
    if (g_phone == this) g_phone = nullptr;
    if (fd_ >= 0) {
        if (socks_ != nullptr) ksock_unregister(socks_, fd_);
        close(fd_);
        fd_ = -1;
    }
}

int SipPhone::set_config_from_syscfg() {
    PhoneConfig pc;
    CfgDefaults defaults;
    const cfg_getter get = [](const std::string& key) { return getcfg(key.c_str()); };
    if (phone_config_from_store(get, defaults, &pc) == 0) {
        for (const std::string& m : pc.messages) std::fprintf(stderr, "vub: %s\n", m.c_str());
        server_ = pc.server;
        if (server_.empty()) server_ = pc.proxy;
        sip_port_ = pc.sip_port;
        accounts_.groups.clear();
        for (int g = 0; g < std::max(pc.group_num, 1); ++g)
            accounts_.groups.push_back(std::make_unique<PhoneGroup>());
        for (CfgAccount& a : pc.accounts) {
            if (!a.account) continue;
            a.account->cur_expires = a.account->expires;
            const size_t g = a.group >= 0 && static_cast<size_t>(a.group) < accounts_.groups.size()
                                 ? static_cast<size_t>(a.group)
                                 : 0;
            accounts_.groups[g]->accounts.push_back(std::move(a.account));
        }
        return 0;
    }
    // No groups in the store: only the server is taken, and no account registers.
    for (const char* key : {"SIP_REGISTRAR", "SIP_PROXY"}) {
        if (auto v = getcfg(key); v && !v->empty()) {
            server_ = *v;
            break;
        }
    }
    return 0;
}

int SipPhone::set_config(const cmd_cfg& cfg) {
    server_ = text_or_empty(cfg.server);
    if (server_.empty()) server_ = text_or_empty(cfg.proxy);
    if (server_.empty() && gi_p2p) {
        const std::optional<std::string> own = getsyscfg("@eth0_ip");
        server_ = own && !own->empty() ? *own : "127.0.0.1";
        gi_p2p = 2;
        gi_no_keepalive = 1;
    }
    if (server_.empty()) {
        kdebug("\033[31mserver not set!\033[m");
        return -1;
    }
    if (cfg.lport != nullptr) {
        const int p = std::atoi(cfg.lport);
        if (p <= 0 || p > 65535) {
            kdebug("bad lport %s: 5060 used", cfg.lport);
        } else {
            sip_port_ = p;
        }
    }
    accounts_.groups.clear();
    accounts_.groups.push_back(std::make_unique<PhoneGroup>());
    auto account = std::make_unique<RegAccount>();
    account->id = 1;
    account->server = server_;
    account->domain = text_or_empty(cfg.domain);
    account->outbound_proxy = text_or_empty(cfg.obdproxy);
    if (cfg.expiry != nullptr) {
        const int e = parse_expiry(cfg.expiry);
        if (e > 0)
            account->expires = e;
        else
            kdebug("bad expiry %s: %d used", cfg.expiry, account->expires);
    }
    account->cur_expires = account->expires;
    for (int i = 0; i < 4; ++i) {
        if (cfg.user[i] == nullptr || cfg.user[i][0] == '\0') continue;
        auto c = std::make_unique<RegContact>();
        c->index = i;
        c->dial_digits = cfg.user[i];
        c->login = cfg.login[i] != nullptr && cfg.login[i][0] != '\0' ? cfg.login[i] : cfg.user[i];
        c->passwd = text_or_empty(cfg.passwd[i]);
        c->display_name = text_or_empty(cfg.display[i]);
        c->gw_prefix = text_or_empty(cfg.gw_prefix[i]);
        account->contacts.push_back(std::move(c));
    }
    if (!account->contacts.empty()) accounts_.groups[0]->accounts.push_back(std::move(account));
    return 0;
}

int SipPhone::set_addr(resolver& res) {
    res_ = &res;
    if (server_.empty()) return -2;
    std::string host;
    int port = 5060;
    split_host_port(server_, &host, &port);
    in_addr addr{};
    if (!resolve_v4(host, &addr)) {
        kdebug("cannot resolve server %s", host.c_str());
        return -1;
    }
    bind_addr_.clear();
    const std::string local =
        !gs_wan_addr.empty() ? gs_wan_addr : local_addr_towards(addr, port > 0 ? port : 5060);
    reg_phone_.public_addr = local + ":" + std::to_string(sip_port_);
    reg_phone_.registrar = server_;
    reg_phone_.reg_send_star = gi_reg_send_star;
    reg_phone_.exp_mode = gi_exp_mode;
    reg_phone_.auth_mode = gi_auth_mode;
    reg_phone_.register_retry_interval = gi_register_retry_interval;
    reg_phone_.link_test = gi_link_test;
    return 0;
}

int SipPhone::create_socket(klist& socks) {
    socks_ = &socks;
    std::string error;
    fd_ = sip_socket_open(bind_addr_, sip_port_, &error);
    if (fd_ < 0) {
        std::fprintf(stderr, "vub: cannot open SIP socket on port %d: %s\n", sip_port_,
                     error.c_str());
        return -1;
    }
    return ksock_register(&socks, fd_, ksock_send_first, sip_recv, sip_error, this);
}

int SipPhone::set_timer(ktimer& timers) {
    timers_ = &timers;
    for (auto& g : accounts_.groups) {
        for (auto& a : g->accounts) {
            ktimer_set(&timers, 0, account_timer, a.get());
            // In backup mode only the first account of a group starts; the others follow its
            // failure.
            if (modes().backup()) break;
        }
    }
    return 0;
}

void SipPhone::trans_remove() {
    if (osip_ == nullptr) return;
    accounts_.remove_one([this](const void* tr) { free_transaction(osip_, tr); });
}

void SipPhone::transaction_loop() {
    if (osip_ == nullptr) return;
    osip_ict_execute(osip_);
    osip_ist_execute(osip_);
    osip_nict_execute(osip_);
    osip_nist_execute(osip_);
}

int64_t SipPhone::timers_timeout_ms() {
    if (osip_ == nullptr) return -1;
    if (osip_list_size(&osip_->ict_transactions) <= 0 &&
        osip_list_size(&osip_->ist_transactions) <= 0 &&
        osip_list_size(&osip_->nict_transactions) <= 0 &&
        osip_list_size(&osip_->nist_transactions) <= 0)
        return resend_.size() > 0 ? ResendList::kOkInterval : -1;
    timeval tv{};
    osip_timers_gettimeout(osip_, &tv);
    int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    if (resend_.size() > 0 && ms > ResendList::kOkInterval) ms = ResendList::kOkInterval;
    return ms;
}

void SipPhone::timers_execute() {
    if (osip_ == nullptr) return;
    osip_timers_ict_execute(osip_);
    osip_timers_ist_execute(osip_);
    osip_timers_nict_execute(osip_);
    osip_timers_nist_execute(osip_);
    if (resend_.size() > 0) resend_.tick(now_ms());
}

void SipPhone::send_text(const std::string& text, const std::string& host, int port) {
    if (socks_ == nullptr || fd_ < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_aton(host.c_str(), &to.sin_addr) != 0) {
        ksock_sendto(socks_, fd_, text.data(), text.size(), reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
    } else if (res_ != nullptr) {
        ksock_dns_sendto(socks_, fd_, text.data(), text.size(), host.c_str(),
                         static_cast<uint16_t>(port), res_);
    }
}

void SipPhone::receive(const char* data, size_t length, const sockaddr_in& from) {
    if (osip_ == nullptr || length == 0) return;
    if (transport_spam_filter(data)) return;
    if (stun_.configured() && stun_.filter(data, length, from, nullptr) == 0) return;
    osip_event_t* evt = osip_parse(data, static_cast<int>(length));
    if (evt == nullptr || evt->sip == nullptr) {
        osip_event_free(evt);
        return;
    }
    if (gi_nat_fw) transport_nat_rewrite(evt->sip, from);
    const resend_ms now = now_ms();
    if (resend_.filter(evt->sip, now, nullptr) || rerecv_.filter(evt->sip, now)) {
        osip_event_free(evt);
        return;
    }
    if (osip_find_transaction_and_add_event(osip_, evt) == 0) return;
    if (MSG_IS_RESPONSE(evt->sip)) {
        // A response to no transaction of ours.
        osip_event_free(evt);
        return;
    }
    osip_transaction_t* tr = osip_create_transaction(osip_, evt);
    if (tr == nullptr) {
        osip_event_free(evt);
        return;
    }
    osip_transaction_set_your_instance(tr, this);
    osip_transaction_set_in_socket(tr, fd_);
    osip_transaction_set_out_socket(tr, fd_);
    osip_transaction_add_event(tr, evt);
}

int SipPhone::send_register(RegAccount& account, RegContact& contact) {
    if (osip_ == nullptr || fd_ < 0) return -1;
    osip_message_t* msg = nullptr;
    if (prepare_register(&msg, account, reg_phone_, contact) != 0 || msg == nullptr) return -1;
    osip_transaction_t* tr = nullptr;
    if (osip_transaction_init(&tr, NICT, osip_, msg) != 0) {
        osip_message_free(msg);
        return -1;
    }
    osip_transaction_set_out_socket(tr, fd_);
    osip_transaction_set_your_instance(tr, this);
    // Without a Route the request goes where its Request-URI points.
    if (tr->nict_context->destination == nullptr && msg->req_uri != nullptr &&
        msg->req_uri->host != nullptr)
        osip_nict_set_destination(
            tr->nict_context, osip_strdup(msg->req_uri->host),
            msg->req_uri->port != nullptr ? osip_atoi(msg->req_uri->port) : 5060);
    contact.reg_trans = tr;
    contact.reg_started = true;
    account.reg_started = 1;
    osip_event_t* evt = osip_new_outgoing_sipmessage(msg);
    if (evt == nullptr) {
        osip_message_free(msg);
        accounts_.queue_removal(tr);
        return -1;
    }
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
    return 0;
}

int SipPhone::cb_send(osip_transaction_t* tr, osip_message_t* msg, char* host, int port,
                      int /*out_socket*/) {
    SipPhone* self = phone_of(tr);
    if (self == nullptr || msg == nullptr || host == nullptr || self->fd_ < 0) return -1;
    char* text = nullptr;
    size_t len = 0;
    // Route headers are left out when the -r option says so.
    if (osip_message_to_str_route_len(msg, &text, &len, gi_disable_route_field) != 0 ||
        text == nullptr)
        return -1;
    self->send_text(std::string(text, len), host, port > 0 ? port : 5060);
    osip_free(text);
    if (MSG_IS_RESPONSE(msg) && tr->orig_request != nullptr &&
        resend_wanted(msg->status_code, tr->orig_request))
        self->resend_.add(msg, host, port > 0 ? port : 5060, now_ms(), unanswer_exp);
    return 0;
}

void SipPhone::cb_kill(int kind, osip_transaction_t* tr) {
    SipPhone* self = phone_of(tr);
    if (self == nullptr) return;
    if (kind == OSIP_NICT_KILL_TRANSACTION) self->on_register_end(tr);
    self->accounts_.queue_removal(tr);
}

void SipPhone::cb_nict_final(int, osip_transaction_t* tr, osip_message_t* msg) {
    SipPhone* self = phone_of(tr);
    if (self != nullptr && msg != nullptr) self->on_register_final(tr, msg);
}

void SipPhone::cb_nist_request(int, osip_transaction_t* tr, osip_message_t* msg) {
    SipPhone* self = phone_of(tr);
    if (self == nullptr || msg == nullptr || msg->sip_method == nullptr) return;
    if (std::strcmp(msg->sip_method, "OPTIONS") == 0)
        self->answer(tr, msg, 200, true);
    else if (std::strcmp(msg->sip_method, "INFO") == 0)
        self->answer(tr, msg, 200, false);
}

void SipPhone::answer(osip_transaction_t* tr, osip_message_t* request, int status, bool allow) {
    std::string contact;
    if (allow) {
        std::string user = "vub";
        for (const auto& g : accounts_.groups)
            for (const auto& a : g->accounts)
                if (!a->contacts.empty() && user == "vub") user = a->contacts[0]->dial_digits;
        contact = "<sip:" + user + "@" + reg_phone_.public_addr + ">";
    }
    osip_message_t* resp = nullptr;
    if (build_answer(&resp, request, status, contact, allow) != 0 || resp == nullptr) return;
    osip_event_t* evt = osip_new_outgoing_sipmessage(resp);
    if (evt == nullptr) {
        osip_message_free(resp);
        return;
    }
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
}

std::vector<RegAccount*> SipPhone::group_of(const RegAccount& account) const {
    for (const auto& g : accounts_.groups)
        for (const auto& a : g->accounts)
            if (a.get() == &account) {
                std::vector<RegAccount*> out;
                for (const auto& b : g->accounts) out.push_back(b.get());
                return out;
            }
    return {};
}

RegModes SipPhone::modes() const {
    RegModes m;
    m.backup_svr = gi_backup_svr;
    m.pmode = gi_pmode;
    m.mul_svr = gi_mul_svr;
    m.mul_num = gi_mul_num;
    m.old_ui = gi_old_ui;
    m.omode = gi_omode;
    m.register_retry_interval = gi_register_retry_interval;
    return m;
}

void SipPhone::on_register_final(osip_transaction_t* tr, osip_message_t* response) {
    RegContact* found = nullptr;
    RegAccount* account = accounts_.search_alias_by_transaction(tr, &found);
    if (account == nullptr || found == nullptr) {
        if (response->status_code >= 200 && response->status_code <= 299)
            kdebug("crtical error: alias not found!");
        return;
    }
    RegContact& contact = *found;
    const int status = response->status_code;
    const bool login_modes = gi_pmode == 2 || gi_login_logout;
    if (status >= 200 && status <= 299) {
        register_clock_from_date(response, gi_update_system_time, set_system_clock);
        const RegDecision d = register_on_200(*account, &contact, reg_phone_, response);
        if (d.unregistered) {
            if (timers_ != nullptr) ktimer_reset(timers_, account_timer, account);
        } else {
            apply(*account, &contact, d);
            apply(register_backup_after_200(group_of(*account), *account, modes()));
        }
        // Done with: no record refers to the transaction any longer.
        accounts_.queue_removal(tr);
    } else if (status == 401 || status == 407) {
        apply(*account, &contact, register_on_challenge(*account, contact, reg_phone_, response));
        accounts_.queue_removal(tr);
    } else if (status == 423) {
        apply(*account, &contact, register_on_423(*account, response));
    } else if (status == 403 && login_modes) {
        static int reg_403_count = 0;
        const int event = register_on_403(&reg_403_count, contact);
        if (event != 0) kdebug("registration: event %d", event);
    } else if (status == 409) {
        std::string word;
        const RegDecision d = register_on_409(*account, gi_ignore_reg_409, &word);
        apply(*account, &contact, d);
        if (!word.empty()) kdebug("registration: %s", word.c_str());
    } else if (status >= 400 && status <= 499) {
        register_on_other_4xx(contact);
    }
    // Other answers: the transaction ends and the kill callback decides.
}

void SipPhone::on_register_end(osip_transaction_t* tr) {
    RegContact* contact = nullptr;
    RegAccount* account = accounts_.search_alias_by_transaction(tr, &contact);
    if (account == nullptr) return;
    const int last = tr->last_response != nullptr ? tr->last_response->status_code : 0;
    kdebug("%s register timedout", account->server.c_str());
    apply(register_on_end(group_of(*account), *account, contact, last, modes()));
}

void SipPhone::apply(RegAccount& account, RegContact* contact, const RegDecision& d) {
    if (timers_ == nullptr) return;
    if (d.timer == RegTimer::account) {
        ktimer_reset(timers_, account_timer, &account);
        ktimer_set(timers_, static_cast<int>(d.delay_ms), account_timer, &account);
    } else if (d.timer == RegTimer::contact && contact != nullptr) {
        ContactRef& ref = g_contact_refs[contact];
        ref = ContactRef{&account, contact};
        ktimer_reset(timers_, contact_timer, &ref);
        ktimer_set(timers_, static_cast<int>(d.delay_ms), contact_timer, &ref);
    }
    if (d.registered) kdebug("account %d registered", account.id);
}

void SipPhone::apply(const std::vector<RegAction>& actions) {
    for (const RegAction& a : actions) {
        switch (a.kind) {
            case RegAction::set_account_timer:
                if (a.account != nullptr) {
                    RegDecision d;
                    d.timer = RegTimer::account;
                    d.delay_ms = a.delay_ms;
                    apply(*a.account, nullptr, d);
                }
                break;
            case RegAction::set_contact_timer:
                if (a.account != nullptr && a.contact != nullptr) {
                    RegDecision d;
                    d.timer = RegTimer::contact;
                    d.delay_ms = a.delay_ms;
                    apply(*a.account, a.contact, d);
                }
                break;
            case RegAction::cancel_account_timer:
                if (a.account != nullptr && timers_ != nullptr)
                    ktimer_reset(timers_, account_timer, a.account);
                break;
            case RegAction::unregister:
                if (a.account != nullptr) {
                    a.account->reg_state = REG_UNREGISTERING;
                    a.account->cur_expires = 0;
                    for (auto& c : a.account->contacts) send_register(*a.account, *c);
                }
                break;
            case RegAction::ui_word:
            case RegAction::line_event:
                // The lines are not part of this build: the words go to the log.
                kdebug("registration: %s event %d", a.word.c_str(), a.event);
                break;
        }
    }
}
