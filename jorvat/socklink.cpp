#include "jorvat/socklink.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "framework/log.h"
#include "framework/ratelimit.h"
#include "framework/sockreg.h"
#include "framework/sockutil.h"
#include "platform/syscfg/syscfg.h"

namespace {
constexpr int EAGAIN_RETRIES = 5;
log_limiter g_input_log(20, 10000);
log_limiter g_peer_log(100, 10000);
}  // namespace

void log_peer_text(const char* function, const char* prefix, std::string_view text) {
    uint32_t held = 0;
    if (!g_peer_log.allow(&held)) return;
    if (held != 0)
        __debug_log(4, function, __FILE_NAME__, __LINE__, "%u similar lines not logged", held);
    __debug_log(4, function, __FILE_NAME__, __LINE__, "%s%.*s", prefix,
                static_cast<int>(text.size()), text.data());
}

void log_long_line() {
    uint32_t held = 0;
    if (g_input_log.allow(&held)) {
        if (held != 0) DEBUG_LOG(2, "%u similar lines not logged", held);
        DEBUG_LOG(2, "FAILED");
    }
}

int unix_datagram_sock_create(int fd, const char* path) {
    sockaddr_un a{};
    if (std::strlen(path) >= sizeof(a.sun_path)) {
        errno = ENAMETOOLONG;
        DEBUG_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    const bool own = fd < 0;
    if (own) fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path);
    unlink(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        if (own) close(fd);
        return -1;
    }
    return fd;
}

int callback_init(callback* link, const char* path, int datagram) {
    int fd = datagram != 0 ? unix_datagram_sock_create(-1, path) : unix_connect(-1, path);
    if (fd < 0) {
        DEBUG_LOG(2, "FAILED");
        return -1;
    }
    if (register_sock(fd, SOCK_EV_READ, link, info_callback) < 0) {
        DEBUG_LOG(2, "FAILED");
        close(fd);
        return -1;
    }
    link->descriptor = fd;
    link->datagram = datagram != 0;
    return fd;
}

callback* callback_create(void* owner, const char* path, int datagram) {
    auto* link = new (std::nothrow) callback;
    if (link == nullptr) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return nullptr;
    }
    if (callback_init(link, path, datagram) < 0) {
        delete link;
        return nullptr;
    }
    link->owner = owner;
    return link;
}

void callback_close(callback* link) {
    if (link == nullptr || link->descriptor < 0) return;
    unregister_sock(link->descriptor, link, info_callback);
    close(link->descriptor);
    link->descriptor = -1;
}

void set_default_path(callback* link, const char* path) {
    if (link == nullptr) return;
    link->destination = sockaddr_un{};
    link->destination.sun_family = AF_UNIX;
    std::strncpy(link->destination.sun_path, path, sizeof(link->destination.sun_path) - 1);
    link->destination_length = sizeof(link->destination);
}

int unix_write(callback* link, std::string_view text) {
    DEBUG_LOG(4, "write %.*s", static_cast<int>(text.size()), text.data());
    return _unix_write(link, text, 1);
}

int _unix_write(callback* link, std::string_view text, int newline) {
    if (link == nullptr || link->descriptor < 0) return -1;
    char buf[LINK_SEND_MAX + 2] = {};
    const size_t n = text.size() < LINK_SEND_MAX ? text.size() : LINK_SEND_MAX;
    std::memcpy(buf, text.data(), n);
    buf[n] = newline != 0 ? '\n' : 0;
    const sockaddr* to = link->destination_length != 0
                             ? reinterpret_cast<const sockaddr*>(&link->destination)
                             : nullptr;
    for (int attempt = 0;; ++attempt) {
        ssize_t r = sendto(link->descriptor, buf, n + 1, MSG_DONTWAIT | MSG_NOSIGNAL, to,
                           to != nullptr ? link->destination_length : 0);
        if (r >= 0) return static_cast<int>(r);
        if (errno == EAGAIN && attempt < EAGAIN_RETRIES) continue;
        DEBUG_LOG(4, "sock %d: %m", link->descriptor);
        return -1;
    }
}

void info_callback(void* arg, int events, int fd) {
    auto* link = static_cast<callback*>(arg);
    if ((events & SOCK_EV_READ) == 0 && (events & SOCK_EV_ERROR) != 0 && !link->datagram) {
        // A hang-up without data: the peer is gone.
        callback_close(link);
        return;
    }
    if ((events & SOCK_EV_READ) == 0) return;
    char buf[LINK_RECV_MAX + 1] = {};
    ssize_t n = 0;
    for (int attempt = 0;; ++attempt) {
        n = recv(fd, buf, LINK_RECV_MAX, MSG_DONTWAIT);
        if (n >= 0) break;
        if (errno == EAGAIN && attempt < EAGAIN_RETRIES) continue;
        DEBUG_LOG(1, "SYS ERROR: %m");
        // A stream whose receive fails for good is as good as closed.
        if (errno != EAGAIN && !link->datagram) callback_close(link);
        return;
    }
    if (n == 0) {
        // On a stream the peer has closed: the link is closed too, so poll does not keep waking.
        if (!link->datagram) {
            DEBUG_LOG(4, "sock %d: peer closed", fd);
            callback_close(link);
        }
        return;
    }
    if (link->handler == nullptr) return;
    std::string_view text(buf, static_cast<size_t>(n));
    if (text.starts_with("MSG")) {
        link->handler(link->owner, text);
        return;
    }
    split_lines(text, [&](std::string_view line) { link->handler(link->owner, line); });
}

std::string_view chop(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

namespace {
std::string key_of(const char* format, va_list ap) {
    char key[255];
    int n = std::vsnprintf(key, sizeof(key), format, ap);
    if (n < 0) return {};
    return key;
}
}  // namespace

std::optional<std::string> get_syscfg(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string key = key_of(format, ap);
    va_end(ap);
    if (key.empty()) return std::nullopt;
    return getsyscfg(key);
}

int set_syscfg(const std::string& value, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string key = key_of(format, ap);
    va_end(ap);
    if (key.empty()) return -1;
    return setsyscfg(key, value);
}

long store_number(const std::optional<std::string>& value, long fallback) {
    if (!value) return fallback;
    return std::strtol(value->c_str(), nullptr, 0);
}
