// The running phone: the SIP stack with its callbacks, the SIP socket on the agent's socket
// list with the UDP receive path, the lines' UI and qd connections, the accounts' REGISTER,
// OPTIONS and SUBSCRIBE requests driven by the agent's timers, the UDP keepalive and STUN
// probing, and the answers to received OPTIONS and INFO.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <map>
#include <string>

#include "vub/core/app.h"
#include "vub/core/clock.h"
#include "vub/phone/cliregistrar.h"
#include "vub/phone/keepalive.h"
#include "vub/phone/phone.h"
#include "vub/phone/regfail.h"
#include "vub/phone/registration.h"
#include "vub/phone/resend.h"
#include "vub/phone/transport.h"
#include "vub/sipstack/osip.h"

class SipPhone : public phone_iface, public ResendSender {
  public:
    SipPhone() : resend_(*this), rerecv_(*this) {}
    SipPhone(const SipPhone&) = delete;
    SipPhone& operator=(const SipPhone&) = delete;
    ~SipPhone() override { destroy(); }

    int init(obj_header* parent) override;
    void destroy() override;
    int set_config_from_syscfg() override;
    int set_config(const cmd_cfg& cfg) override;
    int set_addr(resolver& res) override;
    int create_socket(klist& socks) override;
    int set_timer(ktimer& timers) override;
    line* first_line() override;
    void trans_remove() override;
    const char* server_text() override { return server_.c_str(); }
    const char* public_addr_text() override { return reg_phone_.public_addr.c_str(); }
    void transaction_loop() override;
    int64_t timers_timeout_ms() override;
    void timers_execute() override;

    // One received datagram through the filters, the parser and the look-ups into the stack.
    void receive(const char* data, size_t length, const sockaddr_in& from);
    // Starts a REGISTER transaction for contact of account; 0 or -1.
    int send_register(RegAccount& account, RegContact& contact);
    // One OPTIONS keepalive to the account's server for contact; 0 or -1.
    int send_options(RegAccount& account, RegContact& contact);
    // One message-summary SUBSCRIBE of the account; 0 or -1.
    int send_subscribe(RegAccount& account);

    // The UI's text message ("MSG": target, a line feed, the text) and read receipt ("NTF":
    // target, a blank, the message id) from line l, sent by an account of its group; 0 or -1.
    int alias_message(line& l, const std::string& text);
    int alias_notify(line& l, const std::string& text);

    // Timer work: the REGISTER of every number of an account, the OPTIONS keepalive and the
    // subscription ticks (each re-arms itself), the keepalive check and one STUN Binding Request.
    void register_account(RegAccount& account);
    void options_tick(RegAccount& account);
    void subscriber_tick(RegAccount& account);
    void check_keepalive();
    void send_stun();
    // The lines' logout and login keys: every account of the group un-registered / registered.
    void unregister_group(PhoneGroup& group) {
        for (auto& a : group.accounts) alias_unregister(*a);
    }
    void register_group(PhoneGroup& group) {
        for (auto& a : group.accounts) alias_register(group, *a);
    }
    // Queues text as one datagram to host:port on the SIP socket.
    void send_text(const std::string& text, const std::string& host, int port) override;

    osip_t* stack() const { return osip_; }
    ktimer* timers() const { return timers_; }
    int sip_fd() const { return fd_; }
    PhoneAccounts& accounts() { return accounts_; }
    // The address ("ip:port") the built-in registrar keeps for number; empty when none.
    std::string cli_address(const std::string& number) const;
    const RegPhone& reg_phone() const { return reg_phone_; }
    // The STUN server text ("host[:port]"; empty: none) and the re-receive list of the INVITE
    // exchange, for the incoming-call work.
    const std::string& stun_server() const { return stun_server_; }
    RerecvList& rerecv() { return rerecv_; }

    // Stack callbacks (the stack's application context is the phone).
    static int cb_send(osip_transaction_t* tr, osip_message_t* msg, char* host, int port,
                       int out_socket);
    static void cb_kill(int kind, osip_transaction_t* tr);
    static void cb_nict_final(int type, osip_transaction_t* tr, osip_message_t* msg);
    static void cb_nist_request(int type, osip_transaction_t* tr, osip_message_t* msg);
    static void cb_ist_invite(int type, osip_transaction_t* tr, osip_message_t* msg);

    // Services of the call work for received requests (unset: the request is refused).
    // A new INVITE that rings line l (waiting: it waits on l): the result of invite_process.
    std::function<int(osip_transaction_t* tr, osip_message_t* invite, PhoneGroup& group, line& l,
                      RegAccount* account, bool waiting)>
        incoming_call;
    // A re-INVITE of a known call: 0 handled, a final status to send, or a negative value.
    std::function<int(osip_transaction_t* tr, osip_message_t* invite)> reinvite_call;
    // The transfer INVITE of line l's current call to refer_to; 0 when it was sent.
    std::function<int(line& l, const std::string& refer_to)> refer_transfer;

  private:
    void on_register_final(osip_transaction_t* tr, osip_message_t* response);
    void on_register_end(osip_transaction_t* tr);
    void apply(RegAccount& account, RegContact* contact, const RegDecision& d);
    void apply(const std::vector<RegAction>& actions);
    void answer(osip_transaction_t* tr, osip_message_t* request, int status, bool allow,
                PhoneGroup* group = nullptr);
    void on_options(osip_transaction_t* tr, osip_message_t* request);
    // An INFO of a call the phone answered: its UI word to the call's line, and 200; 481 for
    // no such call.
    void on_info(osip_transaction_t* tr, osip_message_t* info);
    // The account (and number) a UI message goes out with, the target's "#n" selector taken
    // off; null when none.
    RegAccount* message_account(line& l, struct UiMessage& m, RegContact** number);
    PhoneGroup* group_of_line(const line& l) const;
    RegAccount* registered_alias(PhoneGroup& group) const;
    // A REGISTER from a peer: answered 200 and its sender kept by the built-in registrar.
    void on_register_request(osip_transaction_t* tr, osip_message_t* request);
    // The other requests received on server transactions (vub/phone/reqin_*.cpp); each gets
    // its answer. on_message and on_refer: 0, or -1 when the request is to be refused with 400.
    void on_notify(osip_transaction_t* tr, osip_message_t* notify);
    int notify_message_summary(osip_message_t* notify);
    void on_unknown_request(osip_transaction_t* tr, osip_message_t* request);
    int on_message(osip_transaction_t* tr, osip_message_t* msg);
    int on_refer(osip_transaction_t* tr, osip_message_t* msg);
    void on_bye(osip_transaction_t* tr, osip_message_t* bye);
    void on_cancel(osip_transaction_t* tr, osip_message_t* cancel);
    void on_subscribe(osip_transaction_t* tr, osip_message_t* subscribe);
    void on_invite(osip_transaction_t* tr, osip_message_t* invite);
    // The new-call decisions on an INVITE: 0 handled, -1 nothing to send, else a status to send
    // (0x8000 + 180: 180, then 486 in operation mode 5).
    int invite_process(osip_transaction_t* tr, osip_message_t* invite);
    // The 302 of call forwarding to the account's forward number; 0 sent, -1.
    int invite_forward(osip_transaction_t* tr, const RegAccount& account, osip_message_t* invite);
    void on_subscribe_final(osip_transaction_t* tr, osip_message_t* response);
    void on_subscribe_end(osip_transaction_t* tr);
    std::vector<RegAccount*> group_of(const RegAccount& account) const;
    PhoneGroup* group_ptr(const RegAccount& account) const;
    RegModes modes() const;
    // Starts a client transaction for msg (taking it); null, with msg freed, on failure.
    osip_transaction_t* start_request(osip_message_t* msg);
    // The lines: their qd connections, registration and subscriptions start (at once, or
    // after the first STUN answer).
    void start_groups(bool after_stun);
    // Every line of the group: its link to its UI peer (at start-up), its qd reconnection timer.
    void group_connect_ui(PhoneGroup& group, klist& socks);
    void group_connect_qd(PhoneGroup& group, ktimer& timers);
    // A line filled by the line code (header, start state, SDP context) under the application
    // object; release_lines frees what every line holds before the groups go.
    std::unique_ptr<line> new_line();
    void release_lines();
    void group_register(PhoneGroup& group);
    void alias_register(PhoneGroup& group, RegAccount& account);
    void alias_unregister(RegAccount& account);
    // Words and events to every line of a group (events also to its first line only).
    void send_word(PhoneGroup& group, const std::string& word);
    void post_event(PhoneGroup& group, int event, bool first_line_only = false);
    void registered_word(PhoneGroup& group, const RegAccount& account, const RegContact* contact);
    void stamp_traffic() { keepalive_.traffic(kclock_seconds()); }
    void send_datagram(const char* data, size_t length, const std::string& host, int port);
    int make_lines(const cmd_cfg& cfg, PhoneGroup& group);
    // Resolves the STUN server text into the address answers must come from; false when it is
    // not known yet. Without may_block a name that is not cached is looked up in the background
    // and taken by a later probe.
    bool locate_stun_server(bool may_block);
    void set_stun_server(in_addr addr, int port);
    void on_stun_address(int status, uint32_t address);

    osip_t* osip_ = nullptr;
    obj_header* parent_ = nullptr;  // the application object
    klist* socks_ = nullptr;
    ktimer* timers_ = nullptr;
    resolver* res_ = nullptr;
    int fd_ = -1;
    int sip_port_ = 5060;
    std::string server_, proxy_, domain_, outbound_proxy_;
    std::string stun_server_;  // "host[:port]"; empty: no STUN probing
    std::string bind_addr_;
    bool portfwd_ = false;
    int mwi_ = 0;
    KeepaliveClock keepalive_{10};  // silence of the SIP socket, s on the agent's clock
    bool stun_lookup_pending_ = false;
    RegPhone reg_phone_;
    PhoneAccounts accounts_;
    // reg-mode 1: the addresses found for the REGISTER To/From hosts (empty: not found).
    std::map<std::string, std::string> reg_hosts_;
    CliTable cli_;           // the built-in registrar
    std::string last_peer_;  // "%s:%d" sender of the datagram being handled
    // Per group: REGISTER transactions that failed since its last successful registration.
    std::map<const PhoneGroup*, int> reg_timeouts_;
    StunProbe stun_;
    ResendList resend_;
    RerecvList rerecv_;
};
