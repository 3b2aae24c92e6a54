// Any bytes as the relay server's side of the non-blocking command exchange on the control
// connection: the method choice, the sub-negotiation status, the 10-byte reply, the bytes after it
// (ext1 port, channel identifier) and then keepalives, in chunks whose sizes the input chooses.
//
// Input: modes (bit 0 scrambling, 1 ext1 headers, 2 bind ext1, 3 datagrams over TCP), n, then n
// chunk sizes (each size + 1 bytes; none: all at once), then the server's stream. The reply's BND
// address is kept to loopback (0.0.0.0 when the input names it) and its port to the target's own
// endpoint, so that nothing leaves the host.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/log.h"
#include "framework/sockreg.h"
#include "framework/timer.h"
#include "fuzz/relay_loop.h"
#include "qd/relay/relay.h"

namespace {

// What the client sent: up to the end of its stream, or every datagram waiting.
void drain(int fd, bool datagrams = false) {
    uint8_t junk[2048];
    ssize_t n;
    while ((n = recv(fd, junk, sizeof(junk), MSG_DONTWAIT)) > 0 || (datagrams && n == 0)) {
    }
}

struct Setup {
    int listener = -1;  // the relay's control port, and its TCP datagram endpoint
    int udp = -1;       // the relay's UDP endpoint, on the same port number
    sockaddr_in server{};
    Setup() {
        set_log_file("/dev/null");
        timer_set_clock(still_clock);
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        bind(listener, reinterpret_cast<sockaddr*>(&server), sizeof(server));
        listen(listener, 16);
        socklen_t l = sizeof(server);
        getsockname(listener, reinterpret_cast<sockaddr*>(&server), &l);
        udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        bind(udp, reinterpret_cast<sockaddr*>(&server), sizeof(server));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup s;
    if (size < 2) return 0;
    const uint8_t modes = data[0];
    const size_t n_sizes = data[1] % 8;
    if (size < 2 + n_sizes) return 0;
    const uint8_t* sizes = data + 2;
    std::vector<uint8_t> stream(data + 2 + n_sizes, data + size);

    relay* r = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int one = 1, timeout = 1;
    relay_setopt(r, RELAY_OPT_NONBLOCK, &one);
    relay_setopt(r, RELAY_OPT_TIMEOUT, &timeout);
    relay_setopt(r, RELAY_OPT_SERVER, &s.server);
    relay_setopt(r, RELAY_OPT_USER, "alice");
    relay_setopt(r, RELAY_OPT_PASSWORD, "secret");
    r->want_encrypt = modes & 1;
    r->want_udp_ext1 = (modes >> 1) & 1;
    r->want_bind_ext1 = (modes >> 2) & 1;
    r->want_udp_over_tcp = (modes >> 3) & 1;

    // Where the reply lies: after the method choice and, for a method with a sub-negotiation,
    // its status.
    const uint8_t method = stream.size() > 1 ? stream[1] : 0;
    const size_t reply_at = 2 + (method == 2 || method == 219 ? 2 : 0);
    if (stream.size() >= reply_at + 10) {
        uint8_t* bnd = stream.data() + reply_at + 4;
        const bool zero = bnd[0] == 0 && bnd[1] == 0 && bnd[2] == 0 && bnd[3] == 0;
        if (!zero) std::memcpy(bnd, &s.server.sin_addr, 4);
        std::memcpy(bnd + 4, &s.server.sin_port, 2);
    }
    int peer = -1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    int rc = relay_bind(r, reinterpret_cast<sockaddr*>(&any), sizeof(any));
    if (rc < 0 && relay_get_last_error(r) == EINPROGRESS) peer = accept_within(s.listener, 1000);
    if (peer >= 0) {
        pump(8);  // the method offer goes out
        size_t off = 0;
        for (size_t i = 0; off < stream.size(); ++i) {
            size_t end =
                n_sizes ? off + static_cast<size_t>(sizes[i % n_sizes]) + 1 : stream.size();
            if (end > stream.size()) end = stream.size();
            ssize_t k = send(peer, stream.data() + off, end - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (k <= 0) break;
            off += static_cast<size_t>(k);
            if (off == stream.size()) shutdown(peer, SHUT_WR);
            // Each pass reads at most one message or the rest of one.
            pump(static_cast<int>(k) + 8);
            drain(peer);
        }
        shutdown(peer, SHUT_WR);
        pump(8);
        drain(peer);
    }
    relay_close(r);
    pump(4);  // the deferred free
    if (peer >= 0) close(peer);
    drain(s.udp, true);
    // Connections for datagrams over TCP, made after the reply.
    for (int fd; (fd = accept(s.listener, nullptr, nullptr)) >= 0;) close(fd);
    return 0;
}
