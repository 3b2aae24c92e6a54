// Listening stream relay sockets: listen after a BIND, accept of the peer that connected at the
// relay (the relay's second reply), and the rebind that opens a new control connection and
// repeats the command for the next peer.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "framework/log.h"
#include "framework/sched.h"
#include "framework/sockreg.h"
#include "framework/timer.h"
#include "qd/relay/relay.h"
#include "qd/relay/wire.h"

namespace {

// The rebind runs from the main loop after the accept returns.
constexpr int kRebindPriority = 16;

// The listening socket gives its connection away: it now carries the peer's stream.
void hand_over_connection(relay* r) {
    relay_unregister_local(r);
    r->sock = -1;
    if (r->ka_timer) stop_timer(r->ka_timer);
    schedule_task(r, relay_rebind, kRebindPriority);
}

}  // namespace

int relay_listen(relay* r) {
    if (r->type != SOCK_STREAM || r->state != 4) {
        r->last_error = EINVAL;
        LOGFAIL(1);
        return -1;
    }
    r->listening = 1;
    return 0;
}

relay* relay_accept(relay* r, sockaddr* out, socklen_t* len) {
    if (!r->listening || len == nullptr || *len < sizeof(sockaddr_in)) {
        r->last_error = EINVAL;
        return nullptr;
    }
    if (r->state != 4 || r->sock < 0) return nullptr;
    // The peer may be long in coming; once the reply has begun, the rest of it is due within
    // the time-out, so that a relay that stops halfway cannot hold the caller for ever.
    uint8_t reply[RELAY_REPLY_LEN];
    int e = relay_recv_all(r->sock, reply, 1, 0);
    if (e == 0) e = relay_recv_all(r->sock, reply + 1, sizeof(reply) - 1, r->timeout);
    if (e != 0) {
        r->last_error = e;
        relay_error(r, 8);
        return nullptr;
    }
    if (reply[0] == RELAY_KEEPALIVE_MARK) {
        int answer = relay_accepted_keepalive(r, reply);
        r->last_error = answer != 0 ? answer : EINTR;
        return nullptr;
    }
    sockaddr_in peer{};
    if (int rep = relay_parse_reply({reply, sizeof(reply)}, &peer); rep != 0) {
        r->last_error = rep;
        return nullptr;
    }
    relay* a = new (std::nothrow) relay;
    if (a == nullptr) {
        // The connection is the peer's now and cannot be read as replies any more.
        ::close(r->sock);
        hand_over_connection(r);
        r->last_error = ENOMEM;
        return nullptr;
    }
    a->domain = r->domain;
    a->type = r->type;
    a->protocol = r->protocol;
    a->sock = r->sock;
    a->timeout = r->timeout;
    a->nonblock = r->nonblock;
    a->bound = r->bound;
    a->scrambling = r->scrambling;
    a->key = r->key;
    a->state = 4;
    if (out != nullptr) std::memcpy(out, &peer, sizeof(peer));
    *len = sizeof(sockaddr_in);
    hand_over_connection(r);
    DLOG(1, "sock=%d", a->sock);
    return a;
}

void relay_rebind(void* arg) {
    auto* r = static_cast<relay*>(arg);
    DLOG(1, "rebind socket: %p", arg);
    DLOG(1, "rebind socket: %d cmd=%d", r->sock, r->cmd);
    unregister_object(r);
    if (r->ka_timer) stop_timer(r->ka_timer);
    relay_free_udpconns(r);
    // A new control connection starts a new count: keepalives that went out on the old one
    // (now the peer's stream) are never answered.
    r->unanswered = 0;
    r->tcp_answer_seen = 0;
    r->state = 0;
    auto fail = [r](int error) {
        r->last_error = error;
        relay_error(r, 512);
    };
    int ctl;
    if (r->type == SOCK_DGRAM) {
        if (r->ctrl >= 0) ::close(r->ctrl);
        r->ctrl = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (r->ctrl < 0) return fail(errno);
        ctl = r->ctrl;
    } else {
        int fd = socket(AF_INET, r->type | SOCK_CLOEXEC, r->protocol);
        if (fd < 0) return fail(errno);
        if (r->sock >= 0) {
            // Callers that know the descriptor number keep it.
            if (dup3(fd, r->sock, O_CLOEXEC) < 0) {
                int e = errno;
                ::close(fd);
                return fail(e);
            }
            ::close(fd);
        } else {
            r->sock = fd;
        }
        ctl = r->sock;
    }
    DLOG(1, "rebind socket: %d", ctl);
    relay_set_sock_options(ctl);
    DLOG(1, "connect to server %s:%d\n", inet_ntoa(r->server.sin_addr), ntohs(r->server.sin_port));
    if (relay_start_exchange(r, ctl) < 0) fail(r->last_error);
}
