// A scripted relay server on loopback for the relay client's tests: one control connection per
// exchange, run on its own thread, and a UDP endpoint that the test reads and writes itself.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace relay_test {

using bytes = std::vector<uint8_t>;

struct script {
    uint8_t method = 2;       // the server's method choice
    uint8_t auth_status = 0;  // sub-negotiation result
    uint8_t rep = 0;          // REP of the reply
    uint8_t atyp = 1;         // address type of the reply
    bool bnd_zero = false;    // BND 0.0.0.0 (the server's own address meant)
    bytes extra;              // bytes after the reply (ext1 port, channel identifier)
    int extra_held = 0;       // how many of them (the last) wait for release()
};

struct seen {
    bytes offer;
    bytes auth;
    bytes request;
};

inline sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline int port_of(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}

// Reads up to n bytes, waiting at most ms for each part.
inline bytes read_some(int fd, size_t n, int ms) {
    bytes out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) break;
        uint8_t buf[512];
        ssize_t k = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (k <= 0) break;
        out.insert(out.end(), buf, buf + k);
    }
    return out;
}

class standin {
  public:
    standin() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a = loopback(0);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(listener_, 4);
        udp_ = socket(AF_INET, SOCK_DGRAM, 0);
        bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    ~standin() {
        join();
        if (ctrl_ >= 0) close(ctrl_);
        close(listener_);
        close(udp_);
    }
    sockaddr_in address() const { return loopback(port_of(listener_)); }
    int udp() const { return udp_; }
    int ctrl() const { return ctrl_; }
    void close_ctrl() {
        if (ctrl_ >= 0) close(ctrl_);
        ctrl_ = -1;
    }
    const seen& got() const { return seen_; }
    // Whether the reply (and what of the extra bytes is not held) has gone out.
    bool replied() const { return replied_; }
    void release() { released_ = true; }

    void serve(script s) {
        thread_ = std::thread([this, s] { run(s); });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run(script s) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return;
        ctrl_ = accept(listener_, nullptr, nullptr);
        bytes head = read_some(ctrl_, 2, 2000);
        if (head.size() < 2) return;
        seen_.offer = head;
        bytes methods = read_some(ctrl_, head[1], 2000);
        seen_.offer.insert(seen_.offer.end(), methods.begin(), methods.end());
        uint8_t choice[2] = {5, s.method};
        send(ctrl_, choice, 2, MSG_NOSIGNAL);
        if (s.method == 0xFF) return;
        if (s.method == 2 || s.method == 219) {
            seen_.auth = read_some(ctrl_, 2, 500);
            if (seen_.auth.size() < 2) return;
            bytes user = read_some(ctrl_, seen_.auth[1], 500);
            seen_.auth.insert(seen_.auth.end(), user.begin(), user.end());
            bytes rest = read_some(ctrl_, s.method == 2 ? 1 : 20, 500);
            seen_.auth.insert(seen_.auth.end(), rest.begin(), rest.end());
            if (s.method == 2 && rest.size() == 1) {
                bytes pass = read_some(ctrl_, rest[0], 500);
                seen_.auth.insert(seen_.auth.end(), pass.begin(), pass.end());
            }
            uint8_t status[2] = {1, s.auth_status};
            send(ctrl_, status, 2, MSG_NOSIGNAL);
            if (s.auth_status != 0) return;
        }
        seen_.request = read_some(ctrl_, 10, 2000);
        uint8_t reply[10] = {5, s.rep, 0, s.atyp, 127, 0, 0, 1, 0, 0};
        if (s.bnd_zero) std::memset(reply + 4, 0, 4);
        uint16_t up = htons(static_cast<uint16_t>(port_of(udp_)));
        std::memcpy(reply + 8, &up, 2);
        send(ctrl_, reply, 10, MSG_NOSIGNAL);
        const size_t now = s.extra.size() - static_cast<size_t>(s.extra_held);
        if (now > 0) send(ctrl_, s.extra.data(), now, MSG_NOSIGNAL);
        replied_ = true;
        if (s.extra_held == 0) return;
        for (int i = 0; i < 500 && !released_; ++i) usleep(10000);
        send(ctrl_, s.extra.data() + now, s.extra.size() - now, MSG_NOSIGNAL);
    }

    int listener_ = -1;
    int udp_ = -1;
    int ctrl_ = -1;
    seen seen_;
    std::atomic<bool> replied_{false};
    std::atomic<bool> released_{false};
    std::thread thread_;
};

}  // namespace relay_test
