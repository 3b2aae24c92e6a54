// Any bytes from the relay on one of the TCP connections of a relay datagram socket associated
// with command 5: the connection's frame reader, in chunks whose sizes the input chooses (frames
// split across reads, several frames in one read), and the injected datagrams it hands on to the
// relay socket's own receive path.
//
// Input: n, then n chunk sizes (each size + 1 bytes; none: all at once), then the stream.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "framework/log.h"
#include "framework/sockreg.h"
#include "framework/timer.h"
#include "fuzz/relay_loop.h"
#include "qd/relay/relay.h"
#include "qd/relay/udpconn.h"

namespace {

struct Setup {
    relay* r = nullptr;
    int listener = -1;
    Setup() {
        set_log_file("/dev/null");
        timer_set_clock(still_clock);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(listener, 16);
        r = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        bind(relay_socket_no(r), reinterpret_cast<sockaddr*>(&a), sizeof(a));
        // The relay's endpoint: datagrams over TCP connect to it.
        socklen_t l = sizeof(r->udp_endpoint);
        getsockname(listener, reinterpret_cast<sockaddr*>(&r->udp_endpoint), &l);
        r->state = 4;
        r->channel_id[3] = 0x2C;
    }
};

// Takes what reached the relay socket: datagrams injected from a frame, or nothing.
void drain(relay* r) {
    uint8_t buf[70000];
    for (int i = 0; i < 64 && relay_wait_socket(r, POLLIN, 0) > 0; ++i) {
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        int n = relay_recvfrom(r, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 65535) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup s;
    relay* r = s.r;
    if (size == 0) return 0;
    size_t n_sizes = data[0] % 8;
    if (size < 1 + n_sizes) return 0;
    const uint8_t* sizes = data + 1;
    const uint8_t* stream = data + 1 + n_sizes;
    size_t len = size - 1 - n_sizes;

    relay_new_udpconn(r);
    int peer = accept_within(s.listener, 1000);
    if (peer < 0) std::abort();
    pump(8);  // the connection's hello goes out
    uint8_t hello[16];
    while (recv(peer, hello, sizeof(hello), MSG_DONTWAIT) > 0) {
    }

    size_t off = 0;
    for (size_t i = 0; off < len; ++i) {
        size_t chunk = n_sizes ? static_cast<size_t>(sizes[i % n_sizes]) + 1 : len;
        if (chunk > len - off) chunk = len - off;
        ssize_t k = send(peer, stream + off, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k <= 0) break;
        off += static_cast<size_t>(k);
        // Each read takes at most a frame's length bytes and the rest of the frame.
        pump(static_cast<int>(2 * static_cast<size_t>(k) + 8));
        drain(r);
    }
    // The relay closes the connection with a frame half sent, or after whole frames.
    close(peer);
    pump(8);
    drain(r);

    relay_free_udpconns(r);
    pump(2);
    uint8_t junk[2048];
    while (recv(relay_socket_no(r), junk, sizeof(junk), MSG_DONTWAIT) >= 0) {
    }
    // A connection made again within the run has reached the listener's queue.
    for (int fd; (fd = accept(s.listener, nullptr, nullptr)) >= 0;) close(fd);
    return 0;
}
