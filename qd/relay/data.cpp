// The data side of an established relay socket: datagrams with the relay header and the payload
// key, and the datagrams that arrive in place of data (keepalives, datagrams from anyone but the
// relay).
#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "framework/log.h"
#include "framework/ratelimit.h"
#include "framework/timer.h"
#include "qd/relay/relay.h"
#include "qd/relay/udpconn.h"
#include "qd/relay/wire.h"

namespace {

// Refused datagrams are the relay's (or a stranger's) doing: their lines are limited.
log_limiter g_refused_log(10, 60000);

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

int relay_recv(relay* r, void* buf, size_t len, int flags) {
    return relay_recvfrom(r, buf, len, flags, nullptr, nullptr);
}

int relay_sendto(relay* r, const void* buf, size_t len, int flags, const sockaddr* to,
                 socklen_t tolen) {
    if (r->state != 4) {
        DLOG(1, "relay socket not ready");
        r->last_error = ENOTTY;
        return -1;
    }
    if (to == nullptr || to->sa_family != AF_INET || tolen < sizeof(sockaddr_in)) {
        DLOG(1, "bad destination");
        r->last_error = EINVAL;
        return -1;
    }
    sockaddr_in dest;
    std::memcpy(&dest, to, sizeof(dest));
    auto* payload = static_cast<const uint8_t*>(buf);
    if (r->conns != nullptr) {
        std::vector<uint8_t> frame;
        if (!relay_build_tcp_frame({payload, len}, dest, &frame)) {
            r->last_error = EMSGSIZE;
            return -1;
        }
        return udpconn_send_frame(r, std::move(frame)) < 0 ? -1 : static_cast<int>(len);
    }
    if (len > 0xFFFF - RELAY_HEADER_LEN) {  // more than a datagram holds
        r->last_error = EMSGSIZE;
        return -1;
    }
    std::vector<uint8_t> datagram(len + RELAY_HEADER_LEN);
    relay_build_datagram_header(datagram.data(), r->channel_id, dest, r->caller_keepalive != 0);
    if (len) std::memcpy(datagram.data() + RELAY_HEADER_LEN, payload, len);
    if (r->scrambling)
        relay_xor_buffer(datagram.data() + RELAY_HEADER_LEN, len, static_cast<uint8_t>(r->key));
    ssize_t n =
        sendto(r->sock, datagram.data(), datagram.size(), flags | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&r->udp_endpoint), sizeof(r->udp_endpoint));
    if (n < 0) {
        r->last_error = errno;
        LOGSYSERR(2);
        return -1;
    }
    if (r->probe_after_send && r->tcp_answer_seen && r->unanswered == 0 && r->ka_timer &&
        !r->caller_keepalive) {
        stop_timer(r->ka_timer);
        relay_tcp_keepalive_timeout(r);
    }
    return static_cast<int>(n) - static_cast<int>(RELAY_HEADER_LEN);
}

int relay_recvfrom(relay* r, void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromlen) {
    if (from != nullptr && (fromlen == nullptr || *fromlen < sizeof(sockaddr_in))) {
        DLOG(1, "bad source buffer");
        r->last_error = EINVAL;
        return -1;
    }
    if (r->state != 4) {
        DLOG(1, "relay socket not ready");
        r->last_error = ENOTTY;
        return -1;
    }
    uint8_t header[RELAY_HEADER_LEN];
    iovec iov[2] = {{header, sizeof(header)}, {buf, len}};
    sockaddr_in src{};
    msghdr m{};
    m.msg_name = &src;
    m.msg_namelen = sizeof(src);
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    ssize_t n = recvmsg(r->sock, &m, flags);
    if (n < 0) {
        r->last_error = errno;
        if (errno != EAGAIN) LOGSYSERR(2);
        return -1;
    }
    const int no_data = r->caller_keepalive ? EAGAIN : EINTR;
    // Only the relay speaks on this socket (and, for datagrams over TCP, our own injectors).
    if (!same_endpoint(src, r->udp_endpoint) && !udpconn_is_injector(r, src)) {
        r->last_error = no_data;
        return -1;
    }
    if (n <= 9) {
        DLOG_LIMITED(g_refused_log, 1, "datagram of %d bytes refused", static_cast<int>(n));
        r->last_error = EDOM;
        return -1;
    }
    int keepalive = -1;
    size_t got = static_cast<size_t>(n) < sizeof(header) ? static_cast<size_t>(n) : sizeof(header);
    int e = relay_parse_datagram({header, got}, nullptr, &keepalive);
    // By its first byte: a header whose byte 1 is the error number 4 is no keepalive.
    if (header[0] == RELAY_KEEPALIVE_MARK) {
        if (keepalive == 0) {
            if (relay_keepalive_ack(r) < 0) return -1;
        } else if (keepalive == 1) {
            r->unanswered = 0;
            r->plain_server = 0;
        }
        r->last_error = no_data;
        return -1;
    }
    if (e != 0) {
        DLOG_LIMITED(g_refused_log, 1, "datagram header %02x %02x %02x %02x refused", header[0],
                     header[1], header[2], header[3]);
        r->last_error = e;
        return -1;
    }
    if (from != nullptr) {
        sockaddr_in s{};
        relay_parse_datagram({header, got}, &s, nullptr);
        std::memcpy(from, &s, sizeof(s));
        *fromlen = sizeof(sockaddr_in);
    }
    if (!r->caller_keepalive) r->unanswered = 0;
    size_t data = static_cast<size_t>(n) - RELAY_HEADER_LEN;
    if (data > len) data = len;
    if (data > 0 && r->scrambling)
        relay_xor_buffer(static_cast<uint8_t*>(buf), data, static_cast<uint8_t>(r->key));
    return static_cast<int>(data);
}
