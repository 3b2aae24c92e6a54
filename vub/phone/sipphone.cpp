#include "vub/phone/sipphone.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qd/relay/relay.h"
#include "vub/core/config.h"
#include "vub/core/debug.h"
#include "vub/core/media.h"
#include "vub/core/qdcli.h"
#include "vub/core/relaybind.h"
#include "vub/core/settings.h"
#include "vub/core/ui.h"
#include "vub/line/line.h"
#include "vub/line/line_qd.h"
#include "vub/line/line_ui.h"
#include "vub/phone/accountmsg.h"
#include "vub/phone/callin.h"
#include "vub/phone/hostaddr.h"
#include "vub/phone/incall_install.h"
#include "vub/phone/keepalive.h"
#include "vub/phone/mediacrypt.h"
#include "vub/phone/parselog.h"
#include "vub/phone/sigcrypt.h"
#include "vub/phone/sipphone_shared.h"
#include "vub/sipstack/message.h"

namespace sipphone_shared {

SipPhone* g_phone = nullptr;  // the phone the agent's timers drive

int stun_timer(void* arg) {
    static_cast<SipPhone*>(arg)->send_stun();
    return 1;
}

}  // namespace sipphone_shared

using sipphone_shared::g_phone;
using sipphone_shared::stun_timer;

namespace {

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
        n = vub_relay_fd(entry->fd) ? vub_relay_recvfrom(buf, sizeof buf - 1, &from)
                                    : recvfrom(entry->fd, buf, sizeof buf - 1, 0,
                                               reinterpret_cast<sockaddr*>(&from), &fl);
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

int keepalive_timer(void* arg) {
    static_cast<SipPhone*>(arg)->check_keepalive();
    return 1;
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
        kdebug("no group matched!");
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
    // A timer that cannot be armed is told; the ones already armed stay.
    auto arm = [&timers](int ms, ktimer_fn fn, void* arg) {
        if (ktimer_set(&timers, ms, fn, arg) == 0) return true;
        kdebug("set timer error!");
        return false;
    };
    if (!arm(keepalive_exp * 1000, keepalive_timer, this)) return -1;
    if (!stun_server_.empty()) {
        if (!arm(3000, stun_timer, this)) return -1;
    } else {
        start_groups(false);
    }
    if (vub_relay() != nullptr && !arm(30000, vub_relay_keepalive, nullptr)) return -1;
    return 0;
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

void SipPhone::trans_remove() {
    if (osip_ == nullptr) return;
    accounts_.remove_one([this](const void* tr) { free_transaction(osip_, tr); });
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
