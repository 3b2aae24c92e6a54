/*
 * Builds STUN Binding Requests, sends them over UDP and matches the answers to the requests that
 * caused them. A handler carries the socket, the server address, the ids of unanswered requests
 * and the last learned public address. Sending adds an id; taking the matching answer removes it
 * and stores the mapped address. The server has to be set before the first request, because both
 * the sending and the check of an answer's source read it.
 */
#include "qd/rtp/stunlib.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Reads errno itself, so it has to run before any call that may overwrite it; send_bindingreq, for
// one, reports before it closes the socket.
void error_message(const char* function, int line) {
    std::fprintf(stderr, "%s:%s():%d : %s\n", "stunlib", function, line, strerror(errno));
}
// The message names the line it was written at: where the driver tells failures apart by their
// error (the send failures), each case has a line of its own.
#define STUN_ERR() error_message(__func__, __LINE__)

}  // namespace

void stun_handler_init(stun_handler* h) {
    *h = stun_handler{};
}

void set_udp_socket(stun_handler* h, int fd) {
    h->udp = fd;
}

void set_stun_servaddr(stun_handler* h, const sockaddr_in* addr, socklen_t* len) {
    // len may be null; it is only corrected to the IPv4 address size and does not limit the copy.
    if (len && *len != sizeof(sockaddr_in)) *len = sizeof(sockaddr_in);
    h->server = *addr;
}

void stun_getNatAddress(const stun_handler* h, sockaddr_in* out, socklen_t* len) {
    if (len && *len != sizeof(sockaddr_in)) *len = sizeof(sockaddr_in);
    *out = h->public_addr;
}

void printaddr(const sockaddr_in* addr) {
    std::printf("%s \n", inet_ntoa(addr->sin_addr));
}

int sendmessage(int fd, const void* buf, int len, const sockaddr_in* addr) {
    // An empty or negative length comes straight back, so a result of 0 means that nothing was
    // sent.
    if (len < 1) return len;
    auto* p = static_cast<const char*>(buf);
    int done = 0;
    while (done < len) {
        ssize_t n = sendto(fd, p + done, static_cast<size_t>(len - done), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(addr), sizeof(*addr));
        if (n < 0) {
            if (errno == ECONNREFUSED)
                STUN_ERR();
            else if (errno == EHOSTDOWN)
                STUN_ERR();
            else if (errno == EHOSTUNREACH)
                STUN_ERR();
            else if (errno == EAFNOSUPPORT)
                STUN_ERR();
            else
                STUN_ERR();
            return -1;
        }
        done += static_cast<int>(n);
    }
    return len;
}

int send_bindingreq(stun_handler* h) {
    if (h->udp == -1) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            STUN_ERR();
            return -1;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
            STUN_ERR();
            close(fd);
            return -1;
        }
        // Stored only once the bind has worked, so after a failure udp is still -1 and the next
        // request tries again with a new socket.
        h->udp = fd;
    }
    StunMessage msg;
    const StunAtrString none{};
    stunBuildReqSimple(&msg, none, false, false, 0);
    char buf[2048];
    unsigned int len = stunEncodeMessage(msg, buf, sizeof(buf), none, false);
    std::array<unsigned char, 16> id;
    std::memcpy(id.data(), msg.msgHdr.id, 16);
    // The id is recorded before the datagram leaves, so the answer finds it. Beyond four ids the
    // oldest goes: after a fifth unanswered request, an answer to the first is ignored.
    h->outstanding.push_back(id);
    while (h->outstanding.size() > STUN_OUTSTANDING) h->outstanding.pop_front();
    std::printf("About to send msg of len %u to ", len);
    printaddr(&h->server);
    return sendmessage(h->udp, buf, static_cast<int>(len), &h->server);
}

void send_bindingreq_cb(void* h) {
    send_bindingreq(static_cast<stun_handler*>(h));
}

int stun_take_binding_response(stun_handler* h, std::span<const uint8_t> datagram,
                               const sockaddr_in& from) {
    // Both sides are in network byte order and compare directly. A result of 0 tells the caller
    // that the datagram is something else and may still be handled as such.
    if (from.sin_addr.s_addr != h->server.sin_addr.s_addr || from.sin_port != h->server.sin_port)
        return 0;
    StunMessage msg{};
    if (!stunParseMessage(reinterpret_cast<const char*>(datagram.data()),
                          static_cast<unsigned int>(datagram.size()), msg, false))
        return 0;
    if (msg.msgHdr.msgType != BindResponseMsg || !msg.hasMappedAddress) return 0;
    auto it = h->outstanding.begin();
    for (; it != h->outstanding.end(); ++it)
        if (std::memcmp(it->data(), msg.msgHdr.id, 16) == 0) break;
    if (it == h->outstanding.end()) return 0;
    // With the id gone, a repeated copy of the same answer ends in the search above and changes
    // nothing.
    h->outstanding.erase(it);
    h->public_addr = sockaddr_in{};
    h->public_addr.sin_family = AF_INET;
    h->public_addr.sin_port = htons(msg.mappedAddress.ipv4.port);
    h->public_addr.sin_addr.s_addr = htonl(msg.mappedAddress.ipv4.addr);
    return static_cast<int>(datagram.size());
}

int recv_bindingresp(stun_handler* h) {
    if (h->udp == -1) {
        errno = EBADF;
        STUN_ERR();
        return -1;
    }
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    ssize_t n =
        recvfrom(h->udp, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    // A datagram that fills the buffer may have been cut short, so 2047 bytes is the longest one
    // accepted. An empty socket also ends here, with -1, because the read does not wait.
    if (n < 0 || n >= static_cast<ssize_t>(sizeof(buf))) {
        if (n >= 0) errno = EMSGSIZE;
        STUN_ERR();
        return -1;
    }
    return stun_take_binding_response(h, {buf, static_cast<size_t>(n)}, from);
}

void stun_trysend(int fd, int ttl, const sockaddr_in* addr, int, int count) {
    int t = ttl + 1;
    if (setsockopt(fd, IPPROTO_IP, IP_TTL, &t, sizeof(t)) < 0) {
        STUN_ERR();
        return;
    }
    int restore = 255;
    for (int i = 0; i < count; ++i) {
        std::fprintf(stderr, " send try(ttl=%d) to %s:%d \n", t, inet_ntoa(addr->sin_addr),
                     ntohs(addr->sin_port));
        if (sendto(fd, "ha", 2, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(addr),
                   sizeof(*addr)) < 0) {
            STUN_ERR();
            // The TTL belongs to the socket, which the caller goes on using for media; left low,
            // it would make later packets expire on their way.
            setsockopt(fd, IPPROTO_IP, IP_TTL, &restore, sizeof(restore));
            return;
        }
    }
    if (setsockopt(fd, IPPROTO_IP, IP_TTL, &restore, sizeof(restore)) < 0) STUN_ERR();
}
