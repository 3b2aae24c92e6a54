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
#include <ctime>

#include "vub/core/config.h"
#include "vub/core/debug.h"
#include "vub/core/media.h"
#include "vub/core/qdcli.h"
#include "vub/core/settings.h"
#include "vub/core/ui.h"
#include "vub/line/line.h"
#include "vub/line/line_qd.h"
#include "vub/line/line_ui.h"
#include "vub/phone/accountmsg.h"
#include "vub/phone/callanswer.h"
#include "vub/phone/callin.h"
#include "vub/phone/callout.h"
#include "vub/phone/incall_install.h"
#include "vub/phone/hostaddr.h"
#include "vub/phone/info.h"
#include "vub/phone/keepalive.h"
#include "vub/phone/mediacrypt.h"
#include "qd/relay/relay.h"
#include "vub/core/relaybind.h"
#include "vub/phone/sigcrypt.h"
#include "vub/phone/parselog.h"
#include "vub/phone/refusal.h"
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

int sip_recv(ksock* entry) {
    auto* phone = static_cast<SipPhone*>(entry->arg);
    static char buf[65536];
    sockaddr_in from{};
    ssize_t n;
    do {
        socklen_t fl = sizeof from;
        n = vub_relay_fd(entry->fd)
                ? vub_relay_recvfrom(buf, sizeof buf - 1, &from)
                : recvfrom(entry->fd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from),
                           &fl);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        kdebug("recv error:%s", std::strerror(errno));
        return -1;
    }
    // No scrambler applies on the relay path.
    if (!vub_relay_fd(entry->fd)) {
        n = sigcrypt_decode(reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n));
        if (n < 0) return -1;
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
    if (g_phone != nullptr && arg != nullptr)
        g_phone->register_account(*static_cast<RegAccount*>(arg));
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
    if (g_phone != nullptr) {
        ref->contact->reg_started = true;
        g_phone->send_register(*ref->account, *ref->contact);
    }
    return 0;
}

int options_timer(void* arg) {
    if (g_phone != nullptr && arg != nullptr) g_phone->options_tick(*static_cast<RegAccount*>(arg));
    return 0;
}

int subscriber_timer(void* arg) {
    if (g_phone != nullptr && arg != nullptr)
        g_phone->subscriber_tick(*static_cast<RegAccount*>(arg));
    return 0;
}

int keepalive_timer(void* arg) {
    static_cast<SipPhone*>(arg)->check_keepalive();
    return 1;
}

int stun_timer(void* arg) {
    static_cast<SipPhone*>(arg)->send_stun();
    return 1;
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

int SipPhone::init(obj_header* parent) {
    parent_ = parent;
    sipstack::ensure_parser_table();
    parse_log_install();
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
    osip_set_message_callback(osip_, OSIP_IST_INVITE_RECEIVED, &SipPhone::cb_ist_invite);
    g_line_services.alias_message = [](line* l, const std::string& text) {
        return g_phone != nullptr && l != nullptr ? g_phone->alias_message(*l, text) : -1;
    };
    g_line_services.alias_notify = [](line* l, const std::string& text) {
        return g_phone != nullptr && l != nullptr ? g_phone->alias_notify(*l, text) : -1;
    };
    line_qd_install();
    incall_install(*this);
    callin_install(*this);
    return 0;
}

void SipPhone::destroy() {
    if (osip_ == nullptr) {
        release_lines();
        return;
    }
    while (accounts_.remove_one([this](const void* tr) { free_transaction(osip_, tr); }) == 0) {
    }
    // Transactions still running are the phone's to free as well.
    for (osip_list_t* list : {&osip_->ict_transactions, &osip_->ist_transactions,
                              &osip_->nict_transactions, &osip_->nist_transactions})
        while (osip_list_size(list) > 0) free_transaction(osip_, osip_list_get(list, 0));
    osip_release(osip_);
    osip_ = nullptr;
    if (g_phone == this) g_phone = nullptr;
    for (auto& g : accounts_.groups)
        for (auto& l : g->lines) {
            if (timers_ != nullptr) ktimer_reset(timers_, line_connect_qd_timer, l.get());
            if (l->ui_fd > STDIN_FILENO) {
                if (socks_ != nullptr) ksock_unregister(socks_, l->ui_fd);
                close(l->ui_fd);
            }
            l->ui_fd = -1;
            if (l->client != nullptr) l->client->release();
            l->client = nullptr;
            l->gw_info = nullptr;  // belonged to the client
        }
    release_lines();
    if (fd_ >= 0) {
        if (socks_ != nullptr) ksock_unregister(socks_, fd_);
        close(fd_);
        fd_ = -1;
    }
}

line* SipPhone::first_line() {
    for (const auto& g : accounts_.groups)
        if (!g->lines.empty()) return g->lines.front().get();
    return nullptr;
}

int SipPhone::set_addr(resolver& res) {
    res_ = &res;
    // The server the local address faces: the outbound proxy, else the server, else the first
    // account with a server.
    std::vector<std::string> account_servers;
    for (const auto& g : accounts_.groups)
        for (const auto& a : g->accounts) account_servers.push_back(a->server);
    const std::string facing = phone_server_text(outbound_proxy_, server_, account_servers);
    if (facing.empty()) {
        kdebug("no proxy or server set");
        return -2;
    }
    kdebug("server: %s", facing.c_str());
    std::string host;
    int port = 5060;
    if (!split_host_port(facing, 5060, &host, &port)) {
        kdebug("bad server address %s", facing.c_str());
        return -1;
    }
    in_addr addr{};
    if (!resolve_v4(host, &addr)) {
        kdebug("get server domain %s error!", host.c_str());
        return -1;
    }
    // The local address that faces the server; the SIP socket is bound to it.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = addr;
    to.sin_port = htons(static_cast<uint16_t>(port > 0 ? port : 5060));
    in_addr me{};
    std::string error;
    if (find_local_address(to, &me, &error) != 0) {
        kdebug("%s", error.c_str());
        return -1;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &me, text, sizeof text) == nullptr) return -1;
    const std::string local = text;
    bind_addr_ = local;
    if (!portfwd_) reg_phone_.public_addr = local + ":" + std::to_string(sip_port_);
    reg_phone_.registrar = server_;
    reg_phone_.reg_send_star = gi_reg_send_star;
    reg_phone_.exp_mode = gi_exp_mode;
    reg_phone_.auth_mode = gi_auth_mode;
    reg_phone_.register_retry_interval = gi_register_retry_interval;
    reg_phone_.link_test = gi_link_test;
    reg_phone_.reg_mode = gi_reg_mode;
    reg_phone_.proxy = proxy_;
    // Each name is looked up once (a blocking look-up of at most 10 s), here at start, and the
    // answer kept, a failed one too: a REGISTER never waits on the name again, and every
    // REGISTER of an account names the same host.
    reg_phone_.resolve_host = [this](const std::string& h) {
        auto it = reg_hosts_.find(h);
        if (it == reg_hosts_.end()) it = reg_hosts_.emplace(h, dotted_address(res_, h)).first;
        return it->second;
    };
    if (gi_reg_mode == 1)
        for (const auto& g : accounts_.groups)
            for (const auto& a : g->accounts) (void)register_to_host(*a, reg_phone_);
    if (!stun_server_.empty()) locate_stun_server(true);
    return 0;
}

bool SipPhone::locate_stun_server(bool may_block) {
    std::string host;
    int port = 3478;
    if (!split_host_port(stun_server_, 3478, &host, &port)) {
        kdebug("bad stun server address %s", stun_server_.c_str());
        return false;
    }
    in_addr addr{};
    if (inet_aton(host.c_str(), &addr) == 0) {
        const uint32_t cached = res_ != nullptr ? resolver_lookup(res_, host.c_str()) : 0;
        if (cached != 0) {
            addr.s_addr = cached;
        } else if (may_block) {
            if (!resolve_v4(host, &addr)) {
                kdebug("get stun server %s error!", stun_server_.c_str());
                return false;
            }
        } else {
            // From the loop nothing may block: the name is looked up and the next probe uses it.
            if (res_ != nullptr && !stun_lookup_pending_) {
                // A refused look-up (the resolver's list is full) is tried again by the next probe.
                stun_lookup_pending_ =
                    resolver_go(res_, host.c_str(), this,
                                [](int status, uint32_t address, void* arg) {
                                    static_cast<SipPhone*>(arg)->on_stun_address(status, address);
                                    return 0;
                                }) == 0;
            }
            return false;
        }
    }
    set_stun_server(addr, port);
    return true;
}

void SipPhone::set_stun_server(in_addr addr, int port) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr = addr;
    server.sin_port = htons(static_cast<uint16_t>(port));
    stun_.set_server(server);
}

void SipPhone::on_stun_address(int status, uint32_t address) {
    stun_lookup_pending_ = false;
    if (status != 0 || address == 0) {
        kdebug("get stun server %s error!", stun_server_.c_str());
        return;
    }
    std::string host;
    int port = 3478;
    if (!split_host_port(stun_server_, 3478, &host, &port)) return;
    in_addr addr{};
    addr.s_addr = address;
    set_stun_server(addr, port);
}

int SipPhone::create_socket(klist& socks) {
    socks_ = &socks;
    if (relay* r = vub_relay()) {
        // The SIP socket is the relay's; the address the relay gave is the public one.
        fd_ = relay_socket_no(r);
        sockaddr_in a{};
        socklen_t al = sizeof a;
        relay_getsockname(r, reinterpret_cast<sockaddr*>(&a), &al);
        sip_port_ = ntohs(a.sin_port);
        reg_phone_.public_addr =
            std::string(inet_ntoa(a.sin_addr)) + ":" + std::to_string(sip_port_);
        const int rc = ksock_register(&socks, fd_, vub_relay_send, sip_recv, sip_error, this);
        for (auto& g : accounts_.groups) group_connect_ui(*g, socks);
        return rc;
    }
    std::string error;
    fd_ = sip_socket_open(bind_addr_, sip_port_, &error);
    if (fd_ < 0) {
        std::fprintf(stderr, "vub: cannot open SIP socket on port %d: %s\n", sip_port_,
                     error.c_str());
        return -1;
    }
    if (gi_tos != 0) {
        const int tos = gi_tos;
        (void)setsockopt(fd_, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    }
    const int rc = ksock_register(&socks, fd_, sigcrypt_ksock_send, sip_recv, sip_error, this);
    sigcrypt_set_vos_lookup([this](const std::string& id) -> std::optional<std::string> {
        for (auto& g : accounts_.groups)
            for (auto& a : g->accounts)
                for (auto& c : a->contacts)
                    if (c->dial_digits == id) return c->passwd;
        kdebug("no alias matched!");
        return std::nullopt;
    });
    kdebug("\033[1;33mCHECKPOINT\033[m");
    for (auto& g : accounts_.groups) group_connect_ui(*g, socks);
    return rc;
}

std::unique_ptr<line> SipPhone::new_line() {
    auto l = std::make_unique<line>();
    // Filled in place: the record stays the group's, the line frees only what it holds.
    (void)line_init(l.get(), parent_);
    return l;
}

void SipPhone::release_lines() {
    for (auto& g : accounts_.groups)
        for (auto& l : g->lines) line_destroy(l.get());
}

void SipPhone::group_connect_ui(PhoneGroup& group, klist& socks) {
    // A line whose peer cannot be reached works on without it; the others are still connected.
    for (auto& l : group.lines) line_connect_ui(l.get(), &socks);
}

void SipPhone::group_connect_qd(PhoneGroup& group, ktimer& timers) {
    for (auto& l : group.lines) line_connect_qd(l.get(), &timers);
}

int SipPhone::set_timer(ktimer& timers) {
    timers_ = &timers;
    keepalive_ = KeepaliveClock(keepalive_exp);
    keepalive_.traffic(kclock_seconds());
    ktimer_set(&timers, keepalive_exp * 1000, keepalive_timer, this);
    if (vub_relay() != nullptr) ktimer_set(&timers, 30000, vub_relay_keepalive, nullptr);
    if (!stun_server_.empty())
        ktimer_set(&timers, 3000, stun_timer, this);
    else
        start_groups(false);
    return 0;
}

void SipPhone::start_groups(bool after_stun) {
    if (timers_ == nullptr) return;
    const auto subscribe = [this] {
        if (mwi_ == 0) return;
        for (auto& g : accounts_.groups)
            for (auto& a : g->accounts) ktimer_set(timers_, 2000, subscriber_timer, a.get());
    };
    if (after_stun) subscribe();
    for (auto& g : accounts_.groups) group_connect_qd(*g, *timers_);
    for (auto& g : accounts_.groups) group_register(*g);
    if (!after_stun) subscribe();
}

void SipPhone::group_register(PhoneGroup& group) {
    if (gi_p2p == 2 || group.accounts.empty()) return;
    if (gi_mul_svr) {
        for (auto& a : group.accounts) alias_register(group, *a);
        return;
    }
    RegAccount& first = *group.accounts.front();
    first.cur_expires = first.expires;
    if (first.expires == 0) {
        first.reg_state = REG_REGISTERED;
        send_word(group, "SVRD");
        post_event(group, LNE_CONNECT);
    } else {
        ktimer_set(timers_, 0, account_timer, &first);
    }
    if (gi_reg_mode) ktimer_set(timers_, 1000, options_timer, &first);
}

void SipPhone::alias_register(PhoneGroup& group, RegAccount& account) {
    if (timers_ == nullptr) return;
    if (account.expires != 0) {
        if (gi_mul_svr && account.reg_started == 0)
            send_word(group, "RSIP" + std::to_string(account.id));
        account.reg_started = 1;
        account.cur_expires = account.expires;
        ktimer_set(timers_, 0, account_timer, &account);
        return;
    }
    account.reg_state = REG_REGISTERED;
    if (gi_mul_svr) {
        send_word(group, "SVRD" + std::to_string(account.id));
        post_event(group, LNE_CONNECT);
    } else if (gi_mul_num) {
        for (const auto& c : account.contacts)
            send_word(group, "SVRD" + std::to_string(c->index + 2));
        post_event(group, LNE_CONNECT);
    }
}

void SipPhone::alias_unregister(RegAccount& account) {
    account.reg_state = REG_UNREGISTERING;
    account.cur_expires = 0;
    if (timers_ != nullptr) ktimer_set(timers_, 0, account_timer, &account);
}

void SipPhone::register_account(RegAccount& account) {
    PhoneGroup* group = group_ptr(account);
    for (auto& c : account.contacts) {
        if (gi_mul_num && !c->reg_started && group != nullptr)
            send_word(*group, "RSIP" + std::to_string(c->index + 2));
        c->reg_started = true;
        send_register(account, *c);
    }
}

void SipPhone::options_tick(RegAccount& account) {
    if (timers_ == nullptr) return;
    ktimer_reset(timers_, options_timer, &account);
    if (account.reg_state == REG_REGISTERED)
        for (auto& c : account.contacts) send_options(account, *c);
    else
        kdebug("Alias not registered! state=%d", account.reg_state);
    ktimer_set(timers_, static_cast<int>(options_timer_next_ms(account.reg_state)), options_timer,
               &account);
}

void SipPhone::subscriber_tick(RegAccount& account) {
    if (timers_ == nullptr) return;
    kdebug("CHECKPOINT");
    if (account.reg_state != REG_REGISTERED) {
        kdebug("Alias not registered! state=%d", account.reg_state);
        ktimer_set(timers_, 5000, subscriber_timer, &account);
        return;
    }
    send_subscribe(account);
}

void SipPhone::check_keepalive() {
    if (gi_no_keepalive) {
        kdebug("no keepalive!");
        return;
    }
    // A burst counts as traffic itself.
    if (!keepalive_.check(kclock_seconds(), false)) {
        kdebug("no need to keepalive!");
        return;
    }
    kdebug("UDP keepalive!");
    for (const auto& g : accounts_.groups)
        for (const auto& a : g->accounts) {
            if (a->server.empty()) continue;
            std::string host;
            int port = 5060;
            if (split_host_port(a->server, 5060, &host, &port))
                send_datagram(kKeepaliveDatagram, kKeepaliveLength, host, port);
        }
}

void SipPhone::send_stun() {
    kdebug("stun msg sending!");
    // Answers are taken only from the server's address: without it there is no point asking.
    if (!stun_.configured() && !locate_stun_server(false)) return;
    char buf[2048];
    const size_t n = stun_.build_request(buf, sizeof buf);
    if (n == 0) return;
    kdebug("STUN server:%s", stun_server_.c_str());
    const sockaddr_in& to = stun_.server();
    char host[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &to.sin_addr, host, sizeof host) == nullptr) return;
    send_datagram(buf, n, host, ntohs(to.sin_port));
}

void SipPhone::send_word(PhoneGroup& group, const std::string& word) {
    if (socks_ == nullptr) return;
    for (auto& l : group.lines) line_ui_cmd(l.get(), word.c_str());
}

void SipPhone::post_event(PhoneGroup& group, int event, bool first_line_only) {
    if (first_line_only) {
        if (!group.lines.empty()) line_post(group.lines.front().get(), event);
        return;
    }
    // Every line of the group, also those that have no row for the event.
    for (auto& l : group.lines) line_change_state(l.get(), &event, nullptr);
}

void SipPhone::registered_word(PhoneGroup& group, const RegAccount& account,
                               const RegContact* contact) {
    if (gi_old_ui == 1) return;
    if (gi_old_ui == 2) {
        char text[256];
        if (build_register_state(text, "LOGIN") > 0) send_word(group, text);
        return;
    }
    if (account.reg_state == REG_NONE)
        send_word(group, "logout");
    else if (gi_mul_num && contact != nullptr)
        send_word(group, "SVRD" + std::to_string(contact->index + 2));
    else
        send_word(group, "SVRD" + std::to_string(account.id));
}

void SipPhone::trans_remove() {
    if (osip_ == nullptr) return;
    accounts_.remove_one([this](const void* tr) { free_transaction(osip_, tr); });
}

void SipPhone::transaction_loop() {
    if (osip_ == nullptr) return;
    // Client kinds first: ICT, NICT, IST, NIST.
    osip_ict_execute(osip_);
    osip_nict_execute(osip_);
    osip_ist_execute(osip_);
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

void SipPhone::send_datagram(const char* data, size_t length, const std::string& host, int port) {
    if (socks_ == nullptr || fd_ < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // A datagram that cannot be queued is lost; the transactions' own retransmissions and the
    // timers take over.
    if (inet_aton(host.c_str(), &to.sin_addr) != 0)
        ksock_sendto(socks_, fd_, data, length, reinterpret_cast<sockaddr*>(&to), sizeof to);
    else if (res_ != nullptr)
        ksock_dns_sendto(socks_, fd_, data, length, host.c_str(), static_cast<uint16_t>(port),
                         res_);
}

void SipPhone::send_text(const std::string& text, const std::string& host, int port) {
    send_datagram(text.data(), text.size(), host, port);
    // Without STUN every send counts as traffic for the keepalive.
    if (stun_server_.empty()) stamp_traffic();
}

void SipPhone::receive(const char* data, size_t length, const sockaddr_in& from) {
    if (osip_ == nullptr || length == 0) return;
    if (transport_spam_filter(data)) return;
    stamp_traffic();
    bool first = false;
    if (stun_.configured() && stun_.filter(data, length, from, &first) == 0) {
        kdebug("recv stun msg filtered!");
        reg_phone_.public_addr = stun_.public_addr();
        if (first && timers_ != nullptr) {
            ktimer_reset(timers_, stun_timer, this);
            ktimer_set(timers_, 30000, stun_timer, this);
            start_groups(true);
        }
        return;
    }
    char peer[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer) == nullptr) peer[0] = '\0';
    last_peer_ = std::string(peer) + ":" + std::to_string(ntohs(from.sin_port));
    osip_event_t* evt = osip_parse(data, static_cast<int>(length));
    if (evt == nullptr || evt->sip == nullptr) {
        osip_event_free(evt);
        return;
    }
    if (gi_nat_fw) transport_nat_rewrite(evt->sip, from);
    const resend_ms now = now_ms();
    const auto ack_shortcut = [this](osip_message_t* ack) { return call_process_ack(*this, ack); };
    if (resend_.filter(evt->sip, now, ack_shortcut) || rerecv_.filter(evt->sip, now)) {
        osip_event_free(evt);
        return;
    }
    // A request that no transaction can serve is refused at once, without one.
    if (int status = refusal_status(evt->sip); status != 0) {
        std::string text, host;
        int port = 0;
        if (refusal_build(evt->sip, status, reg_phone_.user_agent, &text, &host, &port))
            send_text(text, host, port);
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

osip_transaction_t* SipPhone::start_request(osip_message_t* msg) {
    osip_transaction_t* tr = nullptr;
    if (osip_transaction_init(&tr, NICT, osip_, msg) != 0) {
        kdebug("transaction init error!");
        osip_message_free(msg);
        return nullptr;
    }
    osip_transaction_set_out_socket(tr, fd_);
    osip_transaction_set_your_instance(tr, this);
    // Without a Route the request goes where its Request-URI points.
    if (tr->nict_context->destination == nullptr && msg->req_uri != nullptr &&
        msg->req_uri->host != nullptr)
        osip_nict_set_destination(
            tr->nict_context, osip_strdup(msg->req_uri->host),
            msg->req_uri->port != nullptr ? osip_atoi(msg->req_uri->port) : 5060);
    osip_event_t* evt = osip_new_outgoing_sipmessage(msg);
    if (evt == nullptr) {
        accounts_.queue_removal(tr);
        return nullptr;
    }
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
    return tr;
}

int SipPhone::send_register(RegAccount& account, RegContact& contact) {
    if (osip_ == nullptr || fd_ < 0) return -1;
    osip_message_t* msg = nullptr;
    if (prepare_register(&msg, account, reg_phone_, contact) != 0 || msg == nullptr) return -1;
    osip_transaction_t* tr = start_request(msg);
    if (tr == nullptr) return -1;
    contact.reg_trans = tr;
    contact.reg_started = true;
    account.reg_started = 1;
    return 0;
}

int SipPhone::send_options(RegAccount& account, RegContact& contact) {
    if (osip_ == nullptr || fd_ < 0) return -1;
    osip_message_t* msg = nullptr;
    if (build_options_msg(&msg, account, reg_phone_, &contact) != 0 || msg == nullptr) {
        kdebug("build registration message error!");
        return -1;
    }
    return start_request(msg) != nullptr ? 0 : -1;
}

int SipPhone::send_subscribe(RegAccount& account) {
    if (osip_ == nullptr || fd_ < 0) return -1;
    osip_message_t* msg = nullptr;
    const std::string date = subscribe_date(std::time(nullptr), get_timezone());
    if (build_subscribe_msg(&msg, account, reg_phone_, "message-summary", date) != 0 ||
        msg == nullptr) {
        kdebug("build subcriber message error!");
        return -1;
    }
    osip_transaction_t* tr = start_request(msg);
    if (tr == nullptr) return -1;
    account.subscribe_trans = tr;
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
    // A response that carries the outbound proxy's Route goes to the proxy, not along the Via.
    std::string to = host;
    int to_port = port > 0 ? port : 5060;
    response_route_destination(msg, &to, &to_port);
    self->send_text(std::string(text, len), to, to_port);
    osip_free(text);
    if (MSG_IS_RESPONSE(msg) && tr->orig_request != nullptr &&
        resend_wanted(msg->status_code, tr->orig_request))
        self->resend_.add(msg, to.c_str(), to_port, now_ms(), unanswer_exp);
    return 0;
}

namespace {

// The method of a transaction's request, compared over the method's length.
bool request_is(const osip_transaction_t* tr, const char* method) {
    const osip_message_t* req = tr != nullptr ? tr->orig_request : nullptr;
    return req != nullptr && req->sip_method != nullptr &&
           std::strncmp(req->sip_method, method, std::strlen(method)) == 0;
}

// The method of a response's CSeq.
bool cseq_is(const osip_message_t* msg, const char* method) {
    return msg != nullptr && msg->cseq != nullptr && msg->cseq->method != nullptr &&
           std::strcmp(msg->cseq->method, method) == 0;
}

}  // namespace

void SipPhone::cb_kill(int kind, osip_transaction_t* tr) {
    SipPhone* self = phone_of(tr);
    if (self == nullptr) return;
    if (kind == OSIP_NICT_KILL_TRANSACTION) {
        if (request_is(tr, "REGISTER"))
            self->on_register_end(tr);
        else if (request_is(tr, "SUBSCRIBE") && self->mwi_ != 0)
            self->on_subscribe_end(tr);
    }
    // An INVITE of a placed call that ends without its final answer times the call out.
    if (kind == OSIP_ICT_KILL_TRANSACTION && g_callout != nullptr && g_callout->instance == self)
        call_ict_killed(*g_callout, tr);
    if (kind == OSIP_IST_KILL_TRANSACTION) callin_ist_killed(self->accounts_, tr);
    self->accounts_.queue_removal(tr);
}

void SipPhone::cb_nict_final(int, osip_transaction_t* tr, osip_message_t* msg) {
    SipPhone* self = phone_of(tr);
    if (self == nullptr || msg == nullptr) return;
    if (cseq_is(msg, "REGISTER"))
        self->on_register_final(tr, msg);
    else if (cseq_is(msg, "SUBSCRIBE") && self->mwi_ != 0)
        self->on_subscribe_final(tr, msg);
    else if (cseq_is(msg, "REFER"))
        incall_refer_answered(*self, msg);
}

void SipPhone::cb_nist_request(int id, osip_transaction_t* tr, osip_message_t* msg) {
    SipPhone* self = phone_of(tr);
    if (self == nullptr || msg == nullptr || msg->sip_method == nullptr) return;
    if (std::strcmp(msg->sip_method, "OPTIONS") == 0) {
        self->on_options(tr, msg);
    } else if (std::strcmp(msg->sip_method, "INFO") == 0) {
        self->on_info(tr, msg);
    } else if (std::strcmp(msg->sip_method, "REGISTER") == 0) {
        self->on_register_request(tr, msg);
    } else if (id == OSIP_NIST_BYE_RECEIVED) {
        self->on_bye(tr, msg);
    } else if (id == OSIP_NIST_CANCEL_RECEIVED) {
        self->on_cancel(tr, msg);
    } else if (id == OSIP_NIST_NOTIFY_RECEIVED) {
        self->on_notify(tr, msg);
    } else if (id == OSIP_NIST_SUBSCRIBE_RECEIVED) {
        self->on_subscribe(tr, msg);
    } else if (id == OSIP_NIST_UNKNOWN_REQUEST_RECEIVED) {
        self->on_unknown_request(tr, msg);
    }
}

std::vector<RegAccount*> SipPhone::group_of(const RegAccount& account) const {
    std::vector<RegAccount*> out;
    if (PhoneGroup* g = group_ptr(account))
        for (const auto& b : g->accounts) out.push_back(b.get());
    return out;
}

PhoneGroup* SipPhone::group_of_line(const line& l) const {
    for (const auto& g : accounts_.groups)
        for (const auto& x : g->lines)
            if (x.get() == &l) return g.get();
    return nullptr;
}

RegAccount* SipPhone::registered_alias(PhoneGroup& group) const {
    for (const auto& a : group.accounts)
        if (a->reg_state == REG_REGISTERED) return a.get();
    return gi_p2p == 2 && !group.accounts.empty() ? group.accounts.front().get() : nullptr;
}

RegAccount* SipPhone::message_account(line& l, UiMessage& m, RegContact** number) {
    *number = nullptr;
    PhoneGroup* group = group_of_line(l);
    if (group == nullptr) return nullptr;
    if (m.selector == 0) return registered_alias(*group);
    if (gi_mul_svr) {
        // Account n of a "#n" target: configuration index n - 1 + 2 (n - 1 with roip).
        const int id = m.selector - 1 + (gi_roip ? 0 : 2);
        for (const auto& a : group->accounts)
            if (a->id == id) return a.get();
        return nullptr;
    }
    if (gi_mul_num) {
        if (group->accounts.empty()) return nullptr;
        RegAccount* first = group->accounts.front().get();
        for (const auto& c : first->contacts)
            if (c->index == m.selector - 1) *number = c.get();
        return first;
    }
    return registered_alias(*group);
}

int SipPhone::alias_message(line& l, const std::string& text) {
    std::optional<UiMessage> m = parse_ui_message(text);
    if (!m) return -1;
    RegContact* number = nullptr;
    RegAccount* account = message_account(l, *m, &number);
    if (account == nullptr || osip_ == nullptr || fd_ < 0) return -1;
    osip_message_t* msg = nullptr;
    if (build_message_msg(&msg, *account, reg_phone_, number, m->target, m->text) != 0 ||
        msg == nullptr) {
        kdebug("build message message error!");
        return -1;
    }
    if (number != nullptr)
        phone_copy_auth(gi_auth_mode, number->proxy_authorization, number->authorization, msg);
    return start_request(msg) != nullptr ? 0 : -1;
}

int SipPhone::alias_notify(line& l, const std::string& text) {
    std::optional<UiMessage> m = parse_ui_notify(text);
    if (!m) return -1;
    RegContact* number = nullptr;
    RegAccount* account = message_account(l, *m, &number);
    if (account == nullptr || osip_ == nullptr || fd_ < 0) return -1;
    osip_message_t* msg = nullptr;
    const std::string body = read_receipt_body(m->text);
    if (build_notify_msg2(&msg, *account, reg_phone_, number, m->target, "message-status",
                          "application/simple-message-status", body.c_str()) != 0 ||
        msg == nullptr) {
        kdebug("build message message error!");
        return -1;
    }
    return start_request(msg) != nullptr ? 0 : -1;
}

PhoneGroup* SipPhone::group_ptr(const RegAccount& account) const {
    for (const auto& g : accounts_.groups)
        for (const auto& a : g->accounts)
            if (a.get() == &account) return g.get();
    return nullptr;
}

RegModes SipPhone::modes() const {
    RegModes m;
    m.backup_svr = gi_backup_svr;
    m.pmode = gi_pmode;
    m.mul_svr = gi_mul_svr;
    m.mul_num = gi_mul_num;
    m.old_ui = gi_old_ui;
    m.omode = gi_omode;
    m.roip = gi_roip;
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
    PhoneGroup* group = group_ptr(*account);
    const int status = response->status_code;
    const bool login_modes = gi_pmode == 2 || gi_login_logout;
    if (status == 200) {
        reg_timeouts_[group] = 0;
        register_clock_from_date(response, gi_update_system_time, set_system_clock);
        const RegDecision d = register_on_200(*account, &contact, reg_phone_, response);
        if (d.unregistered) {
            if (timers_ != nullptr) ktimer_reset(timers_, account_timer, account);
        } else {
            apply(*account, &contact, d);
            apply(register_backup_after_200(group_of(*account), *account, modes()));
            if (group != nullptr) post_event(*group, LNE_CONNECT);
            if (gi_reg_send_star == 1) gi_reg_send_star = reg_phone_.reg_send_star = 0;
        }
        // Done with: no record refers to the transaction any longer.
        accounts_.queue_removal(tr);
        if (group != nullptr) registered_word(*group, *account, &contact);
    } else if (status == 401 || status == 407) {
        if (login_modes && contact.login.empty()) {
            if (group != nullptr) post_event(*group, LNE_AUTH, true);
            RegDecision d;
            d.timer = RegTimer::account;
            d.delay_ms = 120000;
            apply(*account, &contact, d);
            accounts_.queue_removal(tr);
            return;
        }
        apply(*account, &contact, register_on_challenge(*account, contact, reg_phone_, response));
        accounts_.queue_removal(tr);
    } else if (status == 423) {
        apply(*account, &contact, register_on_423(*account, response));
    } else if (status == 403 && login_modes) {
        static int reg_403_count = 0;
        const int event = register_on_403(&reg_403_count, contact);
        if (event != 0 && group != nullptr) post_event(*group, event, true);
    } else if (status == 409) {
        std::string word;
        const RegDecision d = register_on_409(*account, gi_ignore_reg_409, &word);
        apply(*account, &contact, d);
        if (!word.empty() && group != nullptr) send_word(*group, word);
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
    apply(register_on_end(group_of(*account), *account, contact, last, modes(),
                          &reg_timeouts_[group_ptr(*account)]));
}

void SipPhone::on_subscribe_final(osip_transaction_t* tr, osip_message_t* response) {
    RegAccount* account = accounts_.search_alias_by_sub_trans(tr);
    if (account == nullptr) return;
    if (response->to != nullptr) {
        osip_generic_param_t* tag = nullptr;
        static char name[] = "tag";
        if (osip_generic_param_get_byname(&response->to->gen_params, name, &tag) == 0 &&
            tag != nullptr && tag->gvalue != nullptr)
            account->subscribe_remote_tag = tag->gvalue;
    }
    const int status = response->status_code;
    if (status == 200) {
        const int exp = get_expires_in_response(reg_phone_, response, account->subscribe_expires);
        if (exp >= 0) account->subscribe_expires = exp;
        const long delay =
            subscribe_on_end(account->subscribe_failures, account->subscribe_expires, 200);
        if (timers_ != nullptr) {
            ktimer_reset(timers_, subscriber_timer, account);
            ktimer_set(timers_, static_cast<int>(delay), subscriber_timer, account);
        }
        accounts_.queue_removal(tr);
    } else if (status == 401 || status == 407) {
        osip_message_t* msg = nullptr;
        if (build_subscribe_msg_with_auth(&msg, tr->orig_request, response, *account, reg_phone_) ==
                0 &&
            msg != nullptr) {
            // The challenged transaction is done with; the new one is the subscription's.
            accounts_.queue_removal(tr);
            if (osip_transaction_t* next = start_request(msg)) account->subscribe_trans = next;
        }
    }
    // Other answers: the transaction ends and the kill callback backs off.
}

void SipPhone::on_subscribe_end(osip_transaction_t* tr) {
    RegAccount* account = accounts_.search_alias_by_sub_trans(tr);
    if (account == nullptr) return;
    const int last = tr->last_response != nullptr ? tr->last_response->status_code : 0;
    const long delay =
        subscribe_on_end(account->subscribe_failures, account->subscribe_expires, last);
    if (timers_ != nullptr) {
        ktimer_reset(timers_, subscriber_timer, account);
        if (delay >= 0) {
            kdebug("l_timeout=%ld", delay);
            ktimer_set(timers_, static_cast<int>(delay), subscriber_timer, account);
        }
    }
    account->subscribe_trans = nullptr;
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
        PhoneGroup* group = a.account != nullptr ? group_ptr(*a.account) : nullptr;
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
                if (a.account != nullptr) alias_unregister(*a.account);
                break;
            case RegAction::ui_word:
                if (group != nullptr) send_word(*group, a.word);
                break;
            case RegAction::line_event:
                if (group != nullptr) post_event(*group, a.event);
                break;
            case RegAction::exit_process:
                kdebug("registration failed %d times: exit", kRoipMaxRegisterFailures);
                std::fprintf(stderr, "vub: registration failed %d times in a row\n",
                             kRoipMaxRegisterFailures);
                std::exit(-1);
        }
    }
}
