// Relay client sockets: socket-like handles for UDP through a relay server that speaks the
// protocol of wire.h, whose operations (socket, setsockopt, bind, getsockname, send, receive,
// close) mirror the system's. Every operation returns 0, a count or an object on success and -1
// or null on failure, leaving a system error number in the socket's last error (115: a non-blocking
// command exchange has started; its end comes through the readiness callbacks).
//
// Two forms share this code: qd's (non-blocking exchange, readiness callbacks, keepalives on the
// framework's timers, datagrams over TCP; modes from qd's relay-* options) and vub's older form
// (blocking exchange only, keepalives driven by the caller every 30 s; modes from its socket
// options), chosen with relay_use_caller_keepalive.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct timer;
struct udpconn;

// Readiness callback: (argument, events, descriptor of the relay socket's local socket).
using relay_callback = void (*)(void* arg, int events, int fd);

enum : int {
    RELAY_EV_READ = 1,
    RELAY_EV_WRITE = 4,
    RELAY_EV_ERROR = 8,
    RELAY_EV_CMD = 512,
};

enum : int {
    RELAY_OPT_TIMEOUT = 1,
    RELAY_OPT_NONBLOCK = 2,
    RELAY_OPT_SERVER = 3,
    RELAY_OPT_USER = 4,
    RELAY_OPT_PASSWORD = 5,
    RELAY_OPT_PORT_RANGE = 6,
    RELAY_OPT_PROBE = 7,
};

struct relay_select_entry {
    int events = 0;
    void* arg = nullptr;
    relay_callback callback = nullptr;
};

struct relay {
    int domain = AF_INET;
    int sock = -1;  // the local UDP socket
    int ctrl = -1;  // control connection of a datagram socket
    uint8_t channel_id[4] = {0, 0, 0, 0};
    int timeout = 20;
    int nonblock = 0;
    int probe_after_send = 0;
    uint32_t port_range = 0;
    int cmd = 0;
    sockaddr_in server{};
    std::optional<std::string> user;
    std::optional<std::string> password;
    int last_error = 0;
    int state = 0;  // 0 connecting, 1 method, 2 sub-negotiation, 3 request, 4 established
    timer* cmd_timer = nullptr;
    int keepalive_interval = 80;
    timer* ka_timer = nullptr;
    void (*ka_timer_fn)(void*) = nullptr;
    int unanswered = 0;
    int tcp_answer_seen = 0;
    // The keepalive message being read from a datagram socket's control connection, which may
    // come in pieces.
    uint8_t ka_msg[10] = {};
    uint32_t ka_have = 0;
    sockaddr_in bound{};
    sockaddr_in udp_endpoint{};
    sockaddr_in reply_bnd{};  // BND of the reply, until establishment
    uint32_t expected = 0;
    uint32_t done = 0;
    uint8_t msg[1024] = {};
    int scrambling = 0;
    uint32_t key = 0;
    udpconn* conns = nullptr;
    int conn_count = 0;
    int drop_count = 0;
    relay_select_entry entries[8];
    int bind_ext1 = 0;
    // Modes: qd reads them from its options when the socket is made; vub sets them.
    int want_encrypt = 0;
    int want_udp_ext1 = 0;
    int want_bind_ext1 = 0;
    int want_udp_over_tcp = 0;
    // vub's form: blocking only, caller-driven keepalives, keepalive read as EAGAIN.
    int caller_keepalive = 0;
    // The server chose a standard method (0 or 2) and has not yet answered any keepalive: a
    // plain SOCKS5 relay, which keeps a UDP association for as long as its control connection
    // lives and knows nothing of keepalives.
    int plain_server = 0;
    uint8_t method = 0;
    bool closed = false;
};

// The relay server list (5 slots) from options relay-server and relay-port (default 1080).
// 0 when the first slot is filled, else -1.
int relay_socket_init();
// Fills the list from texts ("host" or "host:port"); what relay_socket_init does with the options.
int relay_server_list_set(const std::vector<std::string>& servers, int default_port);
// The current server (all zero when the list is empty).
const sockaddr_in& relay_current_server();
// Moves the current slot on when the socket's server is the current one.
void relay_server_next(relay* r);

relay* relay_socket(int domain, int type, int protocol);
int relay_setopt(relay* r, int option, const void* value);
// vub's form: the modes its options 6, 7 and 8 select, and caller-driven keepalives.
void relay_use_caller_keepalive(relay* r, bool encrypt, bool udp_ext1, bool bind_ext1);

int relay_get_last_error(const relay* r);
int relay_get_state(const relay* r);
int relay_get_sock(const relay* r);
int relay_socket_no(const relay* r);

int relay_bind(relay* r, const sockaddr* addr, socklen_t len);
int relay_do_cmd(relay* r, const sockaddr* addr, socklen_t len);
int relay_getsockname(relay* r, sockaddr* out, socklen_t* len);

int relay_async_select(relay* r, int events, void* arg, relay_callback callback);
int relay_async_cancel_select(relay* r, void* arg, relay_callback callback);
int relay_wait_socket(relay* r, short events, int timeout_ms);
// Closes the sockets at once; the object is freed by a deferred task (at once in vub's form,
// which has no scheduler), so callbacks still on the stack may return into it.
int relay_close(relay* r);

// Data.
int relay_recv(relay* r, void* buf, size_t len, int flags);
int relay_sendto(relay* r, const void* buf, size_t len, int flags, const sockaddr* to,
                 socklen_t tolen);
int relay_recvfrom(relay* r, void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromlen);

// Keepalives.
int relay_keepalive(relay* r);      // qd: one UDP request; vub: the caller's 30 s round
int relay_keepalive_ack(relay* r);  // one UDP answer
void relay_udp_keepalive(void* r);
void relay_tcp_keepalive_timeout(void* r);

// Datagrams over TCP (command 5).
int relay_new_udpconn(relay* r);
int udpconn_check_sendq(int fd);

// Internals shared by the relay's files.
void relay_error(relay* r, int events);
void relay_register_local(relay* r);
void relay_free_udpconns(relay* r);
void relay_tcp_keepalive(void* r, int events, int fd);
