// The command exchange with the relay server on the control connection, in its blocking form and
// as a non-blocking state machine driven by the main loop, and the establishment that follows.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "framework/log.h"
#include "framework/sockreg.h"
#include "framework/sockutil.h"
#include "framework/timer.h"
#include "framework/util.h"
#include "qd/relay/relay.h"
#include "qd/relay/wire.h"

namespace {

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

void relay_set_sock_options(int fd) {
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) < 0)
        DLOG(1, "set SO_KEEPALIVE option failed: %s", strerror(errno));
    int priority = 6;
    if (setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof(priority)) < 0)
        DLOG(1, "set SO_PRIORITY option failed: %s", strerror(errno));
}

// Waits for one poll event within the deadline (-1: none); 0 ready, or an error number.
int wait_until(int fd, short events, int64_t deadline) {
    for (;;) {
        int ms = -1;
        if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            if (left <= 0) return ETIMEDOUT;
            ms = static_cast<int>(left);
        }
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ETIMEDOUT;
        if (p.revents & (POLLERR | POLLNVAL)) {
            int e = getsockerr(fd);
            return e > 0 ? e : EPIPE;
        }
        return 0;
    }
}

// The method key k: the low byte of seconds XOR microseconds of the time of day, never 0.
uint8_t kor_key() {
    for (;;) {
        timeval tv;
        gettimeofday(&tv, nullptr);
        auto k = static_cast<uint8_t>((tv.tv_sec ^ tv.tv_usec) & 0xFF);
        if (k != 0) return k;
        k = static_cast<uint8_t>(fw_random());
        if (k != 0) return k;
    }
}

// Builds the sub-negotiation for the chosen method into *out; -1 when not usable. Method 219
// sets the key from now on.
int build_auth(relay* r, uint8_t method, std::vector<uint8_t>* out) {
    r->method = method;
    if (r->caller_keepalive && (method == 2 || method == 219)) {
        if (!r->user) DLOG(1, "user name missing");
        if (!r->password) DLOG(1, "password missing");
    }
    uint8_t k = method == RELAY_METHOD_KOR ? kor_key() : 0;
    int n = relay_build_auth(method, r->want_encrypt != 0, r->user ? &*r->user : nullptr,
                             r->password ? &*r->password : nullptr, k, out);
    if (n < 0) return -1;
    if (method == RELAY_METHOD_KOR) {
        r->scrambling = 1;
        r->key = k * 0x01010101u;
    }
    r->plain_server = method != RELAY_METHOD_KOR;
    return n;
}

void queue_message(relay* r, const uint8_t* data, size_t n) {
    std::memcpy(r->msg, data, n);
    r->expected = static_cast<uint32_t>(n);
    r->done = 0;
}

// The exchange has failed: reported once, so its timer is stopped.
void exchange_failed(relay* r) {
    if (r->cmd_timer) stop_timer(r->cmd_timer);
    relay_error(r, 512);
}

void cmd_fail(relay* r, int fd, void (*cb)(void*, int, int)) {
    unregister_sock(fd, r, cb);
    exchange_failed(r);
}

void restart_cmd_timer(relay* r) {
    DLOG(0, "reset cmd timer, state=%d", r->state);
    if (r->cmd_timer) {
        stop_timer(r->cmd_timer);
        start_timer(r->cmd_timer, 1);
    }
}

void relay_cmd_callback(void* arg, int events, int fd);
int relay_establish(relay* r);

// The bytes that follow an accepted reply: the public port (bind ext1), then the channel
// identifier (commands 4 and 5).
uint32_t after_reply_len(const relay* r) {
    return (r->bind_ext1 ? 2 : 0) + (r->cmd == 4 || r->cmd == 5 ? 4 : 0);
}

void relay_cmd_timeout(void* arg) {
    auto* r = static_cast<relay*>(arg);
    r->last_error = ETIMEDOUT;
    relay_error(r, 512);
    // Also when an entry has closed the socket: the object lives until its deferred free.
    relay_server_next(r);
}

void queue_request(relay* r) {
    uint8_t req[10];
    relay_build_cmd(req, r->cmd, r->bound);
    DLOG(1, "cmd=%d %s:%d", r->cmd, inet_ntoa(r->bound.sin_addr), ntohs(r->bound.sin_port));
    queue_message(r, req, sizeof(req));
}

void relay_cmd_callback(void* arg, int events, int fd) {
    auto* r = static_cast<relay*>(arg);
    DLOG(0, "cmd=%d sock=%d events=%d state=%d rsock=%d assoc_sock=%d", r->cmd, fd, events,
         r->state, r->sock, r->ctrl);
    if (events & SOCK_EV_ERROR) {
        if (r->state < 2) relay_server_next(r);
        unregister_sock(fd, r, relay_cmd_callback);
        int e = getsockerr(fd);
        if (e < 0) DLOG(1, "socket error: %s", strerror(errno));
        r->last_error = e > 0 ? e : EPIPE;
        exchange_failed(r);
        return;
    }
    if (events & SOCK_EV_WRITE) {
        if (r->done < r->expected) {
            ssize_t n = send(fd, r->msg + r->done, r->expected - r->done, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) return;
                r->last_error = errno;
                cmd_fail(r, fd, relay_cmd_callback);
                return;
            }
            r->done += static_cast<uint32_t>(n);
            if (r->done < r->expected) return;
        }
        restart_cmd_timer(r);
        if (r->state == 0) {
            auto offer = relay_method_offer(r->want_encrypt != 0);
            queue_message(r, offer.data(), offer.size());
            r->state = 1;
            register_sock(fd, SOCK_EV_WRITE, r, relay_cmd_callback);
            return;
        }
        r->expected = r->state == 3 ? 10 : 2;
        r->done = 0;
        register_sock(fd, SOCK_EV_READ, r, relay_cmd_callback);
        return;
    }
    if (!(events & SOCK_EV_READ)) return;
    ssize_t n = recv(fd, r->msg + r->done, r->expected - r->done, 0);
    if (n == 0) {
        DLOG(1, "connection closed!");
        r->last_error = EPIPE;
        cmd_fail(r, fd, relay_cmd_callback);
        return;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        r->last_error = errno;
        if (r->state < 2) relay_server_next(r);
        cmd_fail(r, fd, relay_cmd_callback);
        return;
    }
    r->done += static_cast<uint32_t>(n);
    if (r->done < r->expected) return;
    restart_cmd_timer(r);
    switch (r->state) {
        case 1: {
            std::vector<uint8_t> auth;
            int a = build_auth(r, r->msg[1], &auth);
            if (a < 0) {
                r->last_error = EACCES;
                cmd_fail(r, fd, relay_cmd_callback);
                return;
            }
            if (a > 0) {
                r->state = 2;
                queue_message(r, auth.data(), auth.size());
            } else {
                r->state = 3;
                queue_request(r);
            }
            register_sock(fd, SOCK_EV_WRITE, r, relay_cmd_callback);
            return;
        }
        case 2:
            if (r->msg[1] != 0) {
                r->last_error = EACCES;
                cmd_fail(r, fd, relay_cmd_callback);
                return;
            }
            r->state = 3;
            queue_request(r);
            register_sock(fd, SOCK_EV_WRITE, r, relay_cmd_callback);
            return;
        case 3: {
            if (r->done == RELAY_REPLY_LEN) {
                sockaddr_in bnd{};
                int rep = relay_parse_reply({r->msg, RELAY_REPLY_LEN}, &bnd);
                if (rep != 0) {
                    unregister_sock(fd, r, relay_cmd_callback);
                    r->last_error = rep;
                    exchange_failed(r);
                    return;
                }
                r->reply_bnd = bnd;
                // What follows an accepted reply is read the same way, so that a relay that
                // stops after the reply cannot hold the main loop.
                if (uint32_t more = after_reply_len(r); more > 0) {
                    r->expected += more;
                    return;
                }
            }
            unregister_sock(fd, r, relay_cmd_callback);
            r->state = 4;
            DLOG(1, "relay establish");
            if (relay_establish(r) < 0 && !r->closed) exchange_failed(r);
            return;
        }
        default:
            DLOG(1, "where i am!!! unknown state: %d", r->state);
    }
}

// Binds the local UDP socket of a datagram relay socket; 0 or -1 with last error.
int bind_local(relay* r, const sockaddr_in& requested) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    int port = ntohs(requested.sin_port);
    if (port != 0 || r->bind_ext1) {
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(r->sock, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
            r->last_error = errno;
            return -1;
        }
        return 0;
    }
    if (r->caller_keepalive) {
        uint32_t p = fw_random() & 0xFFFF;
        if (p <= 1023) p += 1024;
        a.sin_port = htons(static_cast<uint16_t>(p));
        if (bind(r->sock, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
            r->last_error = errno;
            return -1;
        }
        return 0;
    }
    for (int i = 0; i < 10; ++i) {
        uint32_t rnd = fw_random() & 0xFFFF;
        uint32_t p;
        uint32_t range = r->port_range >> 16;
        if (r->port_range != 0 && range != 0)
            p = ((r->port_range & 0xFFFF) + rnd % range) & 0xFFFF;
        else
            p = rnd < 2000 ? rnd + 2000 : rnd;
        a.sin_port = htons(static_cast<uint16_t>(p));
        if (bind(r->sock, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return 0;
        r->last_error = errno;
    }
    LOGFAIL(1);
    return -1;
}

int timed_connect(int fd, const sockaddr* addr, socklen_t len, int timeout) {
    int fl = fcntl(fd, F_GETFL);
    bool changed = fl >= 0 && !(fl & O_NONBLOCK);
    if (changed) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int result = 0;
    if (connect(fd, addr, len) < 0) {
        if (errno != EINPROGRESS) {
            result = errno;
        } else {
            pollfd p{fd, POLLIN | POLLOUT, 0};
            int n;
            do {
                n = ::poll(&p, 1, timeout * 1000);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                result = errno;
            } else if (n == 0) {
                result = ETIMEDOUT;
            } else {
                int e = 0;
                socklen_t el = sizeof(e);
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &el);
                if (e != 0) DLOG(1, "socket error %s", strerror(e));
                result = e;
                // Readable as well is a server that speaks first; a hang-up or error whose
                // number has gone is still a failure.
                if (e == 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) result = ECONNREFUSED;
            }
        }
    }
    if (changed) fcntl(fd, F_SETFL, fl);
    return result;
}

int relay_send_all(int fd, const void* buf, size_t n, int timeout) {
    int64_t deadline = timeout > 0 ? now_ms() + timeout * 1000LL : -1;
    auto* p = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
        int e = wait_until(fd, POLLOUT, deadline);
        if (e) return e;
        ssize_t k = send(fd, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(k);
    }
    return 0;
}

int relay_recv_all(int fd, void* buf, size_t n, int timeout) {
    int64_t deadline = timeout > 0 ? now_ms() + timeout * 1000LL : -1;
    auto* p = static_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
        int e = wait_until(fd, POLLIN, deadline);
        if (e) return e;
        ssize_t k = recv(fd, p + done, n - done, MSG_DONTWAIT);
        if (k == 0) return EPIPE;
        if (k < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(k);
    }
    return 0;
}

// Starts the non-blocking exchange on the control connection ctl: 0 with last error 115, or -1
// with the error of the connect.
int relay_start_exchange(relay* r, int ctl);

}  // namespace

int relay_do_cmd(relay* r, const sockaddr* addr, socklen_t len) {
    if (addr == nullptr || addr->sa_family != AF_INET || len < sizeof(sockaddr_in)) {
        r->last_error = EINVAL;
        LOGFAIL(1);
        return -1;
    }
    sockaddr_in requested;
    std::memcpy(&requested, addr, sizeof(requested));
    if (bind_local(r, requested) < 0) return -1;
    if (r->ctrl < 0) {
        r->ctrl = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (r->ctrl < 0) {
            r->last_error = errno;
            return -1;
        }
    }
    const int ctl = r->ctrl;
    // The request names the local UDP port the datagrams will come from.
    sockaddr_in local{};
    socklen_t ll = sizeof(local);
    getsockname(r->sock, reinterpret_cast<sockaddr*>(&local), &ll);
    if (!r->bind_ext1) requested.sin_port = local.sin_port;
    relay_set_sock_options(ctl);
    r->bound = requested;
    if (!r->nonblock) {
        int e = r->timeout >= 1
                    ? timed_connect(ctl, reinterpret_cast<sockaddr*>(&r->server), sizeof(r->server),
                                    r->timeout)
                    : (connect(ctl, reinterpret_cast<sockaddr*>(&r->server), sizeof(r->server)) < 0
                           ? errno
                           : 0);
        if (e) {
            relay_server_next(r);
            r->last_error = e;
            return -1;
        }
        auto offer = relay_method_offer(r->want_encrypt != 0);
        uint8_t choice[2];
        if ((e = relay_send_all(ctl, offer.data(), offer.size(), r->timeout)) != 0 ||
            (e = relay_recv_all(ctl, choice, 2, r->timeout)) != 0) {
            relay_server_next(r);
            r->last_error = e;
            return -1;
        }
        r->state = 1;
        std::vector<uint8_t> auth;
        int a = build_auth(r, choice[1], &auth);
        if (a < 0) {
            r->last_error = EACCES;
            return -1;
        }
        if (a > 0) {
            r->state = 2;
            uint8_t status[2];
            if ((e = relay_send_all(ctl, auth.data(), auth.size(), r->timeout)) != 0 ||
                (e = relay_recv_all(ctl, status, 2, r->timeout)) != 0) {
                r->last_error = e;
                return -1;
            }
            if (status[1] != 0) {
                r->last_error = EACCES;
                return -1;
            }
        }
        r->state = 3;
        uint8_t req[10], reply[10];
        relay_build_cmd(req, r->cmd, r->bound);
        DLOG(1, "cmd=%d %s:%d", r->cmd, inet_ntoa(r->bound.sin_addr), ntohs(r->bound.sin_port));
        if ((e = relay_send_all(ctl, req, 10, r->timeout)) != 0 ||
            (e = relay_recv_all(ctl, reply, 10, r->timeout)) != 0) {
            DLOG(1, "recvn error: %s", strerror(e));
            r->last_error = e;
            return -1;
        }
        sockaddr_in bnd{};
        int rep = relay_parse_reply({reply, 10}, &bnd);
        if (rep != 0) {
            r->last_error = rep;
            return -1;
        }
        r->reply_bnd = bnd;
        r->state = 4;
        if (relay_establish(r) < 0) return -1;
        DLOG(1, "bind socket %d", r->ctrl);
        return 0;
    }
    relay_start_exchange(r, ctl);
    return -1;
}

namespace {

int relay_start_exchange(relay* r, int ctl) {
    set_nonblocking(ctl);
    int rc = connect(ctl, reinterpret_cast<sockaddr*>(&r->server), sizeof(r->server));
    if (rc == 0) {
        auto offer = relay_method_offer(r->want_encrypt != 0);
        queue_message(r, offer.data(), offer.size());
        r->state = 1;
        register_sock(ctl, SOCK_EV_WRITE, r, relay_cmd_callback);
    } else if (errno == EINPROGRESS) {
        r->state = 0;
        r->expected = r->done = 0;
        register_sock(ctl, SOCK_EV_READ | SOCK_EV_WRITE, r, relay_cmd_callback);
    } else {
        r->last_error = errno;
        return -1;
    }
    DLOG(1, "relay non-block operation start");
    r->last_error = EINPROGRESS;
    if (r->cmd_timer == nullptr)
        r->cmd_timer = _create_timer(static_cast<uint32_t>(r->timeout > 0 ? r->timeout : 1) * 1000,
                                     r, relay_cmd_timeout, "relay_cmd_timeout");
    if (r->cmd_timer) start_timer(r->cmd_timer, 1);
    return 0;
}

int relay_establish(relay* r) {
    sockaddr_in bnd = r->reply_bnd;
    // A server that names no address of its own means its own address (RFC 1928).
    if (bnd.sin_addr.s_addr == htonl(INADDR_ANY)) bnd.sin_addr = r->server.sin_addr;
    r->udp_endpoint = bnd;
    r->ka_have = 0;  // a new control connection: no keepalive begun on it
    sockaddr_in local{};
    socklen_t ll = sizeof(local);
    getsockname(r->sock, reinterpret_cast<sockaddr*>(&local), &ll);
    r->bound = local;
    r->bound.sin_family = AF_INET;
    r->bound.sin_addr = r->server.sin_addr;
    // The bytes after the reply: the non-blocking exchange has read them with it; the blocking
    // one waits for them within its time-out.
    const uint8_t* after = r->nonblock ? r->msg + RELAY_REPLY_LEN : nullptr;
    auto take = [r, &after](uint8_t* out, size_t n) {
        if (after != nullptr) {
            std::memcpy(out, after, n);
            after += n;
            return 0;
        }
        return relay_recv_all(r->ctrl, out, n, r->timeout);
    };
    if (r->bind_ext1) {
        uint8_t port[2];
        int e = take(port, 2);
        if (e) {
            r->last_error = e;
            return -1;
        }
        std::memcpy(&r->bound.sin_port, port, 2);
        DLOG(1, "udp bind ext1 mode: port = %d", ntohs(r->bound.sin_port));
    }
    DLOG(1, "udp bind succeed: %s:%d/%d", inet_ntoa(r->bound.sin_addr), ntohs(r->bound.sin_port),
         ntohs(r->udp_endpoint.sin_port));
    if (r->cmd == 4 || r->cmd == 5) {
        int e = take(r->channel_id, 4);
        if (e) {
            r->last_error = e;
            return -1;
        }
        uint32_t id;
        std::memcpy(&id, r->channel_id, 4);
        DLOG(1, "cmd=%d channel_id=%lx", r->cmd, static_cast<unsigned long>(ntohl(id)));
    }
    if (r->caller_keepalive) return 0;
    if (r->cmd == 5) {
        for (int i = 0; i < 3; ++i) relay_new_udpconn(r);
    } else {
        relay_keepalive(r);
    }
    register_sock(r->ctrl, SOCK_EV_READ, r, relay_tcp_keepalive);
    if (r->ka_timer == nullptr) {
        r->ka_timer =
            _create_timer(2000, r, relay_tcp_keepalive_timeout, "relay_tcp_keepalive_timeout");
        if (r->ka_timer == nullptr) {
            r->last_error = ENOMEM;
            return -1;
        }
    }
    set_timer_interval(r->ka_timer, 2000);
    start_timer(r->ka_timer, 1);
    for (relay_select_entry e : r->entries) {
        if (e.callback && (e.events & 512)) {
            e.callback(e.arg, 512, r->sock);
            if (r->closed) return 0;
        }
    }
    relay_register_local(r);
    if (r->cmd_timer) {
        DLOG(0, "destroy cmd timer");
        destroy_timer(r->cmd_timer);
        r->cmd_timer = nullptr;
    }
    return 0;
}

}  // namespace
