#include "vub/core/qdcli.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

bool send_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            kdebug("Error:%s", std::strerror(errno));
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool recv_all(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, MSG_WAITALL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

class qd_client : public qdcli {
  public:
    struct session {
        int fd = -1;
        void* arg = nullptr;
        qdcli_session_info info;
    };

    ~qd_client() override {
        for (int i = 0; i < QDCLI_MAX_SESSIONS; ++i) close_session(i);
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
        if (!req) return -1;
        if (qdcli_send_packet(s->fd, *req) < 0) {
            kdebug("sock=%d", s->fd);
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
    static int exchange(int fd, std::span<const uint8_t> req, std::span<uint8_t> buf) {
        if (qdcli_send_packet(fd, req) < 0) return -1;
        return qdcli_recv_packet(fd, buf);
    }
    static int reply_is(int fd, uint8_t type) {
        uint8_t buf[256];
        const int n = qdcli_recv_packet(fd, buf);
        if (n <= 0) return -1;
        const std::span<const uint8_t> reply(buf, static_cast<size_t>(n));
        if (reply[0] != type) {
            print_refusal(reply);
            return -1;
        }
        return 0;
    }
    static int simple(int fd, std::span<const uint8_t> req, uint8_t type) {
        if (qdcli_send_packet(fd, req) < 0) return -1;
        return reply_is(fd, type);
    }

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
    return unix_connect(-1, path);
}

int qdcli_open_tcp(const char* text) {
    sockaddr_in sin{};
    if (!qdcli_parse_tcp(text, &sin)) return -1;
    return tcp_connect(-1, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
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
    if (!send_all(fd, prefix, 2) || !send_all(fd, payload.data(), payload.size())) return -1;
    return static_cast<int>(payload.size());
}

int qdcli_recv_packet(int fd, std::span<uint8_t> buffer) {
    uint8_t prefix[2];
    if (!recv_all(fd, prefix, 2)) {
        kdebug("qd connection %d ended before a reply", fd);
        return -1;
    }
    const size_t len = static_cast<size_t>(prefix[0] | prefix[1] << 8);
    if (len == 0) return -1;  // no type byte
    std::vector<uint8_t> tmp;
    uint8_t* dst = buffer.data();
    if (len > buffer.size()) {
        tmp.resize(len);
        dst = tmp.data();
    }
    if (!recv_all(fd, dst, len)) {
        kdebug("qd connection %d ended inside a %zu-byte reply", fd, len);
        return -1;
    }
    if (len <= buffer.size()) return static_cast<int>(len);
    std::memcpy(buffer.data(), tmp.data(), buffer.size());
    return static_cast<int>(buffer.size());
}
