#include "vub/core/qdcli.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "framework/sockutil.h"
#include "qd/proto/messages.h"
#include "vub/core/debug.h"

namespace {
using namespace qdproto;

void failed() {
    kdebug("FUNCTION FAILED");
}

// Writes the text of a refusing reply on standard error; the text is bounded by the reply's
// length, never by a terminator that may be missing.
void print_refusal(std::span<const uint8_t> reply) {
    const std::string text = reply.size() > 1 ? reply_text(reply) : std::string();
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.c_str());
}

using steady = std::chrono::steady_clock;

steady::time_point reply_deadline() {
    return steady::now() + std::chrono::milliseconds(QDCLI_REPLY_TIMEOUT_MS);
}

// Waits until fd is ready for events: 1 ready, 0 the deadline passed, -1 poll failed.
int wait_ready(int fd, short events, steady::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0) return 0;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r > 0) return 1;
    }
}

// 0 all sent, -1 failed, QDCLI_TIMED_OUT when qd took nothing until the deadline.
int send_all(int fd, const uint8_t* p, size_t n, steady::time_point deadline) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                const int r = wait_ready(fd, POLLOUT, deadline);
                if (r > 0) continue;
                if (r == 0) return QDCLI_TIMED_OUT;
            }
            kdebug("Error:%s", std::strerror(errno));
            return -1;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// 0 all read, -1 failed or ended, QDCLI_TIMED_OUT when the bytes did not come by the deadline.
int recv_all(int fd, uint8_t* p, size_t n, steady::time_point deadline) {
    while (n > 0) {
        const int ready = wait_ready(fd, POLLIN, deadline);
        if (ready == 0) return QDCLI_TIMED_OUT;
        if (ready < 0) return -1;
        const ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (r <= 0) return -1;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

// A stream socket whose connection attempt gives up after the reply time-out (a qd whose
// listening queue is full would otherwise hold connect for ever).
int bounded_socket(int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval tv{QDCLI_REPLY_TIMEOUT_MS / 1000, (QDCLI_REPLY_TIMEOUT_MS % 1000) * 1000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

class qd_client : public qdcli {
  public:
    struct session {
        int fd = -1;
        void* arg = nullptr;
        qdcli_session_info info;
    };

    ~qd_client() override {
        for (int i = 0; i < QDCLI_MAX_SESSIONS; ++i)
            if (sessions_[i]) close_session(i);
        if (control_fd_ >= 0) ::close(control_fd_);
    }

    int init(const char* address) {
        kdebug("qd_addr: %s", address);
        const int fd = qdcli_connect_addr(address);
        if (fd < 0) {
            failed();
            return -1;
        }
        return init_on(fd, address);
    }

    int init_on(int fd, const char* address) {
        kdebug("qd_addr: %s  socket=%d", address, fd);
        uint8_t buf[1024];
        const std::vector<uint8_t> req = encode_get_info();
        const int n = qdcli_send_packet(fd, req) < 0 ? -1 : qdcli_recv_packet(fd, buf);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        const std::span<const uint8_t> reply(buf, static_cast<size_t>(n));
        if (reply[0] != QD_MSG_GET_INFO_REPLY) {
            print_refusal(reply);
            ::close(fd);
            return -1;
        }
        if (decode_media_gateway_info(reply.subspan(1), info_, kMaxDevices) < 0) {
            ::close(fd);
            return -1;
        }
        kdebug("type: %s", info_.name.c_str());
        kdebug("ndev: %d", static_cast<int>(info_.devices.size()));
        for (const auto& d : info_.devices) {
            kdebug("#1: %s", d.name.c_str());
            for (size_t i = 0; i < d.formats.size(); ++i)
                kdebug("%d.%s", static_cast<int>(i), d.formats[i].name.c_str());
        }
        control_fd_ = fd;
        address_ = address;
        return 0;
    }

    const media_gateway_info* getinfo() override { return &info_; }

    int create_session(void* arg) override {
        if (lost_) return -1;
        int slot = 0;
        while (slot < QDCLI_MAX_SESSIONS && sessions_[slot]) ++slot;
        if (slot == QDCLI_MAX_SESSIONS) {
            failed();
            return -1;
        }
        const int fd = qdcli_connect_addr(address_.c_str());
        if (fd < 0) return -1;
        auto s = std::make_unique<session>();
        s->fd = fd;
        s->arg = arg;
        s->info.session_id = slot;
        sessions_[slot] = std::move(s);
        kdebug("ses_id=%d", slot);
        return slot;
    }

    int close_session(int slot) override {
        session* s = get(slot);
        if (s == nullptr) return -1;
        kdebug("ses_id=%d", slot);
        ::close(s->fd);
        for (size_t i = 0; i < s->info.channels.size(); ++i) kdebug("qdcli close session");
        sessions_[slot].reset();
        return 0;
    }

    const qdcli_session_info* get_session_info(int slot) override {
        session* s = get(slot);
        return s != nullptr ? &s->info : nullptr;
    }

    int open_channel(int slot, const channel_info& ci, void*) override {
        session* s = get(slot);
        if (s == nullptr) return -1;
        if (s->info.channels.size() >= QDCLI_MAX_CHANNELS) {
            failed();
            return -1;
        }
        auto req = encode_open_channel(ci, 255);
        if (!req) return -1;
        uint8_t buf[256];
        const int n = exchange(s->fd, *req, buf);
        if (n <= 0) return -1;
        const std::span<const uint8_t> reply(buf, static_cast<size_t>(n));
        if (reply[0] != QD_MSG_OPEN_CHANNEL_REPLY) {
            kdebug("%d", reply[0]);
            print_refusal(reply);
            return -1;
        }
        channel_info got;
        if (decode_channel_info(reply.subspan(1), got) < 0) return -1;
        s->info.channels.push_back(std::move(got));
        kdebug("channels in session(%d): %d", slot, static_cast<int>(s->info.channels.size()));
        return static_cast<int>(s->info.channels.back().channel_id);
    }

    int close_channel(int slot, uint32_t id) override {
        session* s = get(slot);
        const int idx = s != nullptr ? find(*s, id) : -1;
        if (idx < 0) return -1;
        if (simple(s->fd, encode_close_channel(id), QD_MSG_CLOSE_CHANNEL_ACK) != 0) return -1;
        s->info.channels.erase(s->info.channels.begin() + idx);
        kdebug("channel_id: %u", id);
        return 0;
    }

    const channel_info* get_channel_info(int slot, uint32_t id) override {
        session* s = get(slot);
        const int idx = s != nullptr ? find(*s, id) : -1;
        return idx >= 0 ? &s->info.channels[static_cast<size_t>(idx)] : nullptr;
    }

    int set_channel_info(int slot, uint32_t id, const channel_info& ci) override {
        session* s = get(slot);
        const int idx = s != nullptr ? find(*s, id) : -1;
        if (idx < 0) return -1;
        auto req = encode_set_channel_info(id, ci, 251);
        if (!req) return -1;
        uint8_t buf[256];
        const int n = exchange(s->fd, *req, buf);
        if (n <= 0) return -1;
        const std::span<const uint8_t> reply(buf, static_cast<size_t>(n));
        if (reply[0] != QD_MSG_SET_CHANNEL_INFO_REPLY) {
            print_refusal(reply);
            return -1;
        }
        channel_info got;
        if (reply.size() < 5 || decode_channel_info(reply.subspan(5), got) < 0) return -1;
        s->info.channels[static_cast<size_t>(idx)] = std::move(got);
        return 0;
    }

    int set_channel_enable(int slot, uint32_t id, int mode) override {
        session* s = get(slot);
        if (s == nullptr) return -1;
        return simple(s->fd, encode_set_channel_enable(id, static_cast<uint8_t>(mode)),
                      QD_MSG_SET_CHANNEL_ENABLE_ACK);
    }

    int send_event(const qdcli_event& ev) override {
        session* s = get(ev.session);
        if (s == nullptr) return -1;
        auto req = encode_request(ev.type, ev.channel_id, ev.data);
        if (!req || lost_) return -1;
        if (const int sent = qdcli_send_packet(s->fd, *req); sent < 0) {
            kdebug("sock=%d", s->fd);
            if (sent == QDCLI_TIMED_OUT) lost();
            return -1;
        }
        return reply_is(s->fd, QD_MSG_REQUEST_ACK);
    }

    int set_session_attr(int slot, const char* name, const char* value) override {
        session* s = get(slot);
        if (s == nullptr || name == nullptr || value == nullptr) return -1;
        kdebug("name=%s value=%s", name, value);
        auto req = encode_set_session_attr(name, value);
        if (!req || req->size() > 256) return -1;
        return simple(s->fd, *req, QD_MSG_SET_SESSION_ATTR_ACK);
    }

  private:
    session* get(int slot) {
        if (slot < 0 || slot >= QDCLI_MAX_SESSIONS || !sessions_[slot]) {
            failed();
            return nullptr;
        }
        return sessions_[slot].get();
    }
    static int find(const session& s, uint32_t id) {
        for (size_t i = 0; i < s.info.channels.size(); ++i)
            if (s.info.channels[i].channel_id == id) return static_cast<int>(i);
        return -1;
    }
    // qd stayed silent: every later request fails at once, and the owner hears of it once. The
    // streams are out of step now (a late reply would be taken for the next one's), so nothing
    // more is sent on them.
    void lost() {
        if (lost_) return;
        lost_ = true;
        kdebug("qd at %s does not answer: lost", address_.c_str());
        if (on_lost) on_lost();
    }
    // The reply of a request, or -1; a time-out loses qd.
    int checked(int n) {
        if (n == QDCLI_TIMED_OUT) lost();
        return n;
    }
    int exchange(int fd, std::span<const uint8_t> req, std::span<uint8_t> buf) {
        if (lost_) return -1;
        if (checked(qdcli_send_packet(fd, req)) < 0) return -1;
        return checked(qdcli_recv_packet(fd, buf));
    }
    int reply_is(int fd, uint8_t type) {
        uint8_t buf[256];
        const int n = checked(qdcli_recv_packet(fd, buf));
        if (n <= 0) return -1;
        const std::span<const uint8_t> reply(buf, static_cast<size_t>(n));
        if (reply[0] != type) {
            print_refusal(reply);
            return -1;
        }
        return 0;
    }
    int simple(int fd, std::span<const uint8_t> req, uint8_t type) {
        if (lost_) return -1;
        if (checked(qdcli_send_packet(fd, req)) < 0) return -1;
        return reply_is(fd, type);
    }

    bool lost_ = false;
    int control_fd_ = -1;
    std::string address_;
    media_gateway_info info_;
    std::unique_ptr<session> sessions_[QDCLI_MAX_SESSIONS];
};
}  // namespace

qdcli* create_qdcli(const char* address) {
    if (address == nullptr) return nullptr;
    auto* c = new (std::nothrow) qd_client;
    if (c == nullptr) return nullptr;
    if (c->init(address) != 0) {
        failed();
        c->release();
        return nullptr;
    }
    return c;
}

qdcli* create_qdcli_on(int fd, const char* address) {
    if (fd < 0 || address == nullptr) return nullptr;
    auto* c = new (std::nothrow) qd_client;
    if (c == nullptr) {
        ::close(fd);
        return nullptr;
    }
    if (c->init_on(fd, address) != 0) {
        failed();
        c->release();
        return nullptr;
    }
    return c;
}

int qdcli_call_set_session_attr(qdcli* client, int session, const char* name, const char* value) {
    if (client == nullptr) return -1;
    return client->set_session_attr(session, name, value);
}

bool qdcli_parse_tcp(const char* text, sockaddr_in* out) {
    if (text == nullptr || out == nullptr) return false;
    uint32_t addr = 0;
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        if (*p < '0' || *p > '9') return false;
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (v < 0 || v > 255) return false;
        addr = addr << 8 | static_cast<uint32_t>(v);
        p = end;
        if (i < 3) {
            if (*p != '.') return false;
            ++p;
        }
    }
    uint16_t port = QDCLI_DEFAULT_PORT;
    if (*p == ':')
        port = static_cast<uint16_t>(std::atoi(p + 1));
    else if (*p != '\0')
        return false;
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_addr.s_addr = htonl(addr);
    out->sin_port = htons(port);
    return true;
}

int qdcli_open_unix(const char* path) {
    const int fd = bounded_socket(AF_UNIX);
    if (fd < 0) return -1;
    if (unix_connect(fd, path) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int qdcli_open_tcp(const char* text) {
    sockaddr_in sin{};
    if (!qdcli_parse_tcp(text, &sin)) return -1;
    const int fd = bounded_socket(AF_INET);
    if (fd < 0) return -1;
    if (tcp_connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int qdcli_connect_addr(const char* address) {
    if (address == nullptr) return -1;
    if (std::strncmp(address, "unix:", 5) == 0) return qdcli_open_unix(address + 5);
    if (std::strncmp(address, "tcp:", 4) == 0) return qdcli_open_tcp(address + 4);
    if (std::strchr(address, '/') != nullptr) return qdcli_open_unix(address);
    return qdcli_open_tcp(address);
}

int qdcli_send_packet(int fd, std::span<const uint8_t> payload) {
    if (payload.size() > 0xffff) return -1;
    const uint8_t prefix[2] = {static_cast<uint8_t>(payload.size() & 0xff),
                               static_cast<uint8_t>(payload.size() >> 8)};
    const auto deadline = reply_deadline();
    int r = send_all(fd, prefix, 2, deadline);
    if (r == 0) r = send_all(fd, payload.data(), payload.size(), deadline);
    return r == 0 ? static_cast<int>(payload.size()) : r;
}

int qdcli_recv_packet(int fd, std::span<uint8_t> buffer) {
    // The whole frame must come within one time-out: a qd that trickles bytes is as lost as a
    // silent one.
    const auto deadline = reply_deadline();
    uint8_t prefix[2];
    if (const int r = recv_all(fd, prefix, 2, deadline); r != 0) {
        kdebug(r == QDCLI_TIMED_OUT ? "no reply from qd on %d"
                                    : "qd connection %d ended before a reply",
               fd);
        return r;
    }
    const size_t len = static_cast<size_t>(prefix[0] | prefix[1] << 8);
    if (len == 0) return -1;  // no type byte
    std::vector<uint8_t> tmp;
    uint8_t* dst = buffer.data();
    if (len > buffer.size()) {
        tmp.resize(len);
        dst = tmp.data();
    }
    if (const int r = recv_all(fd, dst, len, deadline); r != 0) {
        kdebug("qd connection %d ended inside a %zu-byte reply", fd, len);
        return r;
    }
    if (len <= buffer.size()) return static_cast<int>(len);
    std::memcpy(buffer.data(), tmp.data(), buffer.size());
    return static_cast<int>(buffer.size());
}
