// The codec table of the voice device: formats, DSP codec codes, packetisation bounds and the
// functions that turn RTP payloads into DSP frames and DSP frames into gathered payloads.
#include <strings.h>

extern "C" {
#include <gsm.h>
}

#include <cstdlib>
#include <cstring>

#include "framework/log.h"
#include "framework/options.h"
#include "platform/g711/g711.h"
#include "qd/vp/vpdsp.h"

struct gsm_states {
    gsm enc = nullptr;
    gsm dec = nullptr;
    ~gsm_states() {
        if (enc) gsm_destroy(enc);
        if (dec) gsm_destroy(dec);
    }
};

vpdsp_channel::vpdsp_channel() = default;
vpdsp_channel::~vpdsp_channel() = default;

namespace {

using namespace vpframe;

constexpr uint8_t kPtUlaw = 0;

media_fmt make_fmt(const char* name, uint8_t pt, uint32_t rate, uint16_t bytes, uint16_t samples,
                   uint16_t fpp, uint16_t ms, uint32_t clock = 8000) {
    media_fmt f;
    f.name = name;
    f.payload_type = pt;
    f.bit_rate = rate;
    f.clock_rate = clock;
    f.frame_bytes = bytes;
    f.samples_per_frame = samples;
    f.frames_per_packet = fpp;
    f.frame_ms = ms;
    return f;
}

const std::vector<media_fmt>& formats() {
    static const std::vector<media_fmt> f = {
        make_fmt("ulaw", 0, 65536, 8, 8, 120, 1),   make_fmt("alaw", 8, 65536, 8, 8, 120, 1),
        make_fmt("g729a", 18, 8192, 10, 80, 2, 10), make_fmt("g729ab", 18, 8192, 10, 80, 2, 10),
        make_fmt("g729", 18, 8192, 10, 80, 2, 10),  make_fmt("gsm", 3, 13200, 33, 160, 1, 20),
        make_fmt("g7231", 4, 6554, 24, 240, 1, 30), make_fmt("g723l", 4, 6554, 20, 240, 1, 30),
        make_fmt("g723h", 4, 6554, 24, 240, 1, 30), make_fmt("t38fax", 0, 0, 1024, 1024, 0, 0, 0),
    };
    return f;
}

void put_frame(vpdsp_line& l, uint8_t pid, uint8_t words, uint32_t rtp_ts,
               std::span<const uint8_t> payload) {
    record rec;
    pack(rec, pid, words, l.write_seq++, uint16_t(rtp_ts / 2), payload);
    // Write errors are not reported for voice frames: the next packet tries again.
    if (vpdsp_write(l.fd, rec.data(), rec.size()) < 0) DLOG(0, "frame write: %s", strerror(errno));
}

// ---- write functions: payload -> DSP frames ----

int g711_write(vpdsp_line& l, vpdsp_channel&, std::span<const uint8_t> p, uint32_t ts, size_t len) {
    for (size_t i = 0; i + 80 <= p.size(); i += 80, ts += 80)
        put_frame(l, uint8_t(l.payload_id), 40, ts, p.subspan(i, 80));
    return int(len);
}

int g729_write(vpdsp_line& l, vpdsp_channel&, std::span<const uint8_t> p, uint32_t ts, size_t len) {
    size_t i = 0;
    for (; i + 10 <= p.size(); i += 10, ts += 80) {
        l.g729_last[0] = p[i];
        l.g729_last[1] = p[i + 1];
        put_frame(l, kPidG729, 5, ts, p.subspan(i, 10));
    }
    if (p.size() - i >= 2) {
        DLOG(0, "CNG frame");
        put_frame(l, kPidG729, 1, ts, p.subspan(i, 2));
    }
    return int(len);
}

int g723_write(vpdsp_line& l, vpdsp_channel&, std::span<const uint8_t> p, uint32_t ts, size_t len) {
    static constexpr size_t kSizes[4] = {24, 20, 4, 0};
    size_t i = 0;
    while (i < p.size()) {
        size_t n = kSizes[p[i] & 3];
        if (n == 0) {
            DLOG(2, "invalid G.723.1 frame!");
            return -1;
        }
        if (i + n > p.size()) {
            DLOG(2, "bad G.723.1 payload!");
            return -1;
        }
        put_frame(l, kPidG723, uint8_t(n / 2), ts, p.subspan(i, n));
        i += n;
        ts += 240;
    }
    return int(len);
}

int gsm_write(vpdsp_line& l, vpdsp_channel& c, std::span<const uint8_t> p, uint32_t ts,
              size_t len) {
    if (!c.gsm || !c.gsm->dec) return -1;
    // A frame that the decoder refuses is left out; the frames after it keep their place in time.
    for (size_t i = 0; i + 33 <= p.size(); i += 33, ts += 160) {
        gsm_byte frame[33];
        std::memcpy(frame, p.data() + i, 33);
        gsm_signal pcm[160];
        if (gsm_decode(c.gsm->dec, frame, pcm) != 0) {
            DLOG(1, "bad GSM frame");
            continue;
        }
        uint8_t law[160];
        for (int k = 0; k < 160; ++k) law[k] = g711::linear2ulaw(pcm[k]);
        put_frame(l, kPidUlaw, 40, ts, {law, 80});
        put_frame(l, kPidUlaw, 40, ts + 80, {law + 80, 80});
    }
    return int(len);
}

// ---- read functions: DSP frame -> gather buffer ----

// Appends n natural bytes of the frame's payload; false when the frame or the buffer cannot
// hold them.
bool append(vpdsp_line& l, std::span<const uint8_t> rec, const view& v, size_t n) {
    if (l.fill + n > l.gather.size()) {
        DLOG(1, "gather buffer full: frame dropped");
        return false;
    }
    if (!payload(rec, v, n, l.gather.data() + l.fill)) {
        DLOG(1, "short DSP frame dropped (%d words)", int(v.words));
        return false;
    }
    l.fill += n;
    return true;
}

int g711_read(vpdsp_line& l, vpdsp_channel&, std::span<const uint8_t> rec) {
    view v;
    if (!inspect(rec, v) || !append(l, rec, v, 80)) return VP_FRAME_DROPPED;
    l.frames += 10;
    return VP_FRAME_COUNTED;
}

int g729_read(vpdsp_line& l, vpdsp_channel&, std::span<const uint8_t> rec) {
    view v;
    if (!inspect(rec, v)) return VP_FRAME_DROPPED;
    if (v.words == 1) return append(l, rec, v, 2) ? VP_FRAME_DELIVER : VP_FRAME_DROPPED;
    if (!append(l, rec, v, 10)) return VP_FRAME_DROPPED;
    l.frames += 1;
    return VP_FRAME_COUNTED;
}

int g723_read(vpdsp_line& l, vpdsp_channel&, std::span<const uint8_t> rec) {
    view v;
    if (!inspect(rec, v)) return VP_FRAME_DROPPED;
    if (v.words == 2) return append(l, rec, v, 4) ? VP_FRAME_DELIVER : VP_FRAME_DROPPED;
    if (!append(l, rec, v, 20)) return VP_FRAME_DROPPED;
    l.frames += 1;
    return VP_FRAME_COUNTED;
}

int gsm_read(vpdsp_line& l, vpdsp_channel& c, std::span<const uint8_t> rec) {
    view v;
    if (!inspect(rec, v) || !c.gsm || !c.gsm->enc) return VP_FRAME_DROPPED;
    if (!append(l, rec, v, 80)) return VP_FRAME_DROPPED;
    size_t done = size_t(l.frames) * 33;
    if (l.fill - done >= 160) {
        gsm_signal pcm[160];
        for (int k = 0; k < 160; ++k) pcm[k] = g711::ulaw2linear(l.gather[done + size_t(k)]);
        gsm_byte out[33];
        gsm_encode(c.gsm->enc, pcm, out);
        std::memcpy(l.gather.data() + done, out, 33);
        l.fill = done + 33;
        l.frames += 1;
    }
    return VP_FRAME_COUNTED;
}

int t38_read(vpdsp_line& l, vpdsp_channel&, std::span<const uint8_t> rec) {
    if (rec.empty() || rec[0] != kPidT38) return VP_FRAME_COUNTED;
    t38_fragment f;
    if (!t38_inspect(rec, f)) {
        DLOG(1, "T.38 fragment longer than its frame dropped");
        return VP_FRAME_DROPPED;
    }
    if (l.fill + f.length > l.gather.size()) {
        DLOG(1, "T.38 data beyond the gather buffer dropped");
        return VP_FRAME_DROPPED;
    }
    unswap_pairs(f.raw.data(), l.gather.data() + l.fill, f.length);
    l.fill += f.length;
    if (!f.last) return VP_FRAME_COUNTED;
    DLOG(0, "got t38 packet: %d", int(l.fill));
    l.frames += 1;
    ++l.t38_packets;
    if (l.codec & 1) return VP_FRAME_DELIVER;
    return l.t38_packets < 10 ? VP_FRAME_COUNTED : VP_FRAME_DELIVER;
}

int t38_write_fn(vpdsp_line& l, vpdsp_channel&, std::span<const uint8_t> p, uint32_t, size_t len) {
    DLOG(0, "write t38 packet: %d", int(p.size()));
    for (const record& r : t38_fragments(p, l.write_seq)) {
        ++l.write_seq;
        if (vpdsp_write(l.fd, r.data(), r.size()) < 0) {
            LOGSYSERR(2);
            return -1;
        }
    }
    return int(len);
}

void gsm_open(vpdsp_channel& c) {
    c.gsm = std::make_unique<gsm_states>();
    c.gsm->enc = gsm_create();
    c.gsm->dec = gsm_create();
}

void gsm_close(vpdsp_channel& c) {
    c.gsm.reset();
}

const media_fmt* fmt(const char* name) {
    for (const auto& f : formats())
        if (f.name == name) return &f;
    return nullptr;
}

}  // namespace

int gsm_from_ulaw_packet(vpdsp_channel& c, std::span<uint8_t> pkt) {
    rtp_view r;
    if (!c.gsm || !c.gsm->enc || !rtp_parse(pkt, r)) {
        DLOG(1, "DSP packet of %d bytes dropped", int(pkt.size()));
        return 0;
    }
    size_t at = r.header;
    size_t blocks = r.payload.size() / 160;
    if (r.payload.size() % 160)
        DLOG(1, "%d u-law samples short of a GSM frame dropped", int(r.payload.size() % 160));
    // Frame k is written over the first 33 bytes of the u-law block k, which has been read.
    for (size_t k = 0; k < blocks; ++k) {
        gsm_signal pcm[160];
        for (size_t i = 0; i < 160; ++i) pcm[i] = g711::ulaw2linear(pkt[at + 160 * k + i]);
        gsm_byte out[33];
        gsm_encode(c.gsm->enc, pcm, out);
        std::memcpy(pkt.data() + at + 33 * k, out, 33);
    }
    pkt[0] &= uint8_t(~0x20);  // any padding is gone
    return int(at + 33 * blocks);
}

bool gsm_to_ulaw_packet(vpdsp_channel& c, std::span<const uint8_t> pkt, std::vector<uint8_t>& out) {
    rtp_view r;
    if (!c.gsm || !c.gsm->dec || !rtp_parse(pkt, r) || r.payload.size() < 33) return false;
    size_t frames = r.payload.size() / 33;
    out.assign(pkt.begin(), pkt.begin() + long(r.header));
    out.resize(r.header + 160 * frames, g711::kUlawSilence);
    out[0] &= uint8_t(~0x20);
    out[1] = uint8_t((out[1] & 0x80) | kPtUlaw);
    // A frame that the decoder refuses plays as silence: the frames after it keep their time.
    for (size_t f = 0; f < frames; ++f) {
        gsm_byte frame[33];
        std::memcpy(frame, r.payload.data() + 33 * f, 33);
        gsm_signal pcm[160];
        if (gsm_decode(c.gsm->dec, frame, pcm) != 0) {
            DLOG(1, "bad GSM frame");
            continue;
        }
        for (size_t i = 0; i < 160; ++i) out[r.header + 160 * f + i] = g711::linear2ulaw(pcm[i]);
    }
    return true;
}

std::span<const media_fmt> vpdsp_formats() {
    return formats();
}

std::span<const vpdsp_codec_row> vpdsp_codec_table() {
    static const vpdsp_codec_row rows[] = {
        {fmt("ulaw"), 0x00000050, 20, 10, 160, g711_write, g711_read, nullptr, nullptr, 10, 0},
        {fmt("alaw"), 0x00010050, 20, 10, 160, g711_write, g711_read, nullptr, nullptr, 10, 0},
        {fmt("g729a"), 0x0010000A, 2, 1, 16, g729_write, g729_read, nullptr, nullptr, 1, 2},
        {fmt("g729ab"), 0x0010001A, 2, 1, 16, g729_write, g729_read, nullptr, nullptr, 1, 2},
        {fmt("g729"), 0x0010000A, 2, 1, 16, g729_write, g729_read, nullptr, nullptr, 1, 2},
        {fmt("gsm"), 0x00000050, 1, 1, 16, gsm_write, gsm_read, gsm_open, gsm_close, 1, 160},
        {fmt("g7231"), 0x00140016, 1, 1, 16, g723_write, g723_read, nullptr, nullptr, 1, 4},
        {nullptr, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
    };
    return rows;
}

std::span<const vpdsp_codec_row> vpdsp_t38_table() {
    static const vpdsp_codec_row rows[] = {
        {fmt("t38fax"), 0x00950000, 1, 1, 1, t38_write_fn, t38_read, nullptr, nullptr, 1, 0},
        {nullptr, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
    };
    return rows;
}

int get_default_fpp(const vpdsp_codec_row& row) {
    const char* pp = app_getopt("packetize-period");
    if (!pp || !row.fmt->frame_ms) return row.default_fpp;
    int p = std::atoi(pp);
    if (p < 20) p = 20;
    if (p > 200) p = 200;
    int ms = row.fmt->frame_ms;
    int fpp = (p + ms / 2) / ms;
    DLOG(0, "pp=%d fpp=%d", p, fpp);
    return fpp;
}

bool vpdsp_fpp_fits(const vpdsp_codec_row& row, int fpp) {
    if (fpp <= 0 || (row.fpp_step > 1 && fpp % row.fpp_step)) return false;
    return size_t(fpp) * row.fmt->frame_bytes + row.gather_extra <= kGatherBytes;
}

uint16_t g729_cng_word(uint8_t b0, uint8_t b1) {
    return uint16_t(((b0 >> 7) & 1) << 15 | ((b0 >> 2) & 0x1F) << 9 | ((b1 >> 3) & 0x1F) << 5);
}

char dtmf_event_char(int event) {
    if (event >= 0 && event <= 9) return char('0' + event);
    if (event == 10) return '*';
    if (event == 11) return '#';
    if (event >= 12 && event <= 15) return char('A' + event - 12);
    return 0;
}
