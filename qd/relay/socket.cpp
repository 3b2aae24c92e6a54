// Relay socket objects: the server list, creation, options, bind, readiness selections and
// close.
#include <arpa/inet.h>
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "framework/log.h"
#include "framework/options.h"
#include "framework/sched.h"
#include "framework/sockreg.h"
#include "framework/sockutil.h"
#include "framework/timer.h"
#include "qd/relay/relay.h"
#include "qd/relay/udpconn.h"

namespace {

constexpr int kServerSlots = 5;
// Accepted servers are packed from slot 0 without gaps, and a zero sin_family marks the first free
// slot. Wrapping in relay_server_next and the result of relay_server_list_set both rely on that.
sockaddr_in g_servers[kServerSlots];
int g_current = 0;

bool option_set(const char* name) {
    return app_getopt(name) != nullptr;
}

// Only the memory is left to release here: relay_close has already closed the descriptors and
// destroyed the timers before it schedules this task.
void free_relay(void* arg) {
    delete static_cast<relay*>(arg);
}

void dispatch_select(relay* r, int events) {
    // Each entry is copied before its call, since the callback may cancel or replace its own slot.
    // It gets the full event set, not just the bits it asked for, so it must test them itself.
    for (relay_select_entry e : r->entries) {
        if (e.callback && (e.events & events)) {
            e.callback(e.arg, events, r->sock);
            // The callback may have closed the relay. The object still exists because its deletion
            // is deferred, but no further callback may run.
            if (r->closed) return;
        }
    }
}

void execute_select_callback(void* arg, int events, int fd) {
    auto* r = static_cast<relay*>(arg);
    DLOG(0, "socket %d select", fd);
    // An error goes to every selection through relay_error, whatever its mask, and replaces normal
    // dispatch even when read or write bits are set too.
    if (events & 8) {
        relay_error(r, 8);
        return;
    }
    dispatch_select(r, events);
}

}  // namespace

int relay_server_list_set(const std::vector<std::string>& servers, int default_port) {
    for (sockaddr_in& s : g_servers) s = sockaddr_in{};
    g_current = 0;
    int filled = 0;
    int number = 0;
    for (const std::string& value : servers) {
        // Counts every text given, including rejected ones, so that the log names the position in
        // the configuration while filled counts only the accepted servers.
        ++number;
        if (filled == kServerSlots) {
            DLOG(1, "relay server #%d: more than %d servers, ignored", number, kServerSlots);
            continue;
        }
        std::string host = value;
        int port = default_port;
        // The first colon splits the text: "host:1081" gives port 1081 and leaves "host", while a
        // text without a colon keeps the default port.
        if (size_t colon = host.find(':'); colon != std::string::npos) {
            port = parse_port(host.c_str() + colon + 1);
            host.resize(colon);
            if (port < 0) {
                DLOG(1, "relay-server: bad port in %s", value.c_str());
                continue;
            }
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (inet_aton(host.c_str(), &a.sin_addr) == 0) {
            bool ok = false;
            // Up to four lookups in a row, stopping at the first success. They run inside this
            // call, so a slow resolver holds up the caller.
            for (int i = 0; i < 4 && !ok; ++i)
                ok = gethostaddr(host.c_str(), reinterpret_cast<sockaddr*>(&a)) == 0;
            if (!ok) {
                DLOG(1, "cannot resolve domain name: %s", host.c_str());
                continue;
            }
            a.sin_family = AF_INET;
        }
        // The port is stored after the lookup, which was handed the whole address structure and so
        // cannot overwrite it.
        a.sin_port = htons(static_cast<uint16_t>(port));
        g_servers[filled++] = a;
        DLOG(1, "relay server #%d: %s:%d", number, inet_ntoa(a.sin_addr), port);
    }
    // Because the slots are packed, the first one alone tells whether any server was accepted.
    return g_servers[0].sin_family != 0 ? 0 : -1;
}

int relay_socket_init() {
    std::vector<std::string> values;
    for (int i = 0;; ++i) {
        const char* v = app_getopt("relay-server", 1, i);
        if (v == nullptr) break;
        // Each value may itself be a comma-separated list.
        std::string text = v;
        size_t start = 0;
        // Empty items are dropped: "a, b,,c" yields a, b and c. With a trailing comma start equals
        // the size, which gives one last empty item and ends the loop.
        while (start <= text.size()) {
            size_t comma = text.find(',', start);
            std::string item =
                text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            size_t b = item.find_first_not_of(" \t");
            size_t e = item.find_last_not_of(" \t");
            if (b != std::string::npos) values.push_back(item.substr(b, e - b + 1));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    int port = 1080;
    if (const char* p = app_getopt("relay-port")) {
        port = parse_port(p);
        // A bad default port fails before the list is touched, so the servers set earlier stay in
        // force.
        if (port < 0) {
            DLOG(1, "relay-port: bad port %s", p);
            return -1;
        }
    }
    return relay_server_list_set(values, port);
}

const sockaddr_in& relay_current_server() {
    return g_servers[g_current];
}

void relay_server_next(relay* r) {
    // When several sockets fail on the same server, the first moves the slot on and the others,
    // still holding the old address, normally no longer match. Without this test each failure
    // would skip another server.
    if (sockcmp(reinterpret_cast<const sockaddr*>(&r->server),
                reinterpret_cast<const sockaddr*>(&g_servers[g_current])) != 0)
        return;
    int next = g_current + 1;
    // Wraps at the end of the array or at the first empty slot: with three servers, slot 2 is
    // followed by slot 0. A single server follows itself.
    if (next >= kServerSlots || g_servers[next].sin_family == 0) next = 0;
    g_current = next;
    DLOG(1, "\n\n  --- switch to relay server: %s:%d ---\n\n", inet_ntoa(g_servers[next].sin_addr),
         ntohs(g_servers[next].sin_port));
}

relay* relay_socket(int domain, int type, int protocol) {
    if (domain != AF_INET) return nullptr;
    // Only datagram sockets (UDP through the relay) are carried.
    if (type != SOCK_DGRAM) return nullptr;
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        LOGSYSERR(2);
        return nullptr;
    }
    relay* r = new (std::nothrow) relay;
    if (r == nullptr) {
        ::close(fd);
        return nullptr;
    }
    r->sock = fd;
    // The socket keeps its own copy, so a later switch of the current slot does not affect it.
    // With an empty list the address stays zero until RELAY_OPT_SERVER sets it.
    if (g_servers[g_current].sin_family != 0) r->server = g_servers[g_current];
    r->want_encrypt = option_set("relay-encrypt");
    r->want_udp_ext1 = option_set("relay-udp-ext1");
    r->want_bind_ext1 = option_set("relay-bind-ext1");
    r->want_udp_over_tcp = option_set("relay-udp-over-tcp");
    if (const char* u = app_getopt("relay-username")) r->user = u;
    if (const char* p = app_getopt("relay-password")) r->password = p;
    return r;
}

// Overrides the modes that relay_socket took from the options. It has to run before relay_bind,
// which picks the command from these modes.
void relay_use_caller_keepalive(relay* r, bool encrypt, bool udp_ext1, bool bind_ext1) {
    r->caller_keepalive = 1;
    r->want_encrypt = encrypt;
    r->want_udp_ext1 = udp_ext1;
    r->want_bind_ext1 = bind_ext1;
    r->want_udp_over_tcp = 0;
    r->nonblock = 0;
}

int relay_setopt(relay* r, int option, const void* value) {
    // A null value counts as 0 for the numeric options; otherwise the caller must pass a pointer
    // to a 32-bit integer.
    auto number = [&]() { return value ? *static_cast<const int32_t*>(value) : 0; };
    switch (option) {
        case RELAY_OPT_TIMEOUT:
            r->timeout = number();
            break;
        case RELAY_OPT_NONBLOCK:
            // The caller-driven form is blocking only, so this option is refused whatever the
            // value, even 0.
            if (r->caller_keepalive) {
                r->last_error = EINVAL;
                return -1;
            }
            r->nonblock = number() != 0;
            break;
        case RELAY_OPT_SERVER: {
            auto* a = static_cast<const sockaddr_in*>(value);
            if (a == nullptr || a->sin_family != AF_INET) {
                r->last_error = EINVAL;
                return -1;
            }
            r->server = *a;
            break;
        }
        case RELAY_OPT_USER:
            if (value)
                r->user = static_cast<const char*>(value);
            else
                r->user.reset();
            break;
        case RELAY_OPT_PASSWORD:
            if (value)
                r->password = static_cast<const char*>(value);
            else
                r->password.reset();
            break;
        case RELAY_OPT_PORT_RANGE:
            r->port_range = static_cast<uint32_t>(number());
            break;
        case RELAY_OPT_PROBE:
            r->probe_after_send = number() != 0;
            break;
        default:
            r->last_error = EINVAL;
            return -1;
    }
    r->last_error = 0;
    return 0;
}

int relay_get_last_error(const relay* r) {
    return r->last_error;
}
int relay_get_state(const relay* r) {
    return r->state;
}
int relay_get_sock(const relay* r) {
    return r->sock;
}
int relay_socket_no(const relay* r) {
    return r->sock;
}

int relay_bind(relay* r, const sockaddr* addr, socklen_t len) {
    if (addr == nullptr || addr->sa_family != AF_INET || len < sizeof(sockaddr_in)) {
        r->last_error = EINVAL;
        return -1;
    }
    sockaddr_in a;
    std::memcpy(&a, addr, sizeof(a));
    // The address names the relay's side of the association, not a local interface, so only the
    // wildcard or the server's own address makes sense.
    if (a.sin_addr.s_addr != htonl(INADDR_ANY) && a.sin_addr.s_addr != r->server.sin_addr.s_addr) {
        r->last_error = EINVAL;
        return -1;
    }
    // Datagrams over TCP win over the extended UDP command: with both modes set the command is 5,
    // with only the latter 4, with neither 3.
    r->cmd = r->want_udp_over_tcp ? 5 : r->want_udp_ext1 ? 4 : 3;
    if (r->want_bind_ext1) {
        DLOG(1, "relay bind ext1 mode used !!!");
        // In this mode the port the caller asked for is dropped and the command goes out with port
        // 0.
        a.sin_port = 0;
        r->bind_ext1 = 1;
    }
    return relay_do_cmd(r, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
}

int relay_getsockname(relay* r, sockaddr* out, socklen_t* len) {
    if (r->state != 4 || len == nullptr || *len < sizeof(sockaddr_in)) {
        r->last_error = EINVAL;
        return -1;
    }
    std::memcpy(out, &r->bound, sizeof(r->bound));
    *len = sizeof(sockaddr_in);
    return 0;
}

// The local socket has one registration for all selections, with the union of their masks: entries
// wanting 1 and 4 give 5. Error and command bits are left out, and an empty union removes the
// registration.
void relay_register_local(relay* r) {
    if (r->caller_keepalive || r->sock < 0) return;
    int events = 0;
    for (const relay_select_entry& e : r->entries)
        if (e.callback) events |= e.events & (RELAY_EV_READ | RELAY_EV_WRITE);
    if (events) {
        register_sock(r->sock, events, r, execute_select_callback);
        DLOG(0, "select socket %d", r->sock);
    } else {
        unregister_sock(r->sock, r, execute_select_callback);
    }
}

int relay_async_select(relay* r, int events, void* arg, relay_callback callback) {
    if (events == 0) return relay_async_cancel_select(r, arg, callback);
    DLOG(0, "cmd=%d events=%d", r->cmd, events);
    relay_select_entry* slot = nullptr;
    // The pair of callback and argument identifies a selection. Selecting again replaces its mask
    // rather than adding to it: 1 and then 4 leaves 4.
    for (relay_select_entry& e : r->entries)
        if (e.callback == callback && e.arg == arg) slot = &e;
    if (slot == nullptr)
        for (relay_select_entry& e : r->entries)
            if (e.callback == nullptr) {
                slot = &e;
                break;
            }
    // All eight entries are taken; last_error is not changed by this failure.
    if (slot == nullptr) return -1;
    *slot = relay_select_entry{events, arg, callback};
    DLOG(0, "select user data: %p, callback: %p", arg, reinterpret_cast<void*>(callback));
    // Before establishment the entry is only stored, and the local socket is not registered from
    // here.
    if (r->state == 4) relay_register_local(r);
    return 0;
}

// Also returns 0 when no entry matches, so cancelling twice does no harm.
int relay_async_cancel_select(relay* r, void* arg, relay_callback callback) {
    DLOG(0, "cmd=%d", r->cmd);
    for (relay_select_entry& e : r->entries)
        if (e.callback == callback && e.arg == arg) {
            e = relay_select_entry{};
            DLOG(0, "cancel select user data: %p, callback: %p", arg,
                 reinterpret_cast<void*>(callback));
        }
    if (r->state == 4) relay_register_local(r);
    return 0;
}

int relay_wait_socket(relay* r, short events, int timeout_ms) {
    return wait_socket(r->sock, events, timeout_ms);
}

// Reaches every selection regardless of its mask and always adds bit 8. A callback may close the
// relay, so callers should return straight afterwards, as the keepalive checks do.
void relay_error(relay* r, int events) {
    CHECKPOINT(1);
    for (relay_select_entry e : r->entries) {
        if (e.callback) {
            e.callback(e.arg, events | 8, r->sock);
            if (r->closed) return;
        }
    }
}

int relay_close(relay* r) {
    if (r == nullptr) return -1;
    DLOG(1, "sock=%d", r->sock);
    DLOG(1, "rsock=%p sock=%d", static_cast<void*>(r), r->sock);
    // Done while the descriptors are still open: once closed, their numbers can be reused by
    // unrelated sockets.
    unregister_object(r);
    if (r->sock >= 0) ::close(r->sock);
    if (r->ctrl >= 0) ::close(r->ctrl);
    r->sock = r->ctrl = -1;
    relay_free_udpconns(r);
    // The keepalive timer carries this object as its argument, so it must be gone before the
    // object is freed.
    if (r->ka_timer) destroy_timer(r->ka_timer);
    if (r->cmd_timer) destroy_timer(r->cmd_timer);
    r->ka_timer = r->cmd_timer = nullptr;
    r->user.reset();
    r->password.reset();
    for (relay_select_entry& e : r->entries) e = relay_select_entry{};
    // Tells dispatch_select and relay_error, which may be further up the stack, to stop their
    // loops.
    r->closed = true;
    if (r->caller_keepalive) {
        delete r;
        return 0;
    }
    return schedule_task(r, free_relay, 256);
}
