// Shared pieces of the gateway tests: options, a private directory, an injected clock, the
// loop turned by hand and a UDP endpoint.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "framework/options.h"
#include "framework/sockreg.h"
#include "framework/timer.h"
#include "qd/gw/gw.h"
#include "qd/rtp/transport.h"

namespace qdgw_test {

using bytes = std::vector<uint8_t>;

// A private directory for sockets, and a private configuration store.
inline const std::string& scratch_dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/qdgw-test-XXXXXX";
        std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
        setenv("SYSCFG_DB", (d + "/store.db").c_str(), 1);
        setenv("SYSCFG_DEFAULTS", (d + "/none").c_str(), 1);
        return d;
    }();
    return dir;
}

struct opt {
    const char* name;
    const char* value;
};

// Replaces the program's options with the given values.
inline void set_options(const std::vector<opt>& values) {
    scratch_dir();
    app_options() = Options(qd_options);
    for (const opt& o : values)
        for (const app_option* row = qd_options; row->name; ++row)
            if (std::string(row->name) == o.name) app_options().store(*row, o.value);
}

inline void plain_transport() {
    static bool done = false;
    if (!done) rtp_transport_init(0, 38);
    done = true;
}

inline timer_time g_now = 1'000'000'000;
inline timer_time fake_now() {
    return g_now;
}
inline void advance_ms(int ms) {
    g_now += static_cast<timer_time>(ms) * 1000;
    timer_check_timeout();
}

// One pass of the socket loop.
inline void turn_loop(int timeout_ms = 0) {
    int n = sockreg_poll(timeout_ms);
    if (n > 0) dispatch_sock_events(n);
    pfd_defragment();
}

// A bound loopback UDP socket.
struct udp_endpoint {
    int fd = -1;
    uint16_t port = 0;
    udp_endpoint() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t l = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~udp_endpoint() { close(fd); }
    sockaddr_in addr() const { return qdproto::make_sin(INADDR_LOOPBACK, port); }
    // Every datagram waiting now (after up to wait_ms for the first).
    std::vector<bytes> drain(int wait_ms = 0) {
        std::vector<bytes> out;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return out;
        while (true) {
            uint8_t b[2048];
            ssize_t n = recv(fd, b, sizeof(b), MSG_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(b, b + n);
        }
        return out;
    }
    void send_to(uint16_t to, const bytes& b) const {
        sockaddr_in a = qdproto::make_sin(INADDR_LOOPBACK, to);
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
};

inline uint32_t be32(const bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

}  // namespace qdgw_test
