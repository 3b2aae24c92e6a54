#include "vub/core/app.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/syscfg/syscfg.h"
#include "vub/core/config.h"
#include "vub/core/debug.h"
#include "vub/core/scratch.h"
#include "vub/core/settings.h"
#include "vub/core/relaybind.h"
#include "vub/core/spam.h"
#include "vub/core/ui.h"

app ast_app;
app_env g_app_env;

namespace {
basic_phone g_basic_phone;

void do_sleep(unsigned s) {
    if (g_app_env.sleep_s != nullptr)
        g_app_env.sleep_s(s);
    else
        ::sleep(s);
}
void do_exit(int status) {
    if (g_app_env.exit_fn != nullptr)
        g_app_env.exit_fn(status);
    else
        std::exit(status);
}
const char* text_or_empty(const char* t) {
    return t != nullptr ? t : "";
}
}  // namespace

int basic_phone::set_config_from_syscfg() {
    for (const char* key : {"SIP_REGISTRAR", "SIP_PROXY"}) {
        if (auto v = getcfg(key); v && !v->empty()) {
            server_ = *v;
            break;
        }
    }
    return 0;
}

int basic_phone::set_config(const cmd_cfg& cfg) {
    server_ = text_or_empty(cfg.server);
    if (server_.empty()) server_ = text_or_empty(cfg.proxy);
    if (server_.empty() && gi_p2p) {
        // Peer to peer without a server: this host's own address.
        const std::optional<std::string> own = getsyscfg("@eth0_ip");
        server_ = own && !own->empty() ? *own : "127.0.0.1";
        gi_p2p = 2;
        gi_no_keepalive = 1;
    }
    if (server_.empty()) {
        kdebug("\033[31mserver not set!\033[m");
        return -1;
    }
    return 0;
}

int basic_phone::set_addr(resolver&) {
    return server_.empty() ? -2 : 0;
}

void loop() {
    for (;;) ::poll(nullptr, 0, -1);
}

int app_init(app* a, const cmd_cfg* cfg) {
    if (gs_buffer_init() != 0) {
        kfatal_location();
        do_exit(-1);
    }
    phone_iface* phone = a->phone != nullptr ? a->phone : &g_basic_phone;
    a->type_name = "app";
    a->parent = nullptr;
    a->magic = 0;
    a->destroy = nullptr;
    a->phone = phone;
    std::memset(a->last_peer, 0, sizeof a->last_peer);
    // A peer that closes its socket must give an error return, never end the process.
    std::signal(SIGPIPE, SIG_IGN);

    if (phone->init(a) != 0) {
        kdebug("phone init error!");
        return -1;
    }
    if (resolver_init(&a->res, a) != 0) {
        kdebug("resolver init error!");
        return -1;
    }
    if (ksock_list_init(&a->socks) != 0) {
        kdebug("klist init error!");
        ktimer_destroy(&a->timers);
        phone->destroy();
        return -1;
    }
    if (resolver_start(&a->res, g_app_env.resolv_conf, g_app_env.hosts) != 0) {
        kdebug("resolver start error!");
        return -1;
    }
    a->res.socks = &a->socks;
    if (ktimer_init(&a->timers, nullptr) != 0) {
        kdebug("timer init error!");
        phone->destroy();
        return -1;
    }
    if (cfg->relay_server != nullptr) {
        relay* r = nullptr;
        if (vub_relay_bind(*cfg, &r, do_exit) != 0) return -1;
    }
    const int rc = gi_syscfg_type == 1 || gi_syscfg_type == 2 ? phone->set_config_from_syscfg()
                                                              : phone->set_config(*cfg);
    if (rc != 0) {
        kdebug("app init error!");
        return -1;
    }
    for (int failures = 0;;) {
        const int r = phone->set_addr(a->res);
        if (r >= 0) break;
        kdebug("set addr error!");
        if (r == -2) return -1;
        if (++failures > 60) {
            kfatal_location();
            do_exit(-1);
            return -1;
        }
        do_sleep(2);
    }
    kdebug("Server = %s", phone->server_text());
    kdebug("Domain = %s", text_or_empty(cfg->domain));
    kdebug("Proxy Server = %s", text_or_empty(cfg->proxy));
    kdebug("Stun Server = %s", text_or_empty(cfg->stun));
    kdebug("Dial Digits = %s", text_or_empty(cfg->user[0]));
    kdebug("UI = %s", text_or_empty(cfg->ui));
    kdebug("QD = %s", text_or_empty(cfg->qd));
    kdebug("Client = %s", phone->public_addr_text());
    kdebug("User Name = %s", text_or_empty(cfg->login[0]));
    kdebug("Display = %s", text_or_empty(cfg->display[0]));
    phone->create_socket(a->socks);
    phone->set_timer(a->timers);
    p2p_send_dumy_login_state(a);
    ksock_register(&a->socks, a->res.fd, resolv_send, resolv_recv, resolv_error, &a->res);
    spam_compile();
    return 0;
}

void p2p_send_dumy_login_state(app* a) {
    if (gi_p2p != 2 || gi_gateway != 0) return;
    line* l = a->phone->first_line();
    if (l != nullptr) ui_queue_text(l, &a->socks, "SVRD2");
}

int app_poll_timeout(int64_t sip_ms, int timer_ms) {
    int64_t t = sip_ms;
    if (timer_ms >= 0 && (t < 0 || timer_ms < t)) t = timer_ms;
    if (t < 0) return -1;
    return t > INT_MAX ? INT_MAX : static_cast<int>(t);
}

void app_run_once(app* a) {
    a->phone->transaction_loop();
    const int timeout =
        app_poll_timeout(a->phone->timers_timeout_ms(), ktimer_get_timeout(&a->timers));
    resolver_run(&a->res);
    a->phone->trans_remove();
    ksock_run(&a->socks, timeout);
    a->phone->timers_execute();
    ktimer_run(&a->timers);
}

void app_run(app* a) {
    for (;;) app_run_once(a);
}

void vub_main(int argc, char** argv) {
    set_osip_default_value();
    cmd_cfg cfg;
    if (parse_cmd(argc, argv, &cfg) < 0) loop();
    if (app_init(&ast_app, &cfg) < 0) {
        kdebug("App init error!");
        loop();
    }
    app_run(&ast_app);
}

int get_next_relay_server_addr(const char* list, size_t* cursor, sockaddr_in* address) {
    if (list == nullptr || *cursor > std::strlen(list) || list[*cursor] == '\0') return 0;
    const char* start = list + *cursor;
    const char* comma = std::strchr(start, ',');
    std::string entry(start,
                      comma != nullptr ? static_cast<size_t>(comma - start) : std::strlen(start));
    *cursor += entry.size() + (comma != nullptr ? 1 : 0);
    std::string host = entry;
    const size_t colon = entry.find(':');
    if (colon != std::string::npos) host.resize(colon);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
        if (res != nullptr) freeaddrinfo(res);
        kdebug("cannot relove relay server name");
        return -1;
    }
    address->sin_family = AF_INET;
    address->sin_addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    if (colon != std::string::npos)
        address->sin_port = htons(static_cast<uint16_t>(std::atoi(entry.c_str() + colon + 1)));
    return 1;
}
