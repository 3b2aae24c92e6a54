#include "qd/vp/frame.h"

#include <algorithm>
#include <cstring>

namespace vpframe {

void swap_pairs(const uint8_t* from, uint8_t* to, size_t n) {
    size_t i = 0;
    for (; i + 1 < n; i += 2) {
        to[i] = from[i + 1];
        to[i + 1] = from[i];
    }
    if (i < n) {
        to[i] = 0;
        to[i + 1] = from[i];
    }
}

void pack(record& rec, uint8_t pid, uint8_t words, uint8_t seq, uint16_t ts,
          std::span<const uint8_t> payload) {
    rec.fill(0);
    rec[0] = pid;
    rec[2] = words;
    rec[3] = seq;
    rec[4] = uint8_t(ts);
    rec[5] = uint8_t(ts >> 8);
    size_t n = std::min(payload.size(), kMaxPayload);
    swap_pairs(payload.data(), rec.data() + kHeader, n);
}

void unswap_pairs(const uint8_t* from, uint8_t* to, size_t n) {
    size_t i = 0;
    for (; i + 1 < n; i += 2) {
        to[i] = from[i + 1];
        to[i + 1] = from[i];
    }
    if (i < n) to[i] = from[i + 1];
}

bool inspect(std::span<const uint8_t> rec, view& out) {
    if (rec.size() < kHeader) return false;
    out.pid = rec[0];
    out.words = rec[2];
    out.seq = rec[3];
    out.ts = uint16_t(rec[4] | rec[5] << 8);
    out.payload_bytes = size_t(out.words) * 2;
    return kHeader + out.payload_bytes <= std::min(rec.size(), kRecord);
}

bool payload(std::span<const uint8_t> rec, const view& v, size_t want, uint8_t* out) {
    if (want > v.payload_bytes || kHeader + want > rec.size()) return false;
    if (kHeader + ((want + 1) & ~size_t(1)) > rec.size()) return false;
    unswap_pairs(rec.data() + kHeader, out, want);
    return true;
}

std::vector<record> t38_fragments(std::span<const uint8_t> packet, uint8_t seq) {
    std::vector<record> out;
    size_t off = 0;
    do {
        size_t n = std::min(packet.size() - off, kT38MaxFragment);
        bool last = off + n == packet.size();
        record r{};
        r[0] = kPidT38;
        r[2] = uint8_t(last ? (n + 1) / 2 + 1 : 60);
        r[3] = seq++;
        r[6] = uint8_t(n);
        r[7] = last ? 1 : 0;
        swap_pairs(packet.data() + off, r.data() + kT38Header, n);
        out.push_back(r);
        off += n;
    } while (off < packet.size());
    return out;
}

bool t38_inspect(std::span<const uint8_t> rec, t38_fragment& out) {
    if (rec.size() < kT38Header) return false;
    size_t n = rec[6];
    size_t words = rec[2];
    if (n > kT38MaxFragment) return false;
    // The length field counts the two bytes of fragment length and flag.
    if (words < 1 || n > (words - 1) * 2) return false;
    size_t raw = (n + 1) & ~size_t(1);
    if (kT38Header + raw > rec.size()) return false;
    out.last = rec[7] != 0;
    out.length = n;
    out.raw = rec.subspan(kT38Header, raw);
    return true;
}

bool rtp_parse(std::span<const uint8_t> pkt, rtp_view& out) {
    if (pkt.size() < 12 || (pkt[0] >> 6) != 2) return false;
    size_t hdr = 12 + 4 * size_t(pkt[0] & 0x0F);
    if (hdr > pkt.size()) return false;
    if (pkt[0] & 0x10) {
        if (hdr + 4 > pkt.size()) return false;
        hdr += 4 + 4 * (size_t(pkt[hdr + 2]) << 8 | pkt[hdr + 3]);
        if (hdr > pkt.size()) return false;
    }
    size_t end = pkt.size();
    if (pkt[0] & 0x20) {
        size_t pad = pkt[end - 1];
        if (pad == 0 || pad > end - hdr) return false;
        end -= pad;
    }
    out.pt = pkt[1] & 0x7F;
    out.marker = pkt[1] & 0x80;
    out.seq = uint16_t(pkt[2] << 8 | pkt[3]);
    out.ts = uint32_t(pkt[4]) << 24 | uint32_t(pkt[5]) << 16 | uint32_t(pkt[6]) << 8 | pkt[7];
    out.header = hdr;
    out.payload = pkt.subspan(hdr, end - hdr);
    return true;
}

}  // namespace vpframe
