// Keepalives of relay sockets: qd's timed checks on the control connection and the UDP path,
// the answers to the server's requests, and vub's caller-driven round.
//
// A plain SOCKS5 relay (one that chose method 0 or 2 and has never answered a keepalive) keeps a
// UDP association for as long as its control connection lives and knows nothing of keepalives:
// for it, unanswered keepalives do not fail the socket (a socket whose far end sends nothing,
// such as the RTCP socket of a call without RTCP, would otherwise fail about 57 s in); the
// control connection closing does. Once a server has answered one keepalive, the counting holds.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "framework/log.h"
#include "framework/ratelimit.h"
#include "framework/sockreg.h"
#include "framework/timer.h"
#include "qd/relay/relay.h"
#include "qd/relay/wire.h"

namespace {

// The lines that each answer of the server writes: a server that floods answers cannot flood
// the log.
log_limiter g_answer_log(10, 60000);

bool counting_fails(const relay* r) {
    return !r->plain_server;
}

void rearm(relay* r, uint32_t ms) {
    if (r->ka_timer == nullptr) return;
    set_timer_interval(r->ka_timer, ms);
    start_timer(r->ka_timer, 1);
}

// Replaces the keepalive timer's callback (the fall-back to UDP keepalives).
void switch_timer(relay* r, timer_callback fn, uint32_t ms, const char* name) {
    if (r->ka_timer) destroy_timer(r->ka_timer);
    r->ka_timer = _create_timer(ms, r, fn, name);
    if (r->ka_timer) start_timer(r->ka_timer, 0);
}

int send_keepalive_datagram(relay* r, bool answer) {
    uint8_t k[10];
    relay_build_keepalive(k, answer);
    DLOG(0, "sock=%d(udp)", r->sock);
    ssize_t n =
        sendto(r->sock, k, sizeof(k), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&r->udp_endpoint), sizeof(r->udp_endpoint));
    if (n < 0) {
        r->last_error = errno;
        LOGSYSERR(2);
        return -1;
    }
    return 0;
}

// Answers a request on a stream, up to 10 attempts until all 10 bytes are out; a send that would
// block or is interrupted is tried again. 0, or the error of a send that failed otherwise.
int answer_on_stream(int fd, uint8_t* message) {
    message[1] = 1;
    size_t done = 0;
    for (int i = 0; i < 10 && done < 10; ++i) {
        ssize_t n = send(fd, message + done, 10 - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) done += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return errno;
    }
    return 0;
}

void tcp_answer_seen(relay* r) {
    r->tcp_answer_seen = 1;
    r->plain_server = 0;
    r->unanswered = 0;
    DLOG_LIMITED(g_answer_log, 1, "reset keep alive timer to %d seconds", r->keepalive_interval);
    rearm(r, static_cast<uint32_t>(r->keepalive_interval) * 1000);
}

// Takes what has come on a datagram socket's control connection, which after the exchange
// carries only keepalive messages: a message may come in pieces, so what has come of it is kept
// until it is whole; bytes that cannot begin one are dropped, up to the next byte that can.
// Requests are answered; answers go to the caller's count (vub's form) or restart qd's checks.
// False when the connection has closed or failed. A server that keeps sending is read a bounded
// amount at a time; the rest stays readable for the next turn.
bool take_control_keepalives(relay* r, int fd) {
    for (int reads = 0; reads < 64; ++reads) {
        ssize_t n = recv(fd, r->ka_msg + r->ka_have, sizeof(r->ka_msg) - r->ka_have, MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        if (n == 0) return false;
        r->ka_have += static_cast<uint32_t>(n);
        uint32_t skip = 0;
        while (skip < r->ka_have && r->ka_msg[skip] != RELAY_KEEPALIVE_MARK) ++skip;
        if (skip > 0) {
            std::memmove(r->ka_msg, r->ka_msg + skip, r->ka_have - skip);
            r->ka_have -= skip;
        }
        if (r->ka_have < sizeof(r->ka_msg)) continue;
        r->ka_have = 0;
        int kind = relay_keepalive_kind({r->ka_msg, sizeof(r->ka_msg)});
        if (kind == 0) {
            answer_on_stream(fd, r->ka_msg);
        } else if (kind == 1 && r->caller_keepalive) {
            r->unanswered = 0;
        } else if (kind == 1) {
            DLOG_LIMITED(g_answer_log, 1, "keepalive(tcp) ack from server sock=%d", fd);
            tcp_answer_seen(r);
        }
    }
    return true;
}

}  // namespace

int relay_keepalive_ack(relay* r) {
    return send_keepalive_datagram(r, true);
}

int relay_keepalive(relay* r) {
    if (!r->caller_keepalive) return send_keepalive_datagram(r, false);
    // vub's round: answer what waits on the control connection, then ask on both paths.
    if (r->state != 4) {
        r->last_error = ENOTTY;
        return -1;
    }
    const int fd = r->ctrl;
    take_control_keepalives(r, fd);
    if (r->unanswered > 5) {
        r->last_error = ETIMEDOUT;
        return -1;
    }
    uint8_t k[10];
    relay_build_keepalive(k, false);
    if (send(fd, k, sizeof(k), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        r->last_error = errno;
        return -1;
    }
    if (send_keepalive_datagram(r, false) < 0) return -1;
    // A plain SOCKS5 relay never answers; its association lives as long as the control
    // connection, whose failure the send above would have shown.
    if (!r->plain_server) ++r->unanswered;
    return 0;
}

void relay_udp_keepalive(void* arg) {
    auto* r = static_cast<relay*>(arg);
    uint8_t m[11];
    sockaddr_in src{};
    socklen_t sl = sizeof(src);
    ssize_t n = recvfrom(r->sock, m, sizeof(m), MSG_PEEK | MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&src), &sl);
    if (n == 10 && m[0] == RELAY_KEEPALIVE_MARK &&
        src.sin_addr.s_addr == r->udp_endpoint.sin_addr.s_addr &&
        src.sin_port == r->udp_endpoint.sin_port) {
        recv(r->sock, m, sizeof(m), MSG_DONTWAIT);
        if (m[1] == 0) {
            if (relay_keepalive_ack(r) < 0) LOGFAIL(2);
        } else if (m[1] == 1) {
            r->unanswered = 0;
            r->plain_server = 0;
        }
    }
    if (r->unanswered > 10 && counting_fails(r)) {
        DLOG(1, "keep alive failed rsock: %p sock=%d", arg, r->sock);
        relay_error(r, 8);
        return;
    }
    ++r->unanswered;
    send_keepalive_datagram(r, false);
    // The fall-back timer repeats on its own; the check timer is armed once per check.
    if (r->ka_timer && !timer_is_armed(r->ka_timer)) rearm(r, 5000);
}

void relay_tcp_keepalive_timeout(void* arg) {
    auto* r = static_cast<relay*>(arg);
    const int fd = r->ctrl;
    if (r->unanswered > 0 && (r->tcp_answer_seen || r->unanswered > 10) && counting_fails(r)) {
        DLOG(1, "keep alive failed rsock: %p sock=%d", arg, fd);
        relay_error(r, 8);
        return;
    }
    DLOG(0, "send keepalive message to server sock=%d", fd);
    uint8_t k[10];
    relay_build_keepalive(k, false);
    for (;;) {
        ssize_t n = send(fd, k, sizeof(k), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        LOGSYSERR(2);
        if (errno == EAGAIN) {
            rearm(r, 200);
            return;
        }
        break;
    }
    if (!r->tcp_answer_seen) {
        relay_udp_keepalive(r);
        return;
    }
    ++r->unanswered;
    rearm(r, 10000);
}

void relay_tcp_keepalive(void* arg, int events, int fd) {
    auto* r = static_cast<relay*>(arg);
    DLOG(0, "sock=%d", fd);
    if (!(events & SOCK_EV_ERROR) && take_control_keepalives(r, fd)) return;
    DLOG(1, "tcp connection closed! sock=%d", fd);
    unregister_sock(fd, r, relay_tcp_keepalive);
    r->ka_have = 0;
    if (!r->tcp_answer_seen && !r->plain_server) {
        DLOG(1, "fall back to udp keep alive!");
        ::close(fd);
        r->ctrl = -1;
        switch_timer(r, relay_udp_keepalive, 5000, "relay_udp_keepalive");
        return;
    }
    // The association ends with its control connection.
    relay_error(r, 8);
}
