// Media control units: the text-controlled bridges between DSP device channels and the RTP
// channels of the media gateways, joined in groups.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "framework/log.h"
#include "framework/ratelimit.h"
#include "framework/sockreg.h"
#include "framework/sockutil.h"
#include "qd/gw/gw.h"
#include "qd/vp/vpdsp.h"

using namespace qdproto;

namespace {

// Lines a client can cause: broken connections, oversized commands, reports not taken.
log_limiter g_client_log(10, 60000);
// A transport that cannot send (a relay session held after its relay failed) fails every packet.
log_limiter g_send_log(10, 10000);

inline constexpr size_t kReadRoom = 4096;
inline constexpr size_t kRtpReadRoom = 4069;
// Packets a writing unit holds for a device that plays at its own pace: about a second and a
// quarter of 20 ms packets. When more come than the device plays, the oldest go.
inline constexpr size_t kPlayQueueMax = 64;

// The decimal number at pos (digits up to the first other character); none when there is none.
std::optional<int> value_at(std::string_view text, size_t pos) {
    if (pos >= text.size()) return std::nullopt;
    std::string_view t = text.substr(pos);
    int v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p == t.data()) return std::nullopt;
    return v;
}

std::string_view text_at(std::string_view text, size_t pos) {
    return pos >= text.size() ? std::string_view{} : text.substr(pos);
}

bool device_unit(const media_control_unit* u) {
    return u->type == MCU_TYPE_PTT || u->type == MCU_TYPE_GSM;
}

void close_connection(media_control_unit* u) {
    if (u->fd < 0) return;
    unregister_sock(u->fd, u, media_control_unit_sock_callback);
    ::close(u->fd);
    u->fd = -1;
    u->reader = frame_reader(1023);
    u->out.clear();
}

void leave_group(media_control_unit* u) {
    if (!u->group) return;
    auto& m = u->group->members;
    m.erase(std::remove(m.begin(), m.end(), u), m.end());
    u->group = nullptr;
}

void rtp_read_callback(void* arg, rtp_transport*, int) {
    auto* ch = static_cast<media_channel*>(arg);
    uint8_t buf[kReadRoom + 64];
    int n = rtp_recv(ch->rtp, std::span<uint8_t>(buf, kRtpReadRoom));
    if (n <= 0) return;
    media_control_unit* u = ch->reading_unit;
    if (!u || u->opt != MCU_OPT_READ || !u->group) return;
    u->count.rtp_recv++;
    media_control_group_do_write(u->group, std::span<uint8_t>(buf, static_cast<size_t>(n)),
                                 MCU_DATA_RTP, u);
}

void log_members(const media_group& g) {
    for (size_t i = 0; i < g.members.size(); ++i)
        DLOG(2, "Group %d: mcu%d = %s", g.id, static_cast<int>(i), g.members[i]->name.c_str());
}

void cmd_group(media_control_unit* u, std::string_view text) {
    auto v = value_at(text, 6);
    if (!v || *v < 0 || *v >= kGroupCount) {
        LOGFAIL(1);
        return;
    }
    DLOG(2, "group setting %d", *v);
    media_group* g = &u->owner->groups[static_cast<size_t>(*v)];
    if (u->group == g) return;  // a unit is a member of one group once
    if (g->members.size() >= kGroupMembersMax) {
        LOGFAIL(1);
        return;
    }
    leave_group(u);
    g->members.push_back(u);
    u->group = g;
    log_members(*g);
}

void cmd_hw(media_control_unit* u, std::string_view text) {
    auto v = value_at(text, 3);
    if (!v || *v < 0 || *v >= kDeviceSlots) {
        LOGFAIL(1);
        return;
    }
    if (u->device_bound && u->handle >= 0) media_control_unit_close_device(u);
    u->device_bound = true;
    u->device = u->owner->devices[static_cast<size_t>(*v)];
    u->handle = -1;
    u->device_index = *v;
    u->gw = nullptr;
}

void cmd_type(media_control_unit* u, std::string_view text) {
    std::string_view t = text_at(text, 5);
    if (t.starts_with("PTT"))
        u->type = MCU_TYPE_PTT;
    else if (t.starts_with("GSM"))
        u->type = MCU_TYPE_GSM;
    else if (t.starts_with("SFCLI"))
        u->type = MCU_TYPE_SFCLI;
    else if (t.starts_with("REC"))
        u->type = MCU_TYPE_REC;
    else
        LOGFAIL(1);
}

void cmd_protocol_sock(media_control_unit* u, std::string_view text) {
    auto v = value_at(text, 21);
    if (!v || *v < 0 || *v >= kGatewayCount) return;
    media_gw* gw = u->owner->gateways[static_cast<size_t>(*v)];
    if (!gw) return;
    DLOG(2, "mcu %s qd%d = %p", u->name.c_str(), *v, static_cast<void*>(gw));
    if (u->device_bound && u->handle >= 0) media_control_unit_close_device(u);
    u->device_bound = false;
    u->device = nullptr;
    u->gw = gw;
    if (!gw->info && u->group) {
        auto info = media_control_group_build_info(*u->group);
        if (info)
            gw->info = std::move(*info);
        else
            LOGFAIL(0);
    }
}

void cmd_codec(media_control_unit* u, std::string_view text) {
    std::string_view c = text_at(text, 6);
    static const struct {
        std::string_view name;
        const char* log;
    } rows[] = {
        {"alaw", "codec alaw setup"},   {"ulaw", "codec ulaw setup"},
        {"g7231", "codec g723 setup"},  {"g729", "codec g729 setup"},
        {"g729a", "codec g729a setup"}, {"g729ab", "codec g729ab setup"},
    };
    for (const auto& r : rows) {
        if (c != r.name) continue;
        DLOG(2, "%s", r.log);
        if (!u->group || u->group->codec) return;
        for (const media_fmt& f : builtin_formats())
            if (f.name == r.name) u->group->codec = f;
        return;
    }
    DLOG(1, "Unknown codec %.*s", static_cast<int>(c.size()), c.data());
}

void opt_write(media_control_unit* u) {
    DLOG(2, "MCU %s: type: %d: request write", u->name.c_str(), u->type);
    if (!device_unit(u) || !u->device_bound || !u->device) return;
    if (u->type == MCU_TYPE_GSM && u->handle >= 0) media_control_unit_close_device(u);
    if (u->handle < 0) {
        if (media_control_unit_open_device(u) < 0) return;
        DLOG(2, "MCU %s: type: %d: open device channel %d", u->name.c_str(), u->type, u->handle);
    }
    if (u->device->poll(u->handle, DEV_SIDE_WRITE, u, media_control_unit_write_dev) < 0) LOGFAIL(1);
}

void opt_pause(media_control_unit* u, int previous) {
    if (u->type == MCU_TYPE_SFCLI && previous == MCU_OPT_WRITE && u->gw) {
        for (auto& s : u->gw->sessions)
            for (auto& ch : s->channels)
                if ((ch->info.direction & kDirSend) && ch->keepalive_timer)
                    start_timer(ch->keepalive_timer.get(), 1);
    }
    if (device_unit(u)) {
        if (u->handle >= 0) media_control_unit_close_device(u);
        u->vad.reset();
    }
    DLOG(2,
         "MCU %s: dsp read count=%d, dsp write count=%d, rtp recv count=%d rtp send count=%d, "
         "ignore count=%d",
         u->name.c_str(), static_cast<int>(u->count.dsp_read), static_cast<int>(u->count.dsp_write),
         static_cast<int>(u->count.rtp_recv), static_cast<int>(u->count.rtp_send),
         static_cast<int>(u->count.ignored));
    u->count = mcu_counters{};
}

void cmd_opt(media_control_unit* u, std::string_view text) {
    std::string_view o = text_at(text, 4);
    int previous = u->opt;
    if (o == "READ") {
        u->opt = MCU_OPT_READ;
        DLOG(2, "MCU %s: type: %d: request read", u->name.c_str(), u->type);
        if (!u->vad) media_control_unit_start_read(u);
    } else if (o == "WRITE") {
        u->opt = MCU_OPT_WRITE;
        opt_write(u);
    } else if (o == "PAUSE") {
        u->opt = MCU_OPT_PAUSE;
        opt_pause(u, previous);
    } else if (o == "STOP") {
        u->opt = MCU_OPT_STOP;
        if (u->type == MCU_TYPE_GSM) u->vad.reset();
        if (device_unit(u) && u->handle >= 0) media_control_unit_close_device(u);
    } else if (o == "VADDETECT") {
        if (u->type != MCU_TYPE_GSM) return;
        u->opt = MCU_OPT_VADDETECT;
        DLOG(2, "MCU %s: start detect vad", u->name.c_str());
        if (!u->vad) {
            u->vad = create_vad(u);
            u->vad_oldest_sent = false;
            if (!u->vad) LOGSYSERR(0);
        }
        media_control_unit_start_read(u);
    } else {
        DLOG(1, "Unknown opt %.*s", static_cast<int>(o.size()), o.data());
    }
}

}  // namespace

media_control_unit::~media_control_unit() {
    vad.reset();
    if (device_bound && device && handle >= 0) device->close(handle);
    close_connection(this);
    if (listen_fd >= 0) {
        unregister_sock(listen_fd, this, media_control_unit_listen_callback);
        ::close(listen_fd);
    }
}

std::unique_ptr<media_control> create_media_control() {
    auto mc = std::make_unique<media_control>();
    for (int i = 0; i < kGroupCount; ++i) mc->groups[static_cast<size_t>(i)].id = uint16_t(i);
    return mc;
}

int media_control_init(media_control* mc, const char* path_format) {
    DLOG(2, "media control init ..");
    for (int i = 0; i < kGroupCount; ++i) {
        mc->groups[static_cast<size_t>(i)].id = static_cast<uint16_t>(i);
        mc->groups[static_cast<size_t>(i)].members.clear();
    }
    for (int i = 1; i <= kUnitCount; ++i) {
        auto path = format_template("control unit path", path_format, i);
        if (!path || !create_media_control_unit(mc, path->c_str())) {
            LOGFAIL(0);
            return -1;
        }
    }
    return 0;
}

int media_control_register_media_device(media_control* mc, int index, audio_device_ops* dev) {
    if (index < 0 || index >= kDeviceSlots) {
        LOGFAIL(2);
        return -1;
    }
    mc->devices[static_cast<size_t>(index)] = dev;
    return 0;
}

int media_control_register_media_gw(media_control* mc, int index, media_gw* gw) {
    if (index < 0 || index >= kGatewayCount) {
        LOGFAIL(0);
        return -1;
    }
    DLOG(2, "register media gw %d", index);
    mc->gateways[static_cast<size_t>(index)] = gw;
    return 0;
}

media_control_unit* create_media_control_unit(media_control* mc, const char* path) {
    DLOG(2, "create media control unit: addr = %s", path);
    int fd = unix_listen(-1, path);
    if (fd < 0) {
        LOGFAIL(0);
        return nullptr;
    }
    auto u = std::make_unique<media_control_unit>();
    u->owner = mc;
    u->name = path;
    u->listen_fd = fd;
    u->listener.bind(fd, u.get(), media_control_unit_listen_callback);
    DLOG(2, "listen sock: %d", fd);
    if (register_sock(fd, SOCK_EV_READ, u.get(), media_control_unit_listen_callback) < 0) {
        LOGFAIL(0);
        return nullptr;
    }
    mc->units.push_back(std::move(u));
    return mc->units.back().get();
}

void media_control_unit_listen_callback(void* arg, int, int) {
    auto* u = static_cast<media_control_unit*>(arg);
    int c = u->listener.accept();
    if (c < 0) return;
    DLOG(2, "Accept connect");
    close_connection(u);
    u->fd = c;
    if (register_sock(c, SOCK_EV_READ, u, media_control_unit_sock_callback) < 0) {
        LOGFAIL(0);
        ::close(c);
        u->fd = -1;
    }
}

void media_control_unit_sock_callback(void* arg, int events, int fd) {
    auto* u = static_cast<media_control_unit*>(arg);
    if (fd != u->fd) return;
    if (!u->out.empty()) {
        // Reports wait: commands are read again once the client has taken them.
        if (!(events & (SOCK_EV_WRITE | SOCK_EV_ERROR))) return;
        stream_outbox::state st = u->out.flush(fd);
        if (st == stream_outbox::state::failed) {
            DLOG_LIMITED(g_client_log, 0, "MCU %s: send: %m", u->name.c_str());
            close_connection(u);
        } else if (st == stream_outbox::state::done) {
            register_sock(fd, SOCK_EV_READ, u, media_control_unit_sock_callback);
        }
        return;
    }
    if (!(events & (SOCK_EV_READ | SOCK_EV_ERROR))) return;
    DLOG(3, "process SOCKIN");
    uint8_t buf[2048];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        close_connection(u);
        return;
    }
    std::span<const uint8_t> in(buf, static_cast<size_t>(n));
    while (!in.empty() && u->fd == fd) {
        auto r = u->reader.feed(in);
        in = in.subspan(r.consumed);
        if (r.st == frame_reader::status::frame) {
            auto p = u->reader.payload();
            std::string text(p.begin(), p.end());
            DLOG(2, "packet len = %d, string = %s", static_cast<int>(text.size()), text.c_str());
            media_control_unit_process_packet(u, text);
        } else if (r.st == frame_reader::status::oversized) {
            DLOG_LIMITED(g_client_log, 1, "command too long: %d",
                         static_cast<int>(u->reader.oversized_length()));
        } else {
            break;
        }
    }
}

void media_control_unit_process_packet(media_control_unit* u, std::string_view text) {
    if (text.starts_with("group"))
        cmd_group(u, text);
    else if (text.starts_with("hw"))
        cmd_hw(u, text);
    else if (text.starts_with("type"))
        cmd_type(u, text);
    else if (text.starts_with("opt"))
        cmd_opt(u, text);
    else if (text.starts_with("protocal_sock=/tmp/qd"))
        cmd_protocol_sock(u, text);
    else if (text.starts_with("codec"))
        cmd_codec(u, text);
    else if (text.starts_with("addr"))
        return;
    else
        DLOG(1, "Error command");
}

int media_control_unit_open_device(media_control_unit* u) {
    if (!u->device || !u->group || !u->group->codec) {
        LOGFAIL(1);
        return -1;
    }
    media_fmt f = *u->group->codec;
    int h = u->device->open(&f, 0, DEV_MODE_CAPTURE | DEV_MODE_PLAYBACK);
    if (h < 0) {
        LOGFAIL(0);
        return -1;
    }
    u->handle = h;
    return 0;
}

int media_control_unit_close_device(media_control_unit* u) {
    if (!u->device || u->handle < 0) {
        LOGFAIL(2);
        return -1;
    }
    if (u->vad) {
        auto held = vad_take_held(u->vad.get());
        if (u->vad_oldest_sent && !held.empty()) held.pop_front();
        u->vad_oldest_sent = false;
        for (auto& frame : held)
            if (u->group && !frame.empty())
                media_control_group_do_write(u->group, frame, MCU_DATA_DSP, u);
    }
    u->device->close(u->handle);
    u->handle = -1;
    u->play_queue.clear();
    return 0;
}

void media_control_unit_start_read(media_control_unit* u) {
    DLOG(2, "mcu %s type = %d", u->name.c_str(), u->type);
    if (device_unit(u)) {
        if (!u->device_bound || !u->device) return;
        if (u->handle < 0 && media_control_unit_open_device(u) < 0) return;
        if (u->device->poll(u->handle, DEV_SIDE_READ, u, media_control_unit_read_dev) < 0)
            LOGFAIL(1);
    } else if (u->type == MCU_TYPE_SFCLI && u->gw) {
        for (auto& s : u->gw->sessions)
            for (auto& ch : s->channels)
                if (ch->info.direction & kDirRecv) {
                    ch->reading_unit = u;
                    rtp_session_poll(ch->rtp, RTP_EV_RTP_IN, ch.get(), rtp_read_callback);
                }
    }
}

void media_control_unit_read_dev(void* arg, audio_device_ops* dev, int, uint32_t) {
    auto* u = static_cast<media_control_unit*>(arg);
    if (u->handle < 0 || dev != u->device) return;
    // The device puts its payload behind an RTP header that the reader prepares: version 2, no
    // CSRC, the unit's own sequence number. A device unit of the group plays the packet as it
    // is; a gateway unit stamps its channel's sequence number and SSRC over it.
    uint8_t buf[kReadRoom] = {};
    buf[0] = 0x80;
    buf[2] = uint8_t(u->read_seq >> 8);
    buf[3] = uint8_t(u->read_seq);
    ++u->read_seq;
    int n = dev->read(u->handle, std::span<uint8_t>(buf, kReadRoom));
    if (n < 0) {
        LOGFAIL(1);
        return;
    }
    u->count.dsp_read++;
    if (u->vad && n > 0) {
        int len = n;
        int r = vad_detect(u->vad.get(), std::span<uint8_t>(buf, kReadRoom), &len);
        u->vad_oldest_sent = r > 0;
        if (r == 0) return;
        if (r < 0) {
            LOGFAIL(1);
            return;
        }
        n = len;
    }
    if (u->opt == MCU_OPT_READ && n >= 1 && u->group)
        media_control_group_do_write(u->group, std::span<uint8_t>(buf, static_cast<size_t>(n)),
                                     MCU_DATA_DSP, u);
}

void media_control_unit_write_dev(void* arg, audio_device_ops* dev, int, uint32_t) {
    auto* u = static_cast<media_control_unit*>(arg);
    if (u->handle < 0 || dev != u->device) return;
    if (u->play_queue.empty()) {
        dev->write(u->handle, {});  // nothing came in time: the codec's comfort noise
        return;
    }
    std::vector<uint8_t> packet = std::move(u->play_queue.front());
    u->play_queue.pop_front();
    u->count.dsp_write++;
    if (dev->write(u->handle, packet) < 0) LOGFAIL(2);
}

void media_control_group_do_write(media_group* g, std::span<uint8_t> data, int kind,
                                  media_control_unit* source) {
    // A write may not change the membership, but take a copy so that it never matters.
    std::vector<media_control_unit*> members = g->members;
    for (media_control_unit* m : members) {
        if (m->opt == MCU_OPT_WRITE)
            media_control_unit_do_write(m, data, kind, source);
        else
            m->count.ignored++;
    }
}

void media_control_unit_do_write(media_control_unit* u, std::span<uint8_t> data, int kind,
                                 media_control_unit* source) {
    if (device_unit(u)) {
        if (!u->device_bound || !u->device || u->handle < 0) return;
        if (kind == MCU_DATA_RTP) {
            if (auto* vp = dynamic_cast<vpdsp_device*>(u->device)) vp->rtp2raw(u->handle, data);
        }
        if (!(u->device->flags() & DEV_FLAG_JITTER)) {
            // The device asks for what it plays through its write callback.
            if (u->play_queue.size() >= kPlayQueueMax) u->play_queue.pop_front();
            u->play_queue.emplace_back(data.begin(), data.end());
            return;
        }
        u->count.dsp_write++;
        if (u->device->write(u->handle, data) < 0) LOGFAIL(2);
        return;
    }
    if (u->type != MCU_TYPE_SFCLI || !u->gw || data.size() < 12) return;
    // Every recipient scrambles and stamps its own copy.
    uint8_t copy[kReadRoom + 64];
    size_t n = std::min(data.size(), kReadRoom);
    for (auto& s : u->gw->sessions) {
        for (auto& ch : s->channels) {
            if (!(ch->info.direction & kDirSend) || !ch->rtp) continue;
            if (ch->keepalive_timer) stop_timer(ch->keepalive_timer.get());
            std::memcpy(copy, data.data(), n);
            std::span<uint8_t> pkt(copy, n);
            pkt[0] |= 0x80;
            uint32_t ssrc = ch->rtp->ssrc;
            pkt[8] = uint8_t(ssrc >> 24);
            pkt[9] = uint8_t(ssrc >> 16);
            pkt[10] = uint8_t(ssrc >> 8);
            pkt[11] = uint8_t(ssrc);
            if (kind == MCU_DATA_DSP && source && source->device && source->handle >= 0) {
                if (auto* vp = dynamic_cast<vpdsp_device*>(source->device))
                    vp->raw2rtp(source->handle, pkt);
            }
            u->count.rtp_send++;
            if (rtp_send(ch->rtp, pkt) < 0) DLOG_LIMITED(g_send_log, 3, "rtp send failed");
        }
    }
}

std::optional<media_gateway_info> media_control_group_build_info(const media_group& g) {
    device_info d;
    d.kind = "audio";
    d.name = "vpdsp";
    if (g.codec) d.formats.push_back(*g.codec);
    media_gateway_info info;
    info.name = "simple qd";
    info.reserved = 0;
    info.devices.push_back(std::move(d));
    return info;
}

void media_control_unit::process_vad(int active) {
    if (active == 0) {
        if (handle >= 0) media_control_unit_close_device(this);
        vad.reset();
    }
    if (fd < 0) return;
    char text[16];
    int len = std::snprintf(text, sizeof(text), "VAD=%d", active);
    bool nothing_waited = out.empty();
    stream_outbox::state st =
        out.send(fd, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text), size_t(len)));
    if (st == stream_outbox::state::failed)
        DLOG_LIMITED(g_client_log, 0, "MCU %s: send: %m", name.c_str());
    // The client takes no more for now: poll for room, and read nothing until it has taken it.
    if (st == stream_outbox::state::waiting && nothing_waited)
        register_sock(fd, SOCK_EV_WRITE, this, media_control_unit_sock_callback);
    // What waited went out with this report: commands are read again.
    else if (st == stream_outbox::state::done && !nothing_waited)
        register_sock(fd, SOCK_EV_READ, this, media_control_unit_sock_callback);
}

void media_control_unit_stalled(void* arg) {
    auto* u = static_cast<media_control_unit*>(arg);
    DLOG_LIMITED(g_client_log, 1, "MCU %s: %d bytes of reports not taken: closed", u->name.c_str(),
                 static_cast<int>(u->out.waiting_bytes()));
    close_connection(u);
}
