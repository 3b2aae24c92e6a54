// Datagrams over TCP (command 5): the connections, their frames both ways and the choice of the
// connection that takes an outgoing frame.
#include "qd/relay/udpconn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "framework/log.h"
#include "framework/sockreg.h"
#include "qd/relay/relay.h"
#include "qd/relay/wire.h"

namespace {

void udpconn_callback(void* arg, int events, int fd);

// Each option is set on its own and a failure is only logged, since the connection still works
// without it.
void set_options(int fd) {
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0)
        DLOG(1, "set TCP_NODELAY option failed: %s", strerror(errno));
    if (setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one)) < 0)
        DLOG(1, "set TCP_QUICKACK option failed: %s", strerror(errno));
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) < 0)
        DLOG(1, "set SO_KEEPALIVE option failed: %s", strerror(errno));
}

void close_conn(udpconn* c) {
    if (c->tcp >= 0) {
        // The registration goes before the descriptor: once closed, its number can be given to
        // another socket, which would then get this connection's events.
        unregister_sock(c->tcp, c, udpconn_callback);
        ::close(c->tcp);
    }
    if (c->inject >= 0) ::close(c->inject);
    c->tcp = c->inject = -1;
    c->inject_addr = sockaddr_in{};  // its port may be anyone's now
}

constexpr timer_time kReinitGap = 1000000;  // microseconds

// Runs when the delay set in reinit ends; the owner is the one stored by the first udpconn_init.
void retry_init(void* arg) {
    auto* c = static_cast<udpconn*>(arg);
    udpconn_init(c, c->owner);
}

// Both half-done frames are thrown away, because a new TCP stream has to begin at a frame boundary
// in each direction.
void reinit(udpconn* c) {
    DLOG(1, "error! re-init udpconn");
    close_conn(c);
    c->pending.clear();
    c->pending_done = 0;
    c->frame.clear();
    c->frame_len = c->frame_done = 0;
    const timer_time since = timer_now() - c->started;
    if (since < kReinitGap) {
        // Rounded up to whole milliseconds so that the wait is never 0: 250000 microseconds since
        // the last start give 750 ms, and 999999 give 1 ms.
        const auto wait_ms = static_cast<uint32_t>((kReinitGap - since + 999) / 1000);
        if (c->retry == nullptr) c->retry = _create_timer(wait_ms, c, retry_init, "udpconn_retry");
        if (c->retry != nullptr) {
            // The timer is made once and used again by later failures, so the wait worked out now
            // has to replace the old one. Without a timer the code falls through and connects at
            // once.
            set_timer_interval(c->retry, wait_ms);
            start_timer(c->retry, 1);
            return;
        }
    }
    udpconn_init(c, c->owner);
}

// After each reinit the callback must return, because fd is closed by then and c may already hold
// a new socket. Bytes that have not come yet are left for a later event, with the progress kept in
// c.
void udpconn_callback(void* arg, int events, int fd) {
    auto* c = static_cast<udpconn*>(arg);
    if (events & SOCK_EV_ERROR) {
        reinit(c);
        return;
    }
    if (events & SOCK_EV_WRITE) {
        if (c->pending_done < c->pending.size()) {
            ssize_t n = send(fd, c->pending.data() + c->pending_done,
                             c->pending.size() - c->pending_done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                DLOG(0, "send udp data over tcp %d", static_cast<int>(n));
                c->pending_done += static_cast<size_t>(n);
            }
        }
        // Interest in writing ends with the last pending byte, as an idle TCP socket is nearly
        // always writable and would keep calling back. The empty buffer also lets
        // udpconn_send_frame use this connection again.
        if (c->pending_done >= c->pending.size()) {
            c->pending.clear();
            c->pending_done = 0;
            register_sock(fd, SOCK_EV_READ, c, udpconn_callback);
        }
    }
    if (!(events & SOCK_EV_READ)) return;
    if (c->frame_len == 0) {
        // The length bytes may come one at a time: each is taken as it comes, so that a single
        // byte waiting does not keep the socket readable.
        ssize_t n = recv(fd, c->len_bytes + c->frame_done, 2 - c->frame_done, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // A result of 0 means that the peer closed the stream, and it is handled like a failure.
        if (n <= 0) {
            reinit(c);
            return;
        }
        c->frame_done += static_cast<size_t>(n);
        if (c->frame_done < 2) return;
        // The length is big-endian and counts its own two bytes: 0x01 0x2C is a frame of 300
        // bytes, 298 of them still to read.
        size_t total = (static_cast<size_t>(c->len_bytes[0]) << 8) | c->len_bytes[1];
        // A length of 2 would make the next recv ask for 0 bytes and take its 0 for a closed
        // stream; a smaller one would make the subtraction below wrap around.
        if (total < 3) {
            DLOG(1, "invalid packet len: %d\n", static_cast<int>(total));
            reinit(c);
            return;
        }
        c->frame_len = total;
        c->frame.assign(total, 0);
        // The two length bytes are not copied, so the frame begins with two zeros. With the 0, 1
        // that follow in a TCP frame this is the {0, 0, 0, 1} header that relay_parse_datagram
        // accepts.
        c->frame_done = 2;
    }
    // Asks for no more than the rest of this frame, so the bytes of the next one stay in the
    // socket.
    ssize_t n =
        recv(fd, c->frame.data() + c->frame_done, c->frame_len - c->frame_done, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        reinit(c);
        return;
    }
    c->frame_done += static_cast<size_t>(n);
    if (c->frame_done < c->frame_len) return;
    // A frame shorter than a datagram header carries nothing: it is dropped here.
    if (c->frame_len >= RELAY_HEADER_LEN)
        sendto(c->inject, c->frame.data(), c->frame_len, MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&c->target), sizeof(c->target));
    // frame_done is also the index into len_bytes, so it has to be 0 before the next length is
    // read.
    c->frame.clear();
    c->frame_len = c->frame_done = 0;
}

}  // namespace

// Starts a connection without waiting for it: 0 means only that the sockets exist, and the outcome
// comes to udpconn_callback. Sockets still open in c must be closed first, as their descriptors
// are overwritten here.
int udpconn_init(udpconn* c, relay* owner) {
    c->owner = owner;
    c->started = timer_now();
    c->pending.clear();
    c->pending_done = 0;
    c->frame.clear();
    c->frame_len = c->frame_done = 0;
    c->tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    c->inject = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (c->tcp < 0 || c->inject < 0) {
        LOGSYSERR(2);
        close_conn(c);
        return -1;
    }
    set_options(c->tcp);
    sockaddr_in lo{};
    lo.sin_family = AF_INET;
    lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a port; getsockname reads it back so that udpconn_is_injector
    // can tell injected datagrams from others.
    bind(c->inject, reinterpret_cast<sockaddr*>(&lo), sizeof(lo));
    socklen_t l = sizeof(c->inject_addr);
    getsockname(c->inject, reinterpret_cast<sockaddr*>(&c->inject_addr), &l);
    l = sizeof(c->target);
    getsockname(owner->sock, reinterpret_cast<sockaddr*>(&c->target), &l);
    if (c->target.sin_addr.s_addr == htonl(INADDR_ANY))
        c->target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket does not block, so connect normally ends with EINPROGRESS and the result shows up
    // as an event.
    connect(c->tcp, reinterpret_cast<const sockaddr*>(&owner->udp_endpoint),
            sizeof(owner->udp_endpoint));
    // The channel identifier must be the first thing on the stream. Placed in pending, it waits
    // for the first write event, and udpconn_send_frame passes over the connection until it is
    // sent.
    c->pending = {RELAY_KEEPALIVE_MARK, 0,
                  owner->channel_id[0], owner->channel_id[1],
                  owner->channel_id[2], owner->channel_id[3]};
    register_sock(c->tcp, SOCK_EV_READ | SOCK_EV_WRITE, c, udpconn_callback);
    return 0;
}

bool udpconn_is_injector(const relay* r, const sockaddr_in& from) {
    for (const udpconn* c = r->conns; c; c = c->next)
        if (c->inject_addr.sin_port == from.sin_port &&
            c->inject_addr.sin_addr.s_addr == from.sin_addr.s_addr)
            return true;
    return false;
}

// The bytes in the send queue that the peer has not acknowledged yet, or -1, which makes
// udpconn_send_frame skip the connection.
int udpconn_check_sendq(int fd) {
    int n = 0;
    if (ioctl(fd, SIOCOUTQ, &n) < 0) {
        DLOG(1, "ioctl SIOCOUTQ: %s", strerror(errno));
        return -1;
    }
    return n;
}

int relay_new_udpconn(relay* r) {
    auto* c = new (std::nothrow) udpconn;
    if (c == nullptr) return -1;
    udpconn_init(c, r);
    // Added at the head, so udpconn_send_frame looks at the newest connection first.
    c->next = r->conns;
    r->conns = c;
    ++r->conn_count;
    DLOG(0, "\n****\n%d", r->conn_count);
    return 0;
}

void relay_free_udpconns(relay* r) {
    while (r->conns) {
        udpconn* c = r->conns;
        r->conns = c->next;
        close_conn(c);
        // A retry timer still running would call retry_init with c, so it goes before c is
        // deleted.
        destroy_timer(c->retry);
        delete c;
    }
    r->conn_count = 0;
}

// Takes the frame whole or drops it: 0 means sent or kept in pending, -1 means dropped, and the
// caller has to resend if it cares.
int udpconn_send_frame(relay* r, std::vector<uint8_t>&& frame) {
    udpconn* chosen = nullptr;
    for (udpconn* c = r->conns; c; c = c->next) {
        // A frame put in while another is half sent would break the framing of the stream.
        if (!c->pending.empty() || c->tcp < 0) continue;
        int q = udpconn_check_sendq(c->tcp);
        if (q == 0) {
            chosen = c;
            break;
        }
        // With no empty queue, the last connection with at most 65535 bytes queued is used, not
        // the shortest: queues of 900, 70000 and 4000 choose the one with 4000.
        if (q > 0 && q <= 65535) chosen = c;
    }
    if (chosen != nullptr) {
        ssize_t n = send(chosen->tcp, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINPROGRESS)) n = 0;
        if (n >= 0) {
            // If 1200 of 1400 bytes went out, the frame moves to pending with pending_done at
            // 1200, and udpconn_callback sends the other 200.
            if (static_cast<size_t>(n) < frame.size()) {
                chosen->pending = std::move(frame);
                chosen->pending_done = static_cast<size_t>(n);
                register_sock(chosen->tcp, SOCK_EV_READ | SOCK_EV_WRITE, chosen, udpconn_callback);
            }
            r->drop_count = 0;
            return 0;
        }
    }
    DLOG(1, "packet drop");
    r->last_error = EAGAIN;
    // Counts drops since the last accepted frame. The 21st adds a connection while there are at
    // most 9, then the large negative count holds off another until a frame is accepted and resets
    // it to 0.
    if (++r->drop_count > 20) {
        DLOG(1, "need to new udpconn!?");
        if (r->conn_count <= 9) {
            relay_new_udpconn(r);
            r->drop_count = -1000000;
        }
    }
    return -1;
}
