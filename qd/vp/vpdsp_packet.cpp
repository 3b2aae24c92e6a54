// The packet interface of the voice device: whole RTP packets read from and written to the DSP,
// and the rtp2raw and raw2rtp steps around them.
#include <vector>

#include "framework/log.h"
#include "qd/vp/vpdsp.h"
#include "qd/vp/vpdsp_payload.h"

using vpframe::rtp_parse;
using vpframe::rtp_view;

int vpdsp_device::rtpdata_read(vpdsp_channel& c, std::span<uint8_t> buf) {
    vpdsp_line& l = *c.line;
    if (l.read_ch != &c) {
        LOGFAIL(2);
        return -1;
    }
    ssize_t n = vpdsp_read(l.fd, buf.data(), buf.size());
    if (n < 0) {
        LOGSYSERR(2);
        return -1;
    }
    if (c.gsm && n > 0) return gsm_from_ulaw_packet(c, buf.first(size_t(n)));
    return int(n);
}

int vpdsp_device::rtpdata_write(vpdsp_channel& c, std::span<const uint8_t> pkt) {
    if (!take_write_side(c)) return -1;
    // GSM voice goes to the DSP as the u-law it is programmed for; telephone events as they are.
    if (c.gsm && pkt.size() >= 12 && (pkt[1] & 0x7F) == (c.fmt.payload_type & 0x7F)) {
        std::vector<uint8_t> law;
        if (!gsm_to_ulaw_packet(c, pkt, law)) {
            DLOG(1, "invalid GSM packet of %d bytes", int(pkt.size()));
            return -1;
        }
        ssize_t n = vpdsp_write(c.line->fd, law.data(), law.size());
        if (n < 0) {
            LOGSYSERR(2);
            return -1;
        }
        return int(pkt.size());
    }
    ssize_t n = vpdsp_write(c.line->fd, pkt.data(), pkt.size());
    if (n < 0) LOGSYSERR(2);
    return int(n);
}

int vpdsp_device::rtp2raw(int ch, std::span<const uint8_t> pkt) {
    vpdsp_channel* c = channel(ch);
    if (!c) {
        LOGFAIL(2);
        return -1;
    }
    rtp_view r;
    if (pkt.size() < 13 || !rtp_parse(pkt, r)) {
        DLOG(1, "invalid rtp packet! pktlen=%d version=%d", int(pkt.size()),
             pkt.empty() ? 0 : pkt[0] >> 6);
        return -1;
    }
    payload_kind kind = classify_payload(*c, r.pt);
    if (kind == payload_kind::media) return 0;
    if (kind == payload_kind::event) {
        DLOG(0, "rfc2833 packet received!");
        return process_rfc2833_packet(*c->line, r.payload, r.ts);
    }
    if (kind == payload_kind::comfort_noise) return 0;
    DLOG(1, "invalid payload type(%d): %d", c->has_fmt ? int(c->fmt.payload_type) : -1, int(r.pt));
    return -1;
}

int vpdsp_device::raw2rtp(int ch, std::span<uint8_t> pkt) {
    vpdsp_channel* c = channel(ch);
    if (!c || pkt.size() < 12) {
        LOGFAIL(2);
        return -1;
    }
    pkt[1] = uint8_t((pkt[1] & 0x80) | (c->fmt.payload_type & 0x7F));
    if (c->marker_due) {
        pkt[1] |= 0x80;
        c->marker_due = false;
    }
    return 0;
}
