// The datagram input device: announces the gateway to the UI program's info socket and takes
// input words from that socket only.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/log.h"
#include "framework/sockreg.h"
#include "qd/input/input.h"

namespace {

bool is_socket(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool unix_address(const std::string& path, sockaddr_un& sa) {
    sa = {};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path)) return false;
    std::memcpy(sa.sun_path, path.data(), path.size());
    return true;
}

}  // namespace

device_ptr uinput_device::create(int index, const std::string& info_dir) {
    std::string path = info_dir + "/.vubinfo" + std::to_string(index);
    if (!is_socket(path)) {
        if (index != 0) return nullptr;
        path = info_dir + "/.vubinfo";
        if (!is_socket(path)) return nullptr;
    }
    sockaddr_un peer;
    if (!unix_address(path, peer)) return nullptr;

    std::unique_ptr<uinput_device> d(new uinput_device());
    d->peer_ = path;
    d->fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (d->fd_ < 0) {
        LOGSYSERR(2);
        return nullptr;
    }
    // Own address in the abstract name space: a zero byte, then the name.
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    int len = std::snprintf(own.sun_path + 1, sizeof(own.sun_path) - 1, ".uinput%dp%d", index,
                            int(getpid()));
    socklen_t own_len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(len));
    if (bind(d->fd_, reinterpret_cast<sockaddr*>(&own), own_len) < 0) {
        LOGSYSERR(2);
        return nullptr;
    }
    char hello[32];
    int n = std::snprintf(hello, sizeof(hello), "qd%d ready\n", index);
    ssize_t sent = sendto(d->fd_, hello, size_t(n), MSG_NOSIGNAL,
                          reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
    if (sent != n) {
        LOGSYSERR(2);
        return nullptr;
    }
    if (register_sock(d->fd_, SOCK_EV_READ, d.get(), on_input) < 0) return nullptr;
    DLOG(0, "vubui path: %s, dev->ctl_fd: %d", path.c_str(), d->fd_);
    return d;
}

device_ptr uinput_init(int index) {
    return uinput_device::create(index, "/tmp");
}

uinput_device::~uinput_device() {
    if (fd_ >= 0) {
        unregister_sock(fd_, this, on_input);
        ::close(fd_);
    }
}

void uinput_device::on_input(void* arg, int, int fd) {
    auto* d = static_cast<uinput_device*>(arg);
    DLOG(0, "SOCKIN");
    char buf[256];
    sockaddr_un from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = recvfrom(fd, buf, 255, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) LOGSYSERR(2);
        return;
    }
    // Words count only when they come from the info socket this device announced itself to.
    size_t path_room = from_len > offsetof(sockaddr_un, sun_path)
                           ? size_t(from_len) - offsetof(sockaddr_un, sun_path)
                           : 0;
    std::string_view sender(from.sun_path, strnlen(from.sun_path, path_room));
    if (from.sun_family != AF_UNIX || path_room == 0 || sender != d->peer_) {
        DLOG(1, "input from an unexpected peer dropped");
        return;
    }
    if (n > 0 && ::write(2, buf, size_t(n)) < 0) {
        // The echo on standard error is only a trace.
    }
    if (!d->cb_) return;
    auto ev = parse_input_word(std::string_view(buf, size_t(n)), false);
    if (ev) d->deliver(std::move(*ev));
}

int uinput_device::write(int, std::span<const uint8_t> buf) {
    auto ev = input_event_from(buf);
    if (!ev) {
        LOGFAIL(2);
        return -1;
    }
    size_t len = ev->data ? ev->len : 0;
    sockaddr_un peer;
    if (!unix_address(peer_, peer)) return -1;
    ssize_t sent = sendto(fd_, ev->data, len, MSG_NOSIGNAL | MSG_DONTWAIT,
                          reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
    if (sent != ssize_t(len)) {
        LOGSYSERR(2);
        return -1;
    }
    std::fprintf(stderr, "%.*s\nret_len=%d, event_len=%d\n", int(len),
                 reinterpret_cast<const char*>(ev->data), int(sent), int(len));
    return int(len);
}
