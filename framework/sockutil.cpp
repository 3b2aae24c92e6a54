#include "framework/sockutil.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "framework/log.h"
#include "framework/netaddr.h"
#include "framework/util.h"

namespace {

// A socket this module opened: closed unless released to the caller.
class OwnSocket {
  public:
    OwnSocket(int given, bool given_valid, int type, int protocol, int family = AF_INET)
        : fd_(given) {
        if (!given_valid) {
            fd_ = socket(family, type, protocol);
            owned_ = fd_ >= 0;
        }
    }
    ~OwnSocket() {
        if (owned_ && fd_ >= 0) close(fd_);
    }
    OwnSocket(const OwnSocket&) = delete;
    OwnSocket& operator=(const OwnSocket&) = delete;
    int fd() const { return fd_; }
    bool owned() const { return owned_; }
    int release() {
        owned_ = false;
        return fd_;
    }

  private:
    int fd_;
    bool owned_ = false;
};

bool is_ipv4(const sockaddr* address) {
    return address != nullptr && address->sa_family == AF_INET;
}

const sockaddr_in* as_in(const sockaddr* address) {
    return reinterpret_cast<const sockaddr_in*>(address);
}

bool set_linger(int fd) {
    linger l{1, 5};
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) == 0;
}

bool set_reuseaddr(int fd) {
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
}

bool make_unix_address(const char* path, sockaddr_un* out) {
    if (path == nullptr) return false;
    size_t n = strlen(path);
    if (n == 0 || n >= sizeof(out->sun_path)) return false;
    *out = sockaddr_un{};
    out->sun_family = AF_UNIX;
    memcpy(out->sun_path, path, n);
    return true;
}

// One decimal number of at most max, blanks before it accepted; advances *p.
bool parse_number(const char** p, unsigned long max, unsigned long* out) {
    const char* s = *p;
    while (*s == ' ' || *s == '\t') ++s;
    if (*s < '0' || *s > '9') return false;
    unsigned long v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + static_cast<unsigned long>(*s - '0');
        if (v > max) return false;
        ++s;
    }
    *out = v;
    *p = s;
    return true;
}

}  // namespace

int tcp_connect(int fd, const sockaddr* address, socklen_t length) {
    if (!is_ipv4(address) || !is_valid_addr(address, length)) {
        LOGFAIL(0);
        return -1;
    }
    OwnSocket s(fd, fd > 0, SOCK_STREAM, IPPROTO_TCP);
    if (s.fd() < 0) {
        LOGSYSERR(0);
        return -1;
    }
    if (!set_linger(s.fd()) || connect(s.fd(), address, sizeof(sockaddr_in)) < 0) {
        LOGSYSERR(0);
        if (s.owned()) DLOG(0, "close %d", s.fd());
        return -1;
    }
    return s.release();
}

int tcp_bind(int fd, const sockaddr* address, socklen_t length) {
    if (!is_ipv4(address) || !is_valid_addr(address, length)) {
        LOGFAIL(0);
        return -1;
    }
    OwnSocket s(fd, fd > 0, SOCK_STREAM, IPPROTO_TCP);
    if (s.fd() < 0 || !set_reuseaddr(s.fd()) || bind(s.fd(), address, sizeof(sockaddr_in)) < 0) {
        LOGSYSERR(0);
        return -1;
    }
    return s.release();
}

int tcp_listen(int fd, const sockaddr* address, socklen_t length) {
    int s = tcp_bind(fd, address, length);
    if (s < 0) return -1;
    if (!set_linger(s) || listen(s, 8) < 0) {
        LOGSYSERR(0);
        if (fd <= 0) close(s);
        return -1;
    }
    return s;
}

int udp_connect(int fd, const sockaddr* address, socklen_t length) {
    if (!is_ipv4(address) || !is_valid_addr(address, length)) {
        LOGFAIL(0);
        return -1;
    }
    OwnSocket s(fd, fd > 0, SOCK_DGRAM, IPPROTO_UDP);
    if (s.fd() < 0 || connect(s.fd(), address, sizeof(sockaddr_in)) < 0) {
        LOGSYSERR(0);
        return -1;
    }
    return s.release();
}

int udp_bind(int fd, sockaddr* address, socklen_t length) {
    if (!is_ipv4(address) || !is_valid_addr(address, length)) {
        LOGFAIL(0);
        return -1;
    }
    auto* in = reinterpret_cast<sockaddr_in*>(address);
    OwnSocket s(fd, fd > 0, SOCK_DGRAM, IPPROTO_UDP);
    if (s.fd() < 0) {
        LOGSYSERR(0);
        return -1;
    }
    if (is_multicast_addr(address, length) == 1) {
        // Several receivers of one group share the port.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = in->sin_port;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        ip_mreq mreq{};
        mreq.imr_multiaddr = in->sin_addr;
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        if (!set_reuseaddr(s.fd()) ||
            bind(s.fd(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) < 0 ||
            setsockopt(s.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0) {
            LOGSYSERR(0);
            return -1;
        }
        return s.release();
    }
    if (in->sin_port != 0) {
        if (bind(s.fd(), address, sizeof(sockaddr_in)) < 0) {
            LOGSYSERR(0);
            return -1;
        }
        return s.release();
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned port = fw_random() & 0xffff;
        if (port < 5000) port += 5000;
        in->sin_port = htons(static_cast<uint16_t>(port));
        if (bind(s.fd(), address, sizeof(sockaddr_in)) == 0) return s.release();
        if (errno != EADDRINUSE) break;
    }
    LOGSYSERR(0);
    in->sin_port = 0;
    return -1;
}

int unix_listen(int fd, const char* path) {
    sockaddr_un addr;
    if (!make_unix_address(path, &addr)) {
        LOGFAIL(0);
        return -1;
    }
    OwnSocket s(fd, fd >= 0, SOCK_STREAM, 0, AF_UNIX);
    if (s.fd() < 0) {
        LOGSYSERR(0);
        return -1;
    }
    // What an earlier run left behind is removed; any other kind of file at the path is kept
    // (and the bind below fails on it).
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path);
    if (bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
        listen(s.fd(), 1) < 0) {
        LOGSYSERR(0);
        return -1;
    }
    return s.release();
}

int unix_connect(int fd, const char* path) {
    sockaddr_un addr;
    if (!make_unix_address(path, &addr)) {
        LOGFAIL(0);
        return -1;
    }
    OwnSocket s(fd, fd >= 0, SOCK_STREAM, 0, AF_UNIX);
    if (s.fd() < 0 || connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        LOGSYSERR(0);
        return -1;
    }
    return s.release();
}

int send_ctlmsg(int fd, const ctlmsg* message) {
    if (message == nullptr || message->fd_count < 0 ||
        (message->fd_count > 0 && message->fds == nullptr) ||
        (message->data_length > 0 && message->data == nullptr)) {
        LOGFAIL(0);
        return -1;
    }
    size_t name_length = strnlen(message->name, CTLMSG_NAME_MAX - 1);
    char name[CTLMSG_NAME_MAX] = {};
    memcpy(name, message->name, name_length);
    iovec iov[2] = {{name, name_length + 1}, {message->data, message->data_length}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = message->data_length > 0 ? 2 : 1;
    std::vector<unsigned char> control;
    if (message->fd_count > 0) {
        size_t bytes = sizeof(int) * static_cast<size_t>(message->fd_count);
        control.assign(CMSG_SPACE(bytes), 0);
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(bytes);
        memcpy(CMSG_DATA(cm), message->fds, bytes);
    }
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
        LOGSYSERR(0);
        return -1;
    }
    return static_cast<int>(n);
}

int recv_ctlmsg(int fd, ctlmsg* message) {
    if (message == nullptr || message->fd_count < 0 ||
        (message->fd_count > 0 && message->fds == nullptr)) {
        LOGFAIL(0);
        return -1;
    }
    unsigned char buffer[CTLMSG_MAX];
    iovec iov{buffer, sizeof(buffer)};
    size_t room = sizeof(int) * static_cast<size_t>(message->fd_count);
    std::vector<unsigned char> control(CMSG_SPACE(room > 0 ? room : sizeof(int)), 0);
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
        LOGSYSERR(0);
        return -1;
    }
    // Collect what came; descriptors beyond the caller's room are closed at once.
    std::vector<int> got;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int d;
            memcpy(&d, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
            got.push_back(d);
        }
    }
    auto drop_all = [&] {
        for (int d : got) close(d);
    };
    size_t limit =
        static_cast<size_t>(n) < CTLMSG_NAME_MAX ? static_cast<size_t>(n) : CTLMSG_NAME_MAX;
    const void* nul = memchr(buffer, 0, limit);
    if (nul == nullptr) {
        // No terminated name at the start: not a message of ours.
        DLOG(0, "message without a name (%zd bytes) dropped", n);
        drop_all();
        return -1;
    }
    size_t name_length = static_cast<const unsigned char*>(nul) - buffer;
    memset(message->name, 0, sizeof(message->name));
    memcpy(message->name, buffer, name_length);
    size_t payload = static_cast<size_t>(n) - name_length - 1;
    if (payload > message->data_length) payload = message->data_length;
    if (payload > 0 && message->data == nullptr) payload = 0;
    if (payload > 0) memcpy(message->data, buffer + name_length + 1, payload);
    message->data_length = payload;
    int kept = 0;
    for (int d : got) {
        if (kept < message->fd_count)
            message->fds[kept++] = d;
        else
            close(d);
    }
    message->fd_count = kept;
    return static_cast<int>(n);
}

int broadcast(int fd, const void* buffer, size_t length, int flags, int port) {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
        LOGSYSERR(0);
        return -1;
    }
    ifi_info* list = get_ifi_info(fd, IFI_BROADCAST);
    int result = -1;
    for (ifi_info* i = list; i != nullptr; i = i->next) {
        if (!i->brdaddr) continue;
        sockaddr_in to = *i->brdaddr;
        to.sin_port = htons(static_cast<uint16_t>(port));
        ssize_t n = sendto(fd, buffer, length, flags | MSG_NOSIGNAL,
                           reinterpret_cast<sockaddr*>(&to), sizeof(to));
        result = static_cast<int>(n);
        if (n < 0) {
            LOGSYSERR(0);
            break;
        }
    }
    free_ifi_info(list);
    return result;
}

int wait_socket(int fd, short events, int timeout) {
    pollfd p{fd, events, 0};
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    int left = timeout;
    for (;;) {
        int n = poll(&p, 1, left);
        if (n > 0) return p.revents;
        if (n == 0) return 0;
        if (errno != EINTR) {
            LOGSYSERR(0);
            return -1;
        }
        if (timeout >= 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long spent =
                (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            left = spent >= timeout ? 0 : static_cast<int>(timeout - spent);
        }
    }
}

int getsockerr(int fd) {
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0) {
        LOGSYSERR(0);
        return -1;
    }
    return error;
}

const char* get_hostname() {
    static char name[255];
    if (gethostname(name, sizeof(name) - 1) < 0) {
        LOGSYSERR(0);
        return nullptr;
    }
    name[sizeof(name) - 1] = 0;
    return name;
}

int gethostaddr(const char* name, sockaddr* address) {
    if (address == nullptr) {
        LOGFAIL(0);
        return -1;
    }
    if (name == nullptr) name = get_hostname();
    if (name == nullptr) return -1;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &result);
    if (rc != 0 || result == nullptr) {
        DLOG(0, "cannot resolve %s: %s", name, gai_strerror(rc));
        return -1;
    }
    auto* in = reinterpret_cast<sockaddr_in*>(address);
    in->sin_family = AF_INET;
    in->sin_addr = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    return 0;
}

socklen_t socklen(const sockaddr* address) {
    return address != nullptr && address->sa_family == AF_UNIX ? sizeof(sockaddr_un)
                                                               : sizeof(sockaddr_in);
}

int getsockport(const sockaddr* address) {
    if (!is_ipv4(address)) return -1;
    return ntohs(as_in(address)->sin_port);
}

int setsockport(sockaddr* address, int port) {
    if (!is_ipv4(address)) return -1;
    reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(static_cast<uint16_t>(port));
    return port;
}

int sockcmp(const sockaddr* a, const sockaddr* b) {
    if (a == nullptr || b == nullptr || a->sa_family != b->sa_family) return -1;
    return memcmp(a, b, socklen(a));
}

int sockcpy(sockaddr* destination, const sockaddr* source) {
    if (destination == nullptr || !is_ipv4(source)) return -1;
    socklen_t n = socklen(source);
    memcpy(destination, source, n);
    return static_cast<int>(n);
}

int sockncpy(sockaddr* destination, size_t size, const sockaddr* source, socklen_t length) {
    if (destination == nullptr || !is_valid_addr(source, length)) return -1;
    socklen_t n = socklen(source);
    if (n > size) return -1;
    memcpy(destination, source, n);
    return static_cast<int>(n);
}

const char* sock_ntop_host(const sockaddr* address, socklen_t /*length*/) {
    static char text[128];
    if (!is_ipv4(address)) return nullptr;
    const sockaddr_in* in = as_in(address);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) return nullptr;
    if (in->sin_port != 0) {
        size_t used = strlen(text);
        snprintf(text + used, sizeof(text) - used, ":%d", ntohs(in->sin_port));
    }
    return text;
}

int sock_aton(const char* text, sockaddr* address, socklen_t* length) {
    if (text == nullptr || address == nullptr || length == nullptr || *length < sizeof(sockaddr_in))
        return -1;
    const char* p = text;
    uint32_t host = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned long octet;
        if (i > 0) {
            if (*p != '.') return -1;
            ++p;
        }
        if (!parse_number(&p, 255, &octet)) return -1;
        host = host << 8 | static_cast<uint32_t>(octet);
    }
    unsigned long port = 0;
    if (*p == ':') {
        ++p;
        if (!parse_number(&p, 65535, &port)) return -1;
    }
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(host);
    in.sin_port = htons(static_cast<uint16_t>(port));
    memcpy(address, &in, sizeof(in));
    *length = sizeof(in);
    return 0;
}

int parse_port(const char* text) {
    unsigned long port = 0;
    const char* p = text;
    if (p == nullptr || *p == ' ' || *p == '\t' || !parse_number(&p, 65535, &port) || *p != '\0' ||
        port == 0)
        return -1;
    return static_cast<int>(port);
}

bool is_valid_addr(const sockaddr* address, socklen_t length) {
    if (!is_ipv4(address)) return false;
    if (length == 0 || length >= sizeof(sockaddr_in)) return true;
    LOGFAIL(0);
    return false;
}

int is_multicast_addr(const sockaddr* address, socklen_t length) {
    if (!is_valid_addr(address, length)) return -1;
    uint32_t first = ntohl(as_in(address)->sin_addr.s_addr) >> 24;
    return first >= 224 && first <= 239 ? 1 : 0;
}
