#include "vub/core/relaybind.h"

#include <arpa/inet.h>
#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "qd/relay/relay.h"
#include "vub/core/app.h"
#include "vub/core/debug.h"

namespace {

relay* g_relay = nullptr;
void (*g_exit)(int) = std::exit;

}  // namespace

relay* vub_relay() {
    return g_relay;
}

bool vub_relay_fd(int fd) {
    return g_relay != nullptr && fd >= 0 && fd == relay_socket_no(g_relay);
}

int vub_relay_bind(const cmd_cfg& cfg, relay** out, void (*exit_fn)(int)) {
    if (exit_fn) g_exit = exit_fn;
    *out = nullptr;
    size_t cursor = 0;
    for (;;) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(cfg.relay_port));
        int got = get_next_relay_server_addr(cfg.relay_server, &cursor, &server);
        if (got == 0) break;
        if (got < 0) continue;
        kdebug("trying relay server: %s:%d", inet_ntoa(server.sin_addr), ntohs(server.sin_port));
        for (int attempt = 0; attempt < 5; ++attempt) {
            relay* r = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
            if (r == nullptr) {
                kdebug("cannot create relay socket");
                return -1;
            }
            relay_use_caller_keepalive(r, cfg.relay_encrypt != 0, cfg.relay_udp_ext1 != 0,
                                       cfg.relay_bind_ext1 != 0);
            relay_setopt(r, RELAY_OPT_SERVER, &server);
            relay_setopt(r, RELAY_OPT_USER, cfg.relay_user);
            relay_setopt(r, RELAY_OPT_PASSWORD, cfg.relay_passwd);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            if (relay_bind(r, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0) {
                *out = r;
                g_relay = r;
                return 0;
            }
            int error = relay_get_last_error(r);
            relay_close(r);
            if (error == ETIMEDOUT) break;
        }
    }
    kdebug("cannot bind relay socket!");
    g_exit(-1);
    return -2;
}

int vub_relay_keepalive(void*) {
    if (g_relay == nullptr) return 0;
    if (relay_keepalive(g_relay) < 0) {
        kfatal_location();
        g_exit(-1);
        return 0;
    }
    return 1;
}

int vub_relay_send(ksock* entry) {
    auto* b = static_cast<send_buf*>(klist_pop(&entry->send_queue));
    if (b == nullptr || g_relay == nullptr) {
        if (b) send_buf_destroy(b);
        return 0;
    }
    int n = -1;
    if (b->addr.size() >= sizeof(sockaddr_in))
        n = relay_sendto(g_relay, b->data.data(), b->data.size(), MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(b->addr.data()),
                         static_cast<socklen_t>(b->addr.size()));
    send_buf_destroy(b);
    if (n < 0) {
        errno = relay_get_last_error(g_relay);
        kdebug("send error:%s", std::strerror(errno));
        return -1;
    }
    return 0;
}

ssize_t vub_relay_recvfrom(void* buf, size_t len, sockaddr_in* from) {
    if (g_relay == nullptr) {
        errno = EBADF;
        return -1;
    }
    socklen_t fl = sizeof(*from);
    int n = relay_recvfrom(g_relay, buf, len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), &fl);
    if (n < 0) errno = relay_get_last_error(g_relay);
    return n;
}
