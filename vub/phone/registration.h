// Accounts and their numbers in the form registration needs, the REGISTER builder, and the
// decisions taken on each REGISTER outcome: new expiry, refresh and retry delays, kept
// challenges. Timers and transactions are the caller's: every decision names the timer to set
// (the account's or the contact's) and its delay.
#pragma once

#include <osipparser2/osip_parser.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vub/phone/digest.h"
#include "vub/phone/resend.h"

// Fresh random text for tags and Call-ID numbers ("%u" of one protocol-id number).
std::string phone_random_text();

struct RegContact {
    RegContact() = default;
    RegContact(const RegContact&) = delete;
    RegContact& operator=(const RegContact&) = delete;
    ~RegContact();
    // Drops the kept challenges and the credentials made for them.
    void clear_challenges();

    int index = 0;
    std::string dial_digits, display_name, login, passwd;
    std::string gw_prefix;    // dialling prefix that selects this number; empty: none
    std::string reg_call_id;  // Call-ID number of every REGISTER of the number
    int reg_cseq = 1;         // incremented before use
    int call_cseq = 1;        // CSeq of INVITEs and of in-dialog requests; incremented before use
    int call_count = 0;       // calls that use the number
    int reg_challenges = 0;   // challenges answered in a row
    bool reg_started = false;
    osip_from_t* reg_from = nullptr;
    osip_www_authenticate_t* www_challenge = nullptr;
    osip_www_authenticate_t* proxy_challenge = nullptr;
    osip_authorization_t* authorization = nullptr;
    osip_authorization_t* proxy_authorization = nullptr;
    const void* reg_trans = nullptr;  // running REGISTER transaction (the stack owns it)
};

enum { REG_NONE = 0, REG_REGISTERED = 1, REG_UNREGISTERING = 3 };

struct RegAccount {
    int id = 0;
    std::string server, domain, outbound_proxy;
    int reg_started = 0;
    int reg_state = REG_NONE;
    int expires = 300;
    int cur_expires = 0;
    int min_expires = 0;
    int subscribe_expires = 3600;
    int subscribe_failures = 0;
    int call_waiting = 0;
    // Call settings of the account: its proxy, call forwarding (type 0: none) and early media.
    std::string proxy, forward_number;
    int forward_type = 0;
    int early_media = 0;
    // Peers whose requests the account takes without registration: dotted addresses (with a
    // port when given) and network prefixes such as "192.168.1.".
    std::vector<std::string> trunk_gws;
    std::string subscribe_remote_tag, subscribe_local_tag;
    // Transactions the account points at (the stack owns them).
    const void* subscribe_trans = nullptr;
    const void* bye_trans = nullptr;
    const void* inv_trans = nullptr;
    std::vector<std::unique_ptr<RegContact>> contacts;
};

// What the builders take from the phone and the settings.
struct RegPhone {
    std::string public_addr;  // "ip:port" (the part before ':' is the local IP)
    std::string registrar;    // used when the account has no server
    std::string user_agent;   // empty: "KOR SIP"
    int max_forwards = 30;
    int reg_send_star = 0;
    int exp_mode = 0;
    int auth_mode = 1;
    int register_retry_interval = 10;  // s
    int link_test = 0;
    // reg-mode 1: the REGISTER To/From host is the home domain as a dotted address, found by
    // resolve_host (a dotted address as it is, else the resolver's cache, else a look-up; empty
    // when it cannot be found), failing that the address found for proxy.
    int reg_mode = 0;
    std::string proxy;
    std::function<std::string(const std::string& host)> resolve_host;
};

// The host of REGISTER To and From: the account's home domain (its server when it has none);
// with reg_mode 1 that host as a dotted address (see RegPhone), or the text itself when neither
// it nor the proxy can be found.
std::string register_to_host(const RegAccount& account, const RegPhone& phone);

// REGISTER for contact of account; kept_from (may be null) is reused with its tag.
int build_register_msg(osip_message_t** out, const RegAccount& account, const RegPhone& phone,
                       RegContact& contact, const osip_from_t* kept_from);
// Requests of an account outside calls, from contact (the first when null). Each numbers its
// CSeq from the contact's counter and uses the contact's Call-ID (made on first use). 0 or -1.
int build_subscribe_msg(osip_message_t** out, RegAccount& account, const RegPhone& phone,
                        const char* event, const std::string& date);
int build_options_msg(osip_message_t** out, const RegAccount& account, const RegPhone& phone,
                      RegContact* contact);
// The body is cut to 1023 characters.
int build_message_msg(osip_message_t** out, const RegAccount& account, const RegPhone& phone,
                      RegContact* contact, const std::string& to_user, const std::string& text);
int build_notify_msg2(osip_message_t** out, const RegAccount& account, const RegPhone& phone,
                      RegContact* contact, const std::string& to_user, const std::string& event,
                      const std::string& content_type, const char* body);
// The SUBSCRIBE repeated with credentials for the first challenge of response (Proxy before
// WWW): Request-URI, To, From and Call-ID of orig, the next CSeq of the first contact.
int build_subscribe_msg_with_auth(osip_message_t** out, const osip_message_t* orig,
                                  osip_message_t* response, RegAccount& account,
                                  const RegPhone& phone);

// The REGISTER with credentials from the kept challenge (or the kept credential), the star
// forms, and the kept challenges dropped without auth_mode. The contact gets its Call-ID on
// first use. 0, or -1 with nothing sent.
int prepare_register(osip_message_t** out, const RegAccount& account, const RegPhone& phone,
                     RegContact& contact);

// A whole unsigned decimal number of seconds, or -1 (empty, junk, or too large for the timers).
int parse_expiry(const char* text);
// The expiry a response grants: its Expires header, else the expires parameter of our Contact
// (the first whose port equals ours); -1 when none. With exp_mode, at most requested.
int get_expires_in_response(const RegPhone& phone, osip_message_t* response, int requested);

// Timer decisions.
enum class RegTimer { none, account, contact };
struct RegDecision {
    RegTimer timer = RegTimer::none;
    long delay_ms = 0;
    bool done = false;          // the transaction is finished with (queued for removal)
    bool registered = false;    // LNE_CONNECT and the registered word go to the lines
    bool unregistered = false;  // an un-registration was answered
};

// Refresh delay after a granted expiry.
long register_refresh_ms(int expires, int exp_mode);

// 200 to a REGISTER of contact (null when the response names none).
RegDecision register_on_200(RegAccount& account, RegContact* contact, RegPhone& phone,
                            osip_message_t* response);
// 401 / 407: the challenge kept, the From kept, the retry delay.
RegDecision register_on_challenge(RegAccount& account, RegContact& contact, const RegPhone& phone,
                                  osip_message_t* response);
// 423: the larger expiry at once.
RegDecision register_on_423(RegAccount& account, osip_message_t* response);

// 403 in the login modes: counts in *count (one process-wide counter); on the third, the event
// for the group's first line: 47 (re-authenticate) when the contact had answered a challenge,
// else 48 (wrong id); 0 otherwise.
int register_on_403(int* count, const RegContact& contact);
// 409: with ignore_409 the refresh timer at expires x 500 ms, else the word "LOGOUT" for every
// line (word set). The transaction is left to end by itself.
RegDecision register_on_409(const RegAccount& account, int ignore_409, std::string* word);
// Any other 4xx: the kept challenges and credentials are dropped.
void register_on_other_4xx(RegContact& contact);

// Seconds since the epoch of a SIP Date value ("Tue, 15 Nov 1994 08:12:31 GMT"); -1 when it
// does not match.
time_t parse_sip_date(const char* text);
// With update-systime: the clock set from the response's Date header through set_clock (which
// the phone points at settimeofday). A Date that does not parse leaves the clock alone.
// True when the clock was set.
bool register_clock_from_date(osip_message_t* response, int update_system_time,
                              int (*set_clock)(time_t seconds));
