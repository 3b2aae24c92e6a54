// The VoicePump voice device: line records, channels, arming, the read handler that gathers DSP
// frames into RTP payloads, the write side, telephone events and DSP conferences.
#include "qd/vp/vpdsp.h"

#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/log.h"
#include "framework/options.h"
#include "framework/sockreg.h"
#include "qd/vp/vpdsp_payload.h"

namespace {

using namespace vpframe;

std::array<vpdsp_line, kLineRecords>& lines() {
    static std::array<vpdsp_line, kLineRecords> t = [] {
        std::array<vpdsp_line, kLineRecords> a{};
        for (int i = 0; i < kLineRecords; ++i) {
            a[size_t(i)].number = i;
            if (i < 4) a[size_t(i)].flags = kLineConference;
        }
        return a;
    }();
    return t;
}

// Back to the state the table starts with (the descriptor is closed by the caller).
void reset_line(vpdsp_line& l) {
    int n = l.number;
    l = vpdsp_line{};
    l.number = n;
    if (n < 4) l.flags = kLineConference;
}

int request(int fd, uint32_t req, uint32_t value) {
    return vpdsp_ioctl(fd, req, &value);
}

// Repeated while interrupted.
int request_retry(int fd, uint32_t req, uint32_t value, bool also_again) {
    for (;;) {
        int r = request(fd, req, value);
        if (r >= 0) return r;
        if (errno == EINTR || (also_again && errno == EAGAIN)) continue;
        return r;
    }
}

bool iequals(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The line's descriptor is polled no more (a node that has hung up, so that the loop never
// spins on it; a line given up).
void stop_polling(vpdsp_line& l) {
    if (l.registered) unregister_sock(l.fd, &l, vpdsp_device::on_readable);
    l.registered = false;
}

void release_read_side(vpdsp_line& l) {
    l.read_ch = nullptr;
    stop_polling(l);
}

void release_write_side(vpdsp_line& l) {
    l.write_ch = nullptr;
    l.last_event = -1;
    l.reapplied = false;
}

}  // namespace

// What a packet of payload type pt carries for channel c: the media of its format, telephone
// events (its own event type, or 101 or 96 as peers send them), or comfort noise.
payload_kind classify_payload(const vpdsp_channel& c, uint8_t pt) {
    if (c.has_fmt && pt == (c.fmt.payload_type & 0x7F)) return payload_kind::media;
    if (int(pt) == c.rfc2833_pt || pt == 101 || pt == 96) return payload_kind::event;
    if (int(pt) == c.cn_pt) return payload_kind::comfort_noise;
    return payload_kind::unknown;
}

vpdsp_line* vpdsp_line_record(int index) {
    if (index < 0 || index >= kLineRecords) return nullptr;
    return &lines()[size_t(index)];
}

// ---- destruction ----

vpdsp_device::~vpdsp_device() {
    for (int i = 0; i < capacity_; ++i)
        if (channels_[size_t(i)]) close(i);
    vpdsp_line& l = *line_;
    if (l.owner == this) l.owner = nullptr;
    if (variant_ == variant::t38fax) return;
    // The voice device owns the line's descriptor and UI socket.
    stop_polling(l);
    if (l.fd >= 0) vpdsp_close(l.fd);
    if (l.ui_fd >= 0) ::close(l.ui_fd);
    reset_line(l);
}

// ---- channels and formats ----

vpdsp_channel* vpdsp_device::channel(int ch) const {
    if (ch < 0 || ch >= capacity_) return nullptr;
    return channels_[size_t(ch)].get();
}

int vpdsp_device::open(media_fmt* format, uint32_t key, int) {
    int slot = -1;
    for (int i = 0; i < capacity_ && slot < 0; ++i)
        if (!channels_[size_t(i)]) slot = i;
    if (slot < 0) {
        DLOG(2, "max_channels=%d", capacity_);
        LOGFAIL(2);
        return -1;
    }
    auto c = std::make_unique<vpdsp_channel>();
    c->index = slot;
    c->dev = this;
    c->line = c->own_line = line_;
    c->session_key = key;
    channels_[size_t(slot)] = std::move(c);
    if (format && setfmt(slot, format) < 0) {
        channels_[size_t(slot)].reset();
        return -1;
    }
    vpdsp_channel& ch = *channels_[size_t(slot)];
    ch.marker_due = true;
    ch.rfc2833_pt = -1;
    ch.cn_pt = 13;
    return slot;
}

const vpdsp_codec_row* vpdsp_device::find_row(const media_fmt& f) const {
    for (const auto& r : table_) {
        if (!r.fmt || r.fmt->name != f.name) continue;
        if (variant_ == variant::t38fax) {
            DLOG(0, "t38fax: version=%d flags=%08lx", int(f.payload_type),
                 (unsigned long)f.bit_rate);
            if (f.payload_type != r.fmt->payload_type || (f.bit_rate & 2) != (r.fmt->bit_rate & 2))
                continue;
        }
        return &r;
    }
    return nullptr;
}

int vpdsp_device::setfmt(int ch, media_fmt* f) {
    vpdsp_channel* c = channel(ch);
    if (!c || !f) {
        LOGFAIL(2);
        return -1;
    }
    if (iequals(f->name, "rfc2833")) {
        c->rfc2833_pt = f->payload_type;
        return 0;
    }
    if (iequals(f->name, "rfc3389")) {
        c->cn_pt = f->payload_type;
        return 0;
    }
    DLOG(0, "fmt name=%s", f->name.c_str());
    const vpdsp_codec_row* row = find_row(*f);
    if (!row) {
        LOGFAIL(2);
        return -1;
    }
    media_fmt next;
    if (variant_ == variant::t38fax) {
        next = *f;
        if (!next.frame_bytes) next.frame_bytes = row->fmt->frame_bytes;
        if (!next.frames_per_packet) next.frames_per_packet = row->fmt->frames_per_packet;
    } else {
        int fpp = f->frames_per_packet;
        if (fpp == 0) {
            fpp = get_default_fpp(*row);
            DLOG(0, "set to default fpp: %d\n", fpp);
        } else if (fpp < row->least_fpp || fpp > row->most_fpp) {
            LOGFAIL(2);
            return -1;
        } else {
            DLOG(0, "using fpp=%d", fpp);
        }
        // Where frames are gathered here, the gather buffer must hold a whole packet and
        // delivery needs a whole number of DSP frames; the packet interface gathers in the DSP.
        if (variant_ == variant::voice && !vpdsp_fpp_fits(*row, fpp)) {
            DLOG(2, "%s: %d frames per packet cannot be gathered", f->name.c_str(), fpp);
            return -1;
        }
        if (f->frames_per_packet == 0) f->frames_per_packet = uint16_t(fpp);
        next = *row->fmt;
        next.attrs = f->attrs;
        if (f->payload_type != 0 && f->payload_type != qdproto::kNoPayloadType)
            next.payload_type = f->payload_type;
        next.frames_per_packet = uint16_t(fpp);
    }
    if (c->row && c->row->close) c->row->close(*c);
    c->fmt = next;
    c->has_fmt = true;
    *f = c->fmt;
    c->row = row;
    if (row->open) row->open(*c);
    return 0;
}

const media_fmt* vpdsp_device::getfmt(int ch) {
    vpdsp_channel* c = channel(ch);
    if (!c || !c->has_fmt) {
        LOGFAIL(2);
        return nullptr;
    }
    return &c->fmt;
}

// ---- arming ----

int vpdsp_device::set_poll_codec(vpdsp_channel& c) {
    vpdsp_line& l = *c.line;
    uint32_t code = c.row->code;
    uint32_t vad = 0;
    if (variant_ == variant::t38fax) {
        code = c.row->code + (c.fmt.bit_rate & 1);
    } else {
        const char* v = app_getopt("vad");
        if (v && std::strcmp(v, "1") == 0) {
            if (code == 0x0010000A) {
                code = 0x0010001A;
                vad = 1;
            } else if (code == 0x00140016) {
                code = 0x00140036;
                vad = 1;
            }
        }
    }
    request(l.fd, VPDSP_REQ_VAD, vad);
    if (variant_ == variant::rtpdata) {
        DLOG(0, "using new dsp io interface");
        int count = c.fmt.frames_per_packet;
        if (c.fmt.name == "gsm") count *= 20;
        DLOG(0, "frames per packet: %d\n", count);
        if (code == 0x00010028 || code == 0x00000028) count /= 5;
        if (code == 0x00010050 || code == 0x00000050) count /= 10;
        DLOG(0, "read threshold: %d", count);
        if (request(l.fd, VPDSP_REQ_THRESHOLD, uint32_t(count)) < 0) {
            LOGSYSERR(2);
            return -1;
        }
        code |= kCodecPacketIf;
    }
    uint32_t setting = code | kCodecOn;
    DLOG(0, "set_poll_codec(%d): 0x%x", l.fd, setting);
    if (request_retry(l.fd, VPDSP_REQ_CODEC, setting, true) < 0) {
        LOGSYSERR(2);
        return -1;
    }
    l.codec = setting;
    l.payload_id = int((code >> 16) & 0xFF);
    l.write_fn = c.row->write;
    l.read_fn = c.row->read;
    return 0;
}

void vpdsp_device::disable_codec_if_idle(vpdsp_line& l, bool clear_owner) {
    if (l.read_ch || l.write_ch) return;
    DLOG(0, "set codec to CODEC_DISABLE");
    request(l.fd, VPDSP_REQ_CODEC, VPDSP_CODEC_DISABLE);
    l.codec = VPDSP_CODEC_DISABLE;
    l.reapplied = false;
    if (clear_owner && !l.conf_key) l.owner = nullptr;
}

int vpdsp_device::poll(int ch, int mask, void* arg, dev_callback cb) {
    vpdsp_channel* c = channel(ch);
    if (!c || !c->has_fmt || !c->row) {
        LOGFAIL(2);
        return -1;
    }
    vpdsp_line& l = *c->line;
    if (l.owner && l.owner != this) {
        LOGFAIL(2);
        return -1;
    }
    bool arm = arg || cb;
    if (mask & DEV_SIDE_READ) {
        if (l.read_ch && l.read_ch != c) {
            LOGFAIL(2);
            return -1;
        }
        if (arm) {
            if (set_poll_codec(*c) < 0) return -1;
            c->read_arg = arg;
            c->read_cb = cb;
            l.empty_gather();
            l.fpp = c->fmt.frames_per_packet ? c->fmt.frames_per_packet : 1;
            DLOG(0, "r_buffer size=%d r_fpp=%d", int(c->fmt.frame_bytes) * l.fpp, l.fpp);
            l.owner = this;
            l.read_ch = c;
            DLOG(0, "read channel set to %p(%d)", static_cast<void*>(c), ch);
            if (!l.registered && register_sock(l.fd, SOCK_EV_READ, &l, on_readable) >= 0)
                l.registered = true;
        } else if (!l.read_ch && !c->read_cb) {
            DLOG(0, "channel(%d) read callback aready NULL", ch);
            return 0;
        } else {
            DLOG(0, "channel(%d) read callback set to NULL", ch);
            c->read_arg = nullptr;
            c->read_cb = nullptr;
            release_read_side(l);
        }
    }
    if (mask & DEV_SIDE_WRITE) {
        if (l.write_ch && l.write_ch != c) {
            LOGFAIL(2);
            return -1;
        }
        if (arm) {
            if (set_poll_codec(*c) < 0) return -1;
            l.next_write_ts = 0;
            l.reapplied = false;
            c->write_arg = arg;
            c->write_cb = cb;
            l.write_ch = c;
            l.owner = this;
            DLOG(0, "write channel set to %p(%d)", static_cast<void*>(c), ch);
        } else if (!l.write_ch && !c->write_cb) {
            DLOG(0, "channel(%d) write callback aready NULL", ch);
            return 0;
        } else {
            DLOG(0, "channel(%d) write callback set to NULL", ch);
            c->write_arg = nullptr;
            c->write_cb = nullptr;
            release_write_side(l);
        }
    }
    disable_codec_if_idle(l, true);
    return 0;
}

// ---- reading ----

void vpdsp_device::on_readable(void* arg, int events, int) {
    auto& l = *static_cast<vpdsp_line*>(arg);
    if (l.packet_interface() && l.payload_id != kPidT38) {
        vpdsp_channel* c = l.read_ch;
        if (c && c->read_cb) c->read_cb(c->read_arg, c->dev, DEV_SIDE_READ, l.read_rtp_ts());
        l.empty_gather();
        if (events & SOCK_EV_ERROR) stop_polling(l);
        return;
    }
    // What is waiting is read in one call, never with a read that finds nothing; a device node
    // gives one record at a time and the loop reports it readable again while more wait.
    constexpr size_t kBatch = 16;
    uint8_t recs[kBatch * kRecord];
    size_t lens[kBatch];
    ssize_t got = vpdsp_read_records(l.fd, recs, kRecord, kBatch, lens);
    if (got < 0) {
        bool again = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (!again) LOGSYSERR(2);
        if (!again && (events & SOCK_EV_ERROR)) stop_polling(l);
        return;
    }
    // A callback may disarm, close or release: everything is looked up again after it.
    for (ssize_t i = 0; i < got && l.fd >= 0; ++i) {
        if (lens[i] == 0) {
            stop_polling(l);
            return;
        }
        vpdsp_channel* c = l.read_ch;
        if (!c || !l.read_fn) continue;
        std::span<const uint8_t> rec(recs + size_t(i) * kRecord, lens[i]);
        view v;
        if (l.payload_id != kPidT38 && !inspect(rec, v)) {
            DLOG(1, "bad DSP frame of %d bytes dropped", int(lens[i]));
            continue;
        }
        if (l.fill == 0 && l.frames == 0 && l.payload_id != kPidT38) {
            if (l.read_ts > v.ts) ++l.read_wraps;
            l.read_ts = v.ts;
        }
        int r = l.read_fn(l, *c, rec);
        if (r == VP_FRAME_DROPPED) continue;
        if (r == VP_FRAME_DELIVER) {
            // A descriptor goes alone; the frames read behind it start the next packet.
            c->silence_seen = true;
            if (c->read_cb) c->read_cb(c->read_arg, c->dev, DEV_SIDE_READ, l.read_rtp_ts());
            l.empty_gather();
            continue;
        }
        if (c->silence_seen) {
            c->silence_seen = false;
            c->marker_due = true;
        }
        int want = l.fpp > 0 ? l.fpp : 1;
        if (l.frames >= want) {
            if (c->read_cb) c->read_cb(c->read_arg, c->dev, DEV_SIDE_READ, l.read_rtp_ts());
            l.empty_gather();
        }
    }
}

int vpdsp_device::read(int ch, std::span<uint8_t> buf) {
    vpdsp_channel* c = channel(ch);
    if (!c) {
        LOGFAIL(2);
        return -1;
    }
    switch (variant_) {
        case variant::rtpdata:
            return rtpdata_read(*c, buf);
        case variant::t38fax:
            return t38_read(*c, buf);
        case variant::voice:
            break;
    }
    return voice_read(*c, buf);
}

int vpdsp_device::voice_read(vpdsp_channel& c, std::span<uint8_t> buf) {
    vpdsp_line& l = *c.line;
    if (l.read_ch != &c) {
        LOGFAIL(2);
        return -1;
    }
    if (l.fill == 0) return 0;
    if (buf.size() < 12) return -1;
    size_t hdr = 12 + 4 * size_t(buf[0] & 0x0F);
    if (buf.size() < hdr + l.fill) return -1;
    std::memcpy(buf.data() + hdr, l.gather.data(), l.fill);
    // What comes back is an RTP packet whatever the caller left in the first byte: version 2,
    // its CSRC count, no padding and no extension (none was added behind the header).
    buf[0] = uint8_t(0x80 | (buf[0] & 0x0F));
    buf[1] = uint8_t((buf[1] & 0x80) | (c.fmt.payload_type & 0x7F));
    put_be32(buf.data() + 4, l.read_rtp_ts());
    if (c.marker_due) {
        buf[1] |= 0x80;
        c.marker_due = false;
    }
    return int(hdr + l.fill);
}

// ---- writing ----

bool vpdsp_device::take_write_side(vpdsp_channel& c) {
    vpdsp_line& l = *c.line;
    if (l.write_ch && l.write_ch != &c) return false;
    if (l.write_ch != &c) {
        l.write_ch = &c;
        l.reapplied = false;
    }
    if (!l.reapplied) {
        DLOG(0, "set master codec");
        if (request(l.fd, VPDSP_REQ_CODEC, l.codec | kCodecOn) < 0) LOGSYSERR(2);
        DLOG(0, "stop tone");
        request(l.fd, VPDSP_REQ_TONE, 0);
        l.reapplied = true;
    }
    return true;
}

int vpdsp_device::write(int ch, std::span<const uint8_t> buf) {
    vpdsp_channel* c = channel(ch);
    if (!c) {
        LOGFAIL(2);
        return -1;
    }
    switch (variant_) {
        case variant::rtpdata:
            return rtpdata_write(*c, buf);
        case variant::t38fax:
            return t38_write(*c, buf);
        case variant::voice:
            break;
    }
    return voice_write(*c, buf);
}

int vpdsp_device::voice_write(vpdsp_channel& c, std::span<const uint8_t> pkt) {
    if (!take_write_side(c)) return -1;
    vpdsp_line& l = *c.line;
    rtp_view r;
    if (pkt.size() <= 12 || !rtp_parse(pkt, r)) {
        DLOG(1, "invalid rtp packet!");
        return -1;
    }
    payload_kind kind = classify_payload(c, r.pt);
    if (kind == payload_kind::media) {
        if (!l.write_fn) return -1;
        return l.write_fn(l, c, r.payload, r.ts, pkt.size());
    }
    if (kind == payload_kind::event) {
        DLOG(0, "rfc2833 packet received!");
        return process_rfc2833_packet(l, r.payload, r.ts);
    }
    if (kind == payload_kind::comfort_noise) {
        DLOG(0, "rfc3389 packet received!");
        if (l.payload_id != kPidG729 || l.packet_interface()) return 0;
        uint16_t w = g729_cng_word(l.g729_last[0], l.g729_last[1]);
        record rec{};
        rec[0] = kPidG729;
        rec[2] = 1;
        rec[3] = l.write_seq++;
        uint16_t ts = uint16_t(r.ts / 2);
        rec[4] = uint8_t(ts);
        rec[5] = uint8_t(ts >> 8);
        rec[6] = uint8_t(w);
        rec[7] = uint8_t(w >> 8);
        if (vpdsp_write(l.fd, rec.data(), rec.size()) < 0) DLOG(0, "frame write failed");
        l.next_write_ts = r.ts;
        return int(pkt.size());
    }
    DLOG(1, "invalid payload type(%d): %d", c.has_fmt ? int(c.fmt.payload_type) : -1, int(r.pt));
    return -1;
}

int process_rfc2833_packet(vpdsp_line& l, std::span<const uint8_t> p, uint32_t rtp_ts) {
    uint32_t ts = rtp_ts;
    for (size_t i = 0; i + 4 <= p.size(); i += 4) {
        int event = p[i];
        uint32_t duration = uint32_t(p[i + 2]) << 8 | p[i + 3];
        if (event >= 16) {
            DLOG(0, "Unknown event: %d", event);
            continue;
        }
        DLOG(0, "process dtmf event: %d\n", event);
        if (event != l.last_event || int32_t(ts - l.event_end) > 0) {
            vpdsp_gen_dtmf(l, event);
            l.last_event = event;
            ts += duration;
            l.event_end = ts;
        } else {
            ts += duration;
            if (int32_t(ts - l.event_end) > 0) l.event_end = ts;
        }
    }
    return 0;
}

int vpdsp_gen_dtmf(vpdsp_line& l, int event) {
    char c = dtmf_event_char(event);
    if (!c) return -1;
    char text[8];
    std::snprintf(text, sizeof(text), "DTMF %c", c);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (l.ui_fd < 0 || l.ui_path.size() >= sizeof(sa.sun_path)) return -1;
    std::memcpy(sa.sun_path, l.ui_path.data(), l.ui_path.size());
    if (sendto(l.ui_fd, text, 6, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
               sizeof(sa)) != 6) {
        LOGSYSERR(1);
        return -1;
    }
    DLOG(0, "send dtmf %c", c);
    return 0;
}

// ---- T.38 ----

int vpdsp_device::t38_read(vpdsp_channel& c, std::span<uint8_t> buf) {
    vpdsp_line& l = *c.line;
    if (buf.size() < l.fill) {
        LOGFAIL(2);
        return -1;
    }
    std::memcpy(buf.data(), l.gather.data(), l.fill);
    return int(l.fill);
}

int vpdsp_device::t38_write(vpdsp_channel& c, std::span<const uint8_t> pkt) {
    vpdsp_line& l = *c.line;
    // Only a line programmed for T.38 takes fax data: a voice codec's write function would
    // play it as voice.
    if (l.payload_id != kPidT38 || !l.write_fn) {
        DLOG(1, "fax write on a line not programmed for T.38");
        return -1;
    }
    if (pkt.empty()) return 0;
    return l.write_fn(l, c, pkt, 0, pkt.size());
}

// ---- conference and close ----

int vpdsp_device::conference(int ch, uint32_t key) {
    vpdsp_channel* c = channel(ch);
    if (!c) {
        LOGFAIL(2);
        return -1;
    }
    if (c->line->read_ch == c || c->line->write_ch == c) {
        DLOG(1, "the channel is currently active");
        return -1;
    }
    if (key == 0) return leave_conference(*c);
    if (c->conf_key) {
        if (c->conf_key == key) return 0;
        LOGFAIL(2);
        return -1;
    }
    vpdsp_line& own = *c->own_line;
    if (own.owner && own.owner != this) return -1;
    vpdsp_line* target = nullptr;
    if (!own.conf_key) {
        target = &own;
    } else {
        for (int i = 0; i < 4; ++i) {
            vpdsp_line& l = lines()[size_t(i)];
            if (l.fd >= 0 && l.conf_key == key && l.owner == this &&
                l.conf_session == c->session_key) {
                DLOG(0, "found session on device #%d", i);
                c->line = &l;
                c->conf_key = key;
                ++l.conf_count;
                return 0;
            }
        }
        for (int i = 0; i < 4 && !target; ++i) {
            vpdsp_line& l = lines()[size_t(i)];
            if (l.fd >= 0 && !l.owner && !l.conf_key && (l.flags & kLineConference)) target = &l;
        }
        if (!target) {
            DLOG(1, "no available channel");
            return -1;
        }
    }
    DLOG(0, "enable conference on device #%d", target == &own ? -1 : target->number);
    if (request_retry(target->fd, VPDSP_REQ_CONFERENCE, 1, false) < 0) {
        LOGSYSERR(2);
        return -1;
    }
    target->conf_key = key;
    target->conf_session = c->session_key;
    target->conf_count = 1;
    target->owner = this;
    c->conf_key = key;
    c->line = target;
    return 0;
}

int vpdsp_device::leave_conference(vpdsp_channel& c) {
    if (!c.conf_key) return 0;
    vpdsp_line& l = *c.line;
    c.line = c.own_line;
    c.conf_key = 0;
    if (l.owner != this || l.conf_session != c.session_key || l.conf_count == 0) {
        DLOG(2, "bug in conference code!");
        return -1;
    }
    if (--l.conf_count == 0) {
        l.conf_key = 0;
        l.conf_session = 0;
        if (!l.read_ch && !l.write_ch) l.owner = nullptr;
        request_retry(l.fd, VPDSP_REQ_CONFERENCE, 0, false);
    }
    return 0;
}

int vpdsp_device::close(int ch) {
    vpdsp_channel* c = channel(ch);
    if (!c) {
        LOGFAIL(2);
        return -1;
    }
    vpdsp_line& l = *c->line;
    bool was_side = false;
    if (l.read_ch == c) {
        release_read_side(l);
        was_side = true;
    }
    if (l.write_ch == c) {
        release_write_side(l);
        was_side = true;
    }
    // A line left idle by a closed channel is free for the other device of its index again.
    if (was_side) disable_codec_if_idle(l, true);
    if (c->conf_key) leave_conference(*c);
    if (c->row && c->row->close) c->row->close(*c);
    channels_[size_t(ch)].reset();
    return 0;
}
