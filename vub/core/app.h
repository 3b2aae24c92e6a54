// The application object: owner of the phone, the timer list, the socket list and the resolver;
// start-up (app_init) and the main loop (app_run).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "vub/core/cmdline.h"
#include "vub/core/ksock.h"
#include "vub/core/ktimer.h"
#include "vub/core/line_if.h"
#include "vub/core/resolver.h"

// What start-up and the main loop need of the phone and of its SIP stack. The phone subsystem
// supplies the real one; basic_phone below stands in until it does.
class phone_iface {
  public:
    virtual ~phone_iface() = default;
    virtual int init(obj_header* parent) = 0;
    virtual void destroy() = 0;
    virtual int set_config_from_syscfg() = 0;
    virtual int set_config(const cmd_cfg& cfg) = 0;
    // >= 0 done; -2 no server configured anywhere; other negative values are retried.
    virtual int set_addr(resolver& res) = 0;
    virtual int create_socket(klist& socks) = 0;
    virtual int set_timer(ktimer& timers) = 0;
    virtual line* first_line() = 0;
    virtual void trans_remove() = 0;
    // Texts of the configuration dump.
    virtual const char* server_text() = 0;
    virtual const char* public_addr_text() = 0;
    // SIP stack: the four transaction queues, the time to its next timer (ms, -1 none), its
    // timer checks.
    virtual void transaction_loop() = 0;
    virtual int64_t timers_timeout_ms() = 0;
    virtual void timers_execute() = 0;
};

// The least phone: takes the server from the configuration (the -s or --proxy option, the
// SIP_REGISTRAR or SIP_PROXY key, or this host in peer-to-peer mode); no lines, no SIP traffic.
class basic_phone : public phone_iface {
  public:
    int init(obj_header*) override { return 0; }
    void destroy() override {}
    int set_config_from_syscfg() override;
    int set_config(const cmd_cfg& cfg) override;
    int set_addr(resolver& res) override;
    int create_socket(klist&) override { return 0; }
    int set_timer(ktimer&) override { return 0; }
    line* first_line() override { return nullptr; }
    void trans_remove() override {}
    const char* server_text() override { return server_.c_str(); }
    const char* public_addr_text() override { return ""; }
    void transaction_loop() override {}
    int64_t timers_timeout_ms() override { return -1; }
    void timers_execute() override {}

  private:
    std::string server_;
};

struct app : obj_header {
    phone_iface* phone = nullptr;
    ktimer timers;
    klist socks;
    resolver res;
    char last_peer[36] = {};
};

extern app ast_app;

// Start-up steps that block or end the process go through these, so that tests can run them.
struct app_env {
    const char* resolv_conf = "/etc/resolv.conf";
    const char* hosts = "/etc/hosts";
    void (*sleep_s)(unsigned seconds) = nullptr;  // null: sleep(3)
    void (*exit_fn)(int status) = nullptr;        // null: exit(3)
};
extern app_env g_app_env;

// Blocks for ever: one poll on no descriptors.
[[noreturn]] void loop();
int app_init(app* a, const cmd_cfg* cfg);
// One pass of the main loop.
void app_run_once(app* a);
[[noreturn]] void app_run(app* a);
void p2p_send_dumy_login_state(app* a);
// The poll time-out of a pass: the earlier of the SIP stack's next timer and the first timer
// item; -1 when neither is pending.
int app_poll_timeout(int64_t sip_ms, int timer_ms);
// The entry point body: never returns.
[[noreturn]] void vub_main(int argc, char** argv);

// Takes the next entry ("host" or "host:port") off a comma-separated relay server list at
// *cursor and resolves its host (first IPv4 address) into address; an entry's port replaces the
// one already in address. 1 found, -1 not resolvable (the cursor moves on), 0 list exhausted.
int get_next_relay_server_addr(const char* list, size_t* cursor, sockaddr_in* address);
