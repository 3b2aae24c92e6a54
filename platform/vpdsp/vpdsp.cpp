#include "platform/vpdsp/vpdsp.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/vpdsp/vpdsp_wire.h"

namespace {

using namespace vpdsp_wire;

constexpr uint8_t V = VPDSP_NODE_VOICE, C = VPDSP_NODE_CTL, G = VPDSP_NODE_GPIO;

// Several requests declare another size in their number than they pass: the DSP type text is
// longer than 4 bytes, the pin write passes 8 bytes, the pin read is written back, DTMF
// generation may pass no argument at all.
constexpr vpdsp_request_info kRequests[] = {
    {VPDSP_REQ_CODEC, "codec", 4, 0, false, V},
    {VPDSP_REQ_TONE, "tone", 4, 0, false, V | C},
    {VPDSP_REQ_VAD, "vad", 4, 0, false, V},
    {VPDSP_REQ_THRESHOLD, "read-threshold", 4, 0, false, V},
    {VPDSP_REQ_CONFERENCE, "conference", 4, 0, false, V},
    {VPDSP_REQ_CAPS, "capabilities", 0, 4, false, V},
    {VPDSP_REQ_TYPE, "dsp-type", 0, VPDSP_TYPE_SIZE, false, V},
    {VPDSP_REQ_RING, "ring", 4, 0, false, C},
    {VPDSP_REQ_DTMF_GEN, "dtmf-generate", 4, 0, true, C},
    {VPDSP_REQ_DTMF_DETECT, "dtmf-detect", 4, 0, false, C},
    {VPDSP_REQ_PIN_WRITE, "pin-write", 8, 0, false, C},
    {VPDSP_REQ_PIN_READ, "pin-read", 4, 4, false, C},
    {VPDSP_REQ_PIN_CONFIG, "pin-config", 4, 0, false, C},
    {GPIO_REQ_READ, "gpio-read", 8, 8, false, G},
    {GPIO_REQ_WRITE, "gpio-write", 8, 0, false, G},
    {GPIO_REQ_IRQ, "gpio-irq", 8, 0, false, G},
    {GPIO_REQ_IRQ_VALUE1, "gpio-irq-value1", 8, 0, false, G},
    {GPIO_REQ_IRQ_VALUE2, "gpio-irq-value2", 8, 0, false, G},
};

constexpr int kReplyTimeoutMs = 3000;

// Records descriptor -> requests descriptor + 1 (0: not a simulated node). Plain atomic loads,
// so that read, write and ioctl stay usable from a signal handler.
constexpr int kMaxFd = 16384;
std::atomic<int> g_request_fd[kMaxFd];

int connect_node(const char* path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof(sa.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(sa.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// One message within the reply time-out; its length, or -1 with errno.
ssize_t recv_reply(int fd, uint8_t* buf, size_t len) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int n = poll(&p, 1, kReplyTimeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        ssize_t r = recv(fd, buf, len, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r == 0) {
            errno = EPIPE;
            return -1;
        }
        return r;
    }
}

bool send_all(int fd, const std::vector<uint8_t>& m) {
    for (;;) {
        ssize_t r = send(fd, m.data(), m.size(), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        return r == ssize_t(m.size());
    }
}

int open_simulated(const char* path, int flags) {
    int data = connect_node(path);
    if (data < 0) return -1;
    int req = -1;
    auto fail = [&](int e) {
        close(data);
        if (req >= 0) close(req);
        errno = e;
        return -1;
    };
    uint8_t access = uint8_t(flags & O_ACCMODE);
    if (access > 2) return fail(EINVAL);
    if (!send_all(data, encode_hello({KIND_RECORDS, access, 0}))) return fail(errno ? errno : EIO);
    uint8_t buf[64];
    ssize_t n = recv_reply(data, buf, sizeof(buf));
    if (n < 0) return fail(errno);
    auto id = decode_ack({buf, size_t(n)});
    if (!id) return fail(EPROTO);
    req = connect_node(path);
    if (req < 0) return fail(errno);
    if (!send_all(req, encode_hello({KIND_REQUESTS, 0, *id}))) return fail(errno ? errno : EIO);
    n = recv_reply(req, buf, sizeof(buf));
    if (n < 0) return fail(errno);
    auto ack = decode_reply({buf, size_t(n)});
    if (!ack || ack->result != 0) return fail(ack ? ack->error : EPROTO);
    if (data >= kMaxFd) return fail(EMFILE);
    if (flags & O_NONBLOCK) fcntl(data, F_SETFL, fcntl(data, F_GETFL) | O_NONBLOCK);
    g_request_fd[data].store(req + 1);
    return data;
}

int request_fd(int fd) {
    if (fd < 0 || fd >= kMaxFd) return -1;
    return g_request_fd[fd].load() - 1;
}

}  // namespace

std::span<const vpdsp_request_info> vpdsp_requests() {
    return kRequests;
}

const vpdsp_request_info* vpdsp_request_find(uint32_t number) {
    for (const auto& r : kRequests)
        if (r.number == number) return &r;
    return nullptr;
}

std::string vpdsp_base() {
    const char* e = std::getenv("VPDSP_DEV");
    return e && *e ? e : "/dev/vpdsp";
}

std::string vpdsp_voice_path(int channel) {
    return vpdsp_base() + std::to_string(channel);
}
std::string vpdsp_ctl_path(int channel) {
    return vpdsp_base() + "ctl" + std::to_string(channel);
}

int vpdsp_open(const char* path, int flags) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) return open_simulated(path, flags);
    return open(path, flags | O_CLOEXEC);
}

ssize_t vpdsp_read(int fd, void* buf, size_t len) {
    if (request_fd(fd) < 0) return read(fd, buf, len);
    for (;;) {
        ssize_t r = recv(fd, buf, len, 0);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

ssize_t vpdsp_read_records(int fd, uint8_t* buf, size_t size, size_t count, size_t* lens) {
    if (count == 0) return 0;
    if (request_fd(fd) < 0) {
        ssize_t r;
        do {
            r = read(fd, buf, size);
        } while (r < 0 && errno == EINTR);
        if (r >= 0) lens[0] = size_t(r);
        return r < 0 ? -1 : 1;
    }
    constexpr size_t kBatch = 64;
    count = std::min(count, kBatch);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (size_t i = 0; i < count; ++i) {
        iov[i] = {buf + i * size, size};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do {
        n = recvmmsg(fd, msgs, unsigned(count), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    for (int i = 0; i < n; ++i) {
        lens[i] = msgs[i].msg_len;
        // After the end of the node every further slot reads as another end: one is enough.
        if (lens[i] == 0) return i + 1;
    }
    return n;
}

ssize_t vpdsp_write(int fd, const void* buf, size_t len) {
    if (request_fd(fd) < 0) return write(fd, buf, len);
    for (;;) {
        ssize_t r = send(fd, buf, len, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

int vpdsp_ioctl(int fd, uint32_t request, void* arg) {
    int req = request_fd(fd);
    if (req < 0) return ioctl(fd, (unsigned long)request, arg);
    const vpdsp_request_info* info = vpdsp_request_find(request);
    if (!info) {
        errno = ENOTTY;
        return -1;
    }
    if (!arg && !info->null_arg_ok) {
        errno = EFAULT;
        return -1;
    }
    // No allocation on this path: a prompt player may send its requests from a signal handler.
    uint8_t msg[REQUEST_HEADER + 255];
    put32(msg, request);
    put32(msg + 4, arg ? FLAG_ARG : 0);
    size_t len = REQUEST_HEADER;
    if (arg && info->in_bytes) {
        std::memcpy(msg + REQUEST_HEADER, arg, info->in_bytes);
        len += info->in_bytes;
    }
    // A request and its reply are one exchange: a signal handler that sends its own request on
    // the same node must not come between them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    ssize_t sent;
    do {
        sent = send(req, msg, len, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    uint8_t reply[REPLY_HEADER + 255];
    ssize_t n = -1;
    if (sent == ssize_t(len)) {
        n = recv_reply(req, reply, sizeof(reply));
    } else if (sent >= 0) {
        errno = EIO;
    }
    int saved = errno;
    // A reply that comes late would answer the next request: the node is unusable from here on.
    if (n < 0 && saved == ETIMEDOUT) shutdown(req, SHUT_RDWR);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    if (n < 0) return -1;
    if (size_t(n) < REPLY_HEADER) {
        errno = EPROTO;
        return -1;
    }
    int32_t result = int32_t(get32(reply));
    int32_t error = int32_t(get32(reply + 4));
    if (result < 0) {
        errno = error ? error : EIO;
        return -1;
    }
    if (arg && info->out_bytes) {
        // Never more than the table allows for this request.
        size_t take = std::min<size_t>(size_t(n) - REPLY_HEADER, info->out_bytes);
        std::memcpy(arg, reply + REPLY_HEADER, take);
    }
    return result;
}

int vpdsp_poll(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, timeout_ms);
    if (n <= 0) return n;
    return p.revents;
}

int vpdsp_close(int fd) {
    if (fd >= 0 && fd < kMaxFd) {
        int req = g_request_fd[fd].exchange(0) - 1;
        if (req >= 0) close(req);
    }
    return close(fd);
}

bool vpdsp_is_simulated(int fd) {
    return request_fd(fd) >= 0;
}
