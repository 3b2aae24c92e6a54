// A plain UDP socket on loopback that plays the far end of an RTP session in the tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace qdmedia_test {

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Reads one datagram from a socket that has IP_RECVTTL on; *ttl gets the TTL it arrived with
// (-1 when the control data had none). Returns recvmsg's result.
inline ssize_t recv_with_ttl(int fd, char* buf, size_t len, int flags, int* ttl) {
    char control[64];
    iovec iov{buf, len};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd, &m, flags);
    *ttl = -1;
    if (n >= 0 && CMSG_FIRSTHDR(&m) != nullptr)
        std::memcpy(ttl, CMSG_DATA(CMSG_FIRSTHDR(&m)), sizeof(*ttl));
    return n;
}

inline uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}

class UdpPeer {
  public:
    UdpPeer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    ~UdpPeer() { close(fd_); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    int fd() const { return fd_; }
    sockaddr_in address() const { return loopback(local_port(fd_)); }
    void send_to(uint16_t port, const std::vector<uint8_t>& d) const {
        sockaddr_in to = loopback(port);
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    // Every datagram waiting.
    std::vector<std::vector<uint8_t>> drain() const {
        std::vector<std::vector<uint8_t>> out;
        uint8_t buf[4096];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof(buf), 0);
            if (n < 0) break;
            out.emplace_back(buf, buf + n);
        }
        return out;
    }

  private:
    int fd_ = -1;
};

// An RTP packet: version 2, payload type, sequence, timestamp, SSRC, payload bytes.
inline std::vector<uint8_t> rtp_bytes(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc,
                                      size_t payload = 160) {
    std::vector<uint8_t> p(12 + payload, 0xD5);
    p[0] = 0x80;
    p[1] = pt;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
        p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
    return p;
}

inline uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace qdmedia_test
