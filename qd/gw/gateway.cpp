// Media gateways and their sessions: the control socket, the stream reader and the request
// handler of the binary control protocol.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/log.h"
#include "framework/options.h"
#include "framework/ratelimit.h"
#include "framework/sockreg.h"
#include "framework/sockutil.h"
#include "qd/gw/gw.h"
#include "qd/rtp/rfc2833.h"

using namespace qdproto;

namespace {

// Lines a client can cause: broken connections, oversized or cut messages, answers not taken.
log_limiter g_client_log(10, 60000);

std::optional<int32_t> number_option(const char* name) {
    auto p = static_cast<const int32_t*>(app_getoptv(name));
    if (p) return *p;
    return std::nullopt;
}

// Decimal number of at most `digits` characters; none for an empty text or a non-digit.
std::optional<uint32_t> parse_decimal(std::string_view t) {
    if (t.empty() || t.size() > 9) return std::nullopt;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

// Keeps a session alive while one of its callbacks runs.
struct session_guard {
    media_session* s;
    explicit session_guard(media_session* session) : s(session) { ++s->running; }
    ~session_guard() {
        if (--s->running == 0 && s->closing) media_session_close(s);
    }
};

}  // namespace

std::string watchdog_path() {
    const char* e = std::getenv("WATCHDOG_DEV");
    return e && *e ? e : "/dev/watchdog";
}

int qd_listen_unix(const char* path) {
    DLOG(2, "listen on unix socket: %s", path);
    return unix_listen(-1, path);
}

int qd_listen_tcp(const char* text) {
    std::string_view t = text;
    uint32_t parts[4];
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        size_t end = pos;
        while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
        auto v = parse_decimal(t.substr(pos, end - pos));
        if (!v || *v > 255) {
            LOGFAIL(1);
            return -1;
        }
        parts[i] = *v;
        pos = end;
        if (i < 3) {
            if (pos >= t.size() || t[pos] != '.') {
                LOGFAIL(1);
                return -1;
            }
            ++pos;
        }
    }
    uint16_t port = 2427;
    if (pos < t.size()) {
        if (t[pos] != ':') {
            LOGFAIL(1);
            return -1;
        }
        auto v = parse_decimal(t.substr(pos + 1));
        if (!v) {
            LOGFAIL(1);
            return -1;
        }
        port = static_cast<uint16_t>(*v);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3]);
    DLOG(2, "listen on tcp socket: %s", text);
    return tcp_listen(-1, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

int qd_listen(const char* address) {
    std::string_view a = address ? address : "";
    if (a.starts_with("unix:")) return qd_listen_unix(address + 5);
    if (a.starts_with("tcp:")) return qd_listen_tcp(address + 4);
    if (a.find('/') != std::string_view::npos) {
        DLOG(2, "listen unix socket: %s", address);
        return qd_listen_unix(address);
    }
    return qd_listen_tcp(address ? address : "");
}

media_gw::~media_gw() {
    while (!sessions.empty()) {
        media_session* s = sessions.front().get();
        s->running = 0;
        media_session_close(s);
    }
    devices.clear();
    if (listen_fd >= 0) {
        unregister_sock(listen_fd, this, media_gw_listen_callback);
        ::close(listen_fd);
    }
    if (watchdog_fd >= 0) ::close(watchdog_fd);
}

std::unique_ptr<media_gw> create_media_gw(media_control* owner, const char* address,
                                          std::vector<device_ptr>* devices) {
    if (!devices) {
        LOGFAIL(0);
        return nullptr;
    }
    int fd = qd_listen(address);
    if (fd < 0) {
        LOGFAIL(0);
        return nullptr;
    }
    auto gw = std::make_unique<media_gw>();
    gw->listen_fd = fd;
    gw->listener.bind(fd, gw.get(), media_gw_listen_callback);
    if (register_sock(fd, SOCK_EV_READ, gw.get(), media_gw_listen_callback) < 0) {
        LOGFAIL(0);
        return nullptr;
    }
    gw->owner = owner;
    gw->devices = std::move(*devices);
    gw->address = address;
    if (app_getopt("enable-watchdog")) {
        std::string path = watchdog_path();
        int w = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (w >= 0) {
            gw->watchdog_fd = w;
            std::fputs("qd: enable watchdog", stderr);
        } else {
            LOGSYSERR(0);
        }
    }
    gw->et263 = number_option("enable-et263-crypt").value_or(0);
    gw->avs_port = static_cast<uint16_t>(number_option("avs-crypt-port").value_or(0));
    return gw;
}

void media_gw_listen_callback(void* arg, int, int) {
    auto* gw = static_cast<media_gw*>(arg);
    int c = gw->listener.accept();
    if (c < 0) return;
    media_session* s = create_media_session(gw);
    if (!s) {
        LOGFAIL(0);
        ::close(c);
        return;
    }
    s->fd = c;
    if (register_sock(c, SOCK_EV_READ, s, media_session_sock_callback) < 0) {
        LOGFAIL(0);
        media_session_close(s);
    }
}

media_session* create_media_session(media_gw* gw) {
    auto s = std::make_unique<media_session>();
    s->gw = gw;
    s->crypt = gw->et263 ? crypt_kind::et263 : crypt_kind::none;
    gw->sessions.push_back(std::move(s));
    return gw->sessions.back().get();
}

void media_session_sock_callback(void* arg, int events, int fd) {
    auto* s = static_cast<media_session*>(arg);
    if (s->closing) return;
    session_guard guard(s);
    if (!s->out.empty()) {
        // Answers wait: requests are read again once the client has taken them.
        if (!(events & (SOCK_EV_WRITE | SOCK_EV_ERROR))) return;
        stream_outbox::state st = s->out.flush(fd);
        if (st == stream_outbox::state::failed) {
            DLOG_LIMITED(g_client_log, 0, "session %p: send: %m", static_cast<void*>(s));
            media_session_close(s);
        } else if (st == stream_outbox::state::done) {
            register_sock(fd, SOCK_EV_READ, s, media_session_sock_callback);
        }
        return;
    }
    if (!(events & (SOCK_EV_READ | SOCK_EV_ERROR))) return;
    uint8_t buf[2 * kMaxPayload + 2];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        if (n < 0 || !s->reader.idle())
            DLOG_LIMITED(g_client_log, 2, "session %p: receive: %m", static_cast<void*>(s));
        media_session_close(s);
        return;
    }
    std::span<const uint8_t> in(buf, static_cast<size_t>(n));
    while (!in.empty() && !s->closing) {
        auto r = s->reader.feed(in);
        in = in.subspan(r.consumed);
        if (r.st == frame_reader::status::frame) {
            media_session_process_packet(s, s->reader.payload());
        } else if (r.st == frame_reader::status::oversized) {
            DLOG_LIMITED(g_client_log, 1, "message too long: %d",
                         static_cast<int>(s->reader.oversized_length()));
            media_session_send_error(s, qd_error::invalid_request);
        } else {
            break;
        }
    }
}

int media_session_send_packet(media_session* s, std::span<const uint8_t> payload) {
    if (s->closing || s->fd < 0) return -1;
    auto frame = encode_frame(payload);
    if (!frame) return -1;
    bool nothing_waited = s->out.empty();
    stream_outbox::state st = s->out.send(s->fd, *frame);
    if (st == stream_outbox::state::failed) {
        DLOG_LIMITED(g_client_log, 0, "session %p: send: %m", static_cast<void*>(s));
        media_session_close(s);
        return -1;
    }
    // The client takes no more for now: poll for room, and read nothing until it has taken it.
    if (st == stream_outbox::state::waiting && nothing_waited)
        register_sock(s->fd, SOCK_EV_WRITE, s, media_session_sock_callback);
    // What waited went out with this answer: its requests are read again.
    else if (st == stream_outbox::state::done && !nothing_waited)
        register_sock(s->fd, SOCK_EV_READ, s, media_session_sock_callback);
    return 0;
}

void media_session_stalled(void* arg) {
    auto* s = static_cast<media_session*>(arg);
    DLOG_LIMITED(g_client_log, 1, "session %p: %d bytes of answers not taken: closed",
                 static_cast<void*>(s), static_cast<int>(s->out.waiting_bytes()));
    media_session_close(s);
}

int media_session_send_error(media_session* s, qd_error e) {
    return media_session_send_packet(s, encode_error(e));
}

int media_session_send_ack(media_session* s, uint8_t reply_type) {
    return media_session_send_packet(s, encode_ack(reply_type));
}

void media_session_close(media_session* s) {
    if (s->running > 0) {
        s->closing = true;
        return;
    }
    DLOG(2, "free session: %p", static_cast<void*>(s));
    if (s->fd >= 0) {
        unregister_sock(s->fd, s, media_session_sock_callback);
        ::close(s->fd);
        s->fd = -1;
    }
    while (!s->channels.empty()) media_channel_close(s->channels.back().get());
    for (auto& rtp : s->rtp_sessions) {
        DLOG(2, "free rtp session: %d", static_cast<int>(rtp->id));
        rtp_session_destroy(std::move(rtp));
    }
    s->rtp_sessions.clear();
    auto& list = s->gw->sessions;
    auto it = std::find_if(list.begin(), list.end(), [s](auto& p) { return p.get() == s; });
    if (it != list.end()) list.erase(it);  // frees s
}

int media_session_set_attr(media_session* s, std::string_view name, std::string_view value) {
    DLOG(2, "name=\"%.*s\" value=\"%.*s\"", static_cast<int>(name.size()), name.data(),
         static_cast<int>(value.size()), value.data());
    auto a = parse_session_attr(name, value);
    if (!a) return -1;
    if (a->name == session_attr::name_kind::call_reference_value) {
        s->call_reference = a->call_reference;
        return 0;
    }
    s->crypt = a->crypt;
    for (auto& rtp : s->rtp_sessions) set_rtp_crypt(s, rtp.get());
    return 0;
}

int media_session_process_dtmf(media_session* s, uint32_t channel_id,
                               std::span<const uint8_t> data) {
    std::string text(data.begin(), data.end());
    DLOG(2, "RFC2833 event: len=%d payload type=%d data=%s\n", static_cast<int>(data.size()),
         data.empty() ? 0 : data[0], text.size() > 1 ? text.c_str() + 1 : "");
    media_channel* ch = media_session_find_channel(s, channel_id);
    if (!ch || !ch->rtp || data.empty()) {
        LOGFAIL(0);
        return -1;
    }
    if (rtp_session_send_dtmf(ch->rtp, data) < 0) {
        LOGFAIL(0);
        return -1;
    }
    return 0;
}

media_channel* media_session_find_channel(media_session* s, uint32_t id) {
    for (auto& c : s->channels)
        if (c->id == id) return c.get();
    return nullptr;
}

rtp_session* media_session_find_rtp_session(media_session* s, uint32_t id) {
    for (auto& r : s->rtp_sessions)
        if (r->id == id) return r.get();
    return nullptr;
}

const media_gateway_info* media_gw_getinfo(media_gw* gw) {
    return gw->info ? &*gw->info : nullptr;
}

audio_device_ops* media_gw_find_device(media_gw* gw, const media_fmt& f) {
    for (auto& d : gw->devices) {
        if (!d || !d->info()) continue;
        for (auto& df : d->info()->formats)
            if (media_fmt_compare(df, f) == 0) return d.get();
    }
    return nullptr;
}

int do_watchdog(media_gw* gw) {
    if (gw->watchdog_fd < 0) return 0;
    uint8_t one = 1;
    if (write(gw->watchdog_fd, &one, 1) != 1) {
        LOGSYSERR(0);
        return -1;
    }
    return 0;
}

void media_session_process_packet(media_session* s, std::span<const uint8_t> payload) {
    session_guard guard(s);
    request_result rr = decode_request(payload);
    if (!rr.ok()) {
        media_session_send_error(s, *rr.error);
        return;
    }
    qd_request& q = rr.request;
    switch (q.type) {
        case QD_MSG_GET_INFO: {
            const media_gateway_info* g = media_gw_getinfo(s->gw);
            std::optional<std::vector<uint8_t>> reply;
            if (g) reply = encode_get_info_reply(*g);
            if (!reply) {
                media_session_send_error(s, qd_error::internal_error);
                return;
            }
            media_session_send_packet(s, *reply);
            return;
        }
        case QD_MSG_OPEN_CHANNEL: {
            media_channel* ch = media_channel_open(s, q.info);
            if (!ch) {
                media_session_send_error(s, qd_error::operation_failed);
                return;
            }
            auto reply = encode_open_channel_reply(ch->info);
            if (!reply) {
                media_session_send_error(s, qd_error::internal_error);
                return;
            }
            media_session_send_packet(s, *reply);
            return;
        }
        case QD_MSG_SET_CHANNEL_INFO: {
            media_channel* ch = media_session_find_channel(s, q.channel_id);
            if (!ch) {
                media_session_send_error(s, qd_error::invalid_channel_id);
                return;
            }
            if (media_channel_setinfo(ch, q.info) < 0) {
                media_session_send_error(s, qd_error::operation_failed);
                return;
            }
            auto reply = encode_set_channel_info_reply(ch->id, ch->info);
            if (!reply) {
                media_session_send_error(s, qd_error::internal_error);
                return;
            }
            media_session_send_packet(s, *reply);
            return;
        }
        case QD_MSG_SET_CHANNEL_ENABLE: {
            media_channel* ch = media_session_find_channel(s, q.channel_id);
            if (!ch) {
                media_session_send_error(s, qd_error::invalid_channel_id);
                return;
            }
            if (q.mode == kEnableConference) {
                DLOG(2, "conference mode");
                media_session_send_error(s, qd_error::no_format);
                return;
            }
            if (q.mode != kEnableStop) start_media_channel(ch);
            media_session_send_ack(s, QD_MSG_SET_CHANNEL_ENABLE_ACK);
            return;
        }
        case QD_MSG_CLOSE_CHANNEL: {
            media_channel* ch = media_session_find_channel(s, q.channel_id);
            if (!ch) {
                media_session_send_error(s, qd_error::invalid_channel_id);
                return;
            }
            media_channel_close(ch);
            media_session_send_ack(s, QD_MSG_CLOSE_CHANNEL_ACK);
            return;
        }
        case QD_MSG_SELECT_EVENT:
            LOGFAIL(1);
            media_session_send_error(s, qd_error::request_event_not_support);
            return;
        case QD_MSG_REQUEST:
            if (q.request_type != QD_REQ_DTMF ||
                media_session_process_dtmf(s, q.channel_id, q.data) < 0) {
                media_session_send_error(s, qd_error::process_request_failed);
                return;
            }
            media_session_send_ack(s, QD_MSG_REQUEST_ACK);
            return;
        case QD_MSG_SET_SESSION_ATTR:
            if (media_session_set_attr(s, q.name, q.value) < 0) {
                media_session_send_error(s, qd_error::process_request_failed);
                return;
            }
            media_session_send_ack(s, QD_MSG_SET_SESSION_ATTR_ACK);
            return;
        default:
            media_session_send_error(s, qd_error::unknown_request);
            return;
    }
}
