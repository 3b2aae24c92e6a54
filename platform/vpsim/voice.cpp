// The voice of each line: records written to its voice node played out, and at every 10 ms tick
// its handset's sound (and what a wired line plays) captured, coded and sent to the node's readers.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/g711/g711.h"
#include "platform/vpdsp/vpdsp.h"
#include "platform/vpsim/frame.h"
#include "platform/vpsim/line.h"
#include "platform/vpsim/sim.h"

namespace vpsim {

namespace {

bool silent(const int16_t* s, int n) {
    long sum = 0;
    for (int i = 0; i < n; ++i) sum += std::abs(int(s[i]));
    return sum / n < 64;
}

uint8_t rtp_pt(uint8_t pid) {
    switch (pid) {
        case kPidUlaw:
            return 0;
        case kPidAlaw:
            return 8;
        case kPidGsm:
            return 3;
        case kPidG729:
            return 18;
        case kPidG723:
            return 4;
    }
    return 96;
}

}  // namespace

void Simulator::play_record(int line, std::span<const uint8_t> msg) {
    if (line < 0 || line >= opt_.lines) return;
    Line& l = *lines_[size_t(line)];
    ++l.frames_in;
    if (l.dsp.packet_mode() && msg.size() >= 12 && (msg[0] >> 6) == 2) {
        size_t hdr = 12 + 4 * size_t(msg[0] & 0x0F);
        if (msg[0] & 0x10) {  // header extension
            if (msg.size() < hdr + 4) return void(++l.frames_bad);
            hdr += 4 + 4 * (size_t(msg[hdr + 2]) << 8 | msg[hdr + 3]);
        }
        size_t end = msg.size();
        if (msg[0] & 0x20) {  // padding
            size_t pad = msg[end - 1];
            if (pad == 0 || pad > end) return void(++l.frames_bad);
            end -= pad;
        }
        if (hdr > end) return void(++l.frames_bad);
        // A static payload type says what the packet carries; others take the line's codec.
        uint8_t pid = l.dsp.payload_id();
        switch (msg[1] & 0x7F) {
            case 0:
                pid = kPidUlaw;
                break;
            case 8:
                pid = kPidAlaw;
                break;
            case 3:
                pid = kPidGsm;
                break;
            case 18:
                pid = kPidG729;
                break;
            case 4:
                pid = kPidG723;
                break;
        }
        l.decode(pid, msg.subspan(hdr, end - hdr));
        return;
    }
    Frame f;
    if (!unpack_frame(msg, f)) return void(++l.frames_bad);
    if (f.payload_id == kPidT38) {
        ++l.t38_in;
        if (l.wired >= 0) {
            Line& peer = *lines_[size_t(l.wired)];
            if (peer.dsp.payload_id() == kPidT38) send_to_readers(peer, msg);
        }
        return;
    }
    if (f.payload_id == kPidGsm && f.payload.size() > 33) f.payload.resize(33);
    l.decode(f.payload_id, f.payload);
}

void Simulator::emit(Line& l, uint8_t pid, std::span<const uint8_t> payload, uint16_t ts,
                     bool sid) {
    if (l.dsp.packet_mode() && pid != kPidT38) {
        if (l.packet.empty()) l.packet_ts = l.rtp_ts - uint32_t(uint16_t(l.ts - ts)) * 2;
        l.packet.insert(l.packet.end(), payload.begin(), payload.end());
        ++l.packet_frames;
        if (!sid && l.packet_frames < int(std::max<uint32_t>(1, l.dsp.threshold))) return;
        std::vector<uint8_t> p(12 + l.packet.size());
        p[0] = 0x80;
        p[1] = uint8_t(rtp_pt(pid) | (l.packet_marker ? 0x80 : 0));
        p[2] = uint8_t(l.rtp_seq >> 8);
        p[3] = uint8_t(l.rtp_seq);
        for (int i = 0; i < 4; ++i) p[4 + i] = uint8_t(l.packet_ts >> (24 - 8 * i));
        uint32_t ssrc = 0x56500000u + uint32_t(l.index);
        for (int i = 0; i < 4; ++i) p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
        std::memcpy(&p[12], l.packet.data(), l.packet.size());
        ++l.rtp_seq;
        l.packet_marker = sid;
        l.packet.clear();
        l.packet_frames = 0;
        send_to_readers(l, p);
        return;
    }
    uint8_t rec[VPDSP_FRAME_SIZE];
    if (!pack_frame(std::span<uint8_t, VPDSP_FRAME_SIZE>(rec), pid, l.seq++, ts, payload)) return;
    send_to_readers(l, rec);
}

void Simulator::capture(Line& l, const int16_t* mic) {
    const DspLine& d = l.dsp;
    bool suppression = d.silence_suppression();
    if (d.codec != l.active_codec || suppression != l.active_suppression) {
        l.active_codec = d.codec;
        l.active_suppression = suppression;
        l.acc.clear();
        l.g729enc.reset();
        l.packet.clear();
        l.packet_frames = 0;
        l.packet_marker = true;
        l.was_silent = false;
    }
    if (d.disabled() || !has_readers(l)) {
        l.acc.clear();
        return;
    }
    uint8_t pid = d.payload_id();
    uint8_t buf[kTickSamples];
    switch (pid) {
        case kPidUlaw:
        case kPidAlaw: {
            int n = (d.codec & 0xFFFF) == 0x28 ? 40 : kTickSamples;
            for (int off = 0; off < kTickSamples; off += n) {
                for (int i = 0; i < n; ++i)
                    buf[i] = pid == kPidUlaw ? g711::linear2ulaw(mic[off + i])
                                             : g711::linear2alaw(mic[off + i]);
                emit(l, pid, {buf, size_t(n)}, uint16_t(l.ts + off / 2), false);
            }
            return;
        }
        case kPidG729: {
            if (!l.g729enc.p) l.g729enc.p = initBcg729EncoderChannel(suppression ? 1 : 0);
            uint8_t len = 0;
            bcg729Encoder(l.g729enc.p, mic, buf, &len);
            if (len == 10 || len == 2) emit(l, pid, {buf, len}, l.ts, len == 2);
            return;
        }
        case kPidGsm:
        case kPidG723: {
            size_t frame = pid == kPidGsm ? 160 : 240;
            if (l.acc.empty()) l.acc_ts = l.ts;
            l.acc.insert(l.acc.end(), mic, mic + kTickSamples);
            if (l.acc.size() < frame) return;
            if (pid == kPidGsm) {
                gsm_byte out[33];
                gsm_encode(l.gsmenc.get(), l.acc.data(), out);
                emit(l, pid, {out, 33}, l.acc_ts, false);
            } else if (suppression && silent(l.acc.data(), int(frame))) {
                // One silence descriptor when the talker stops, then nothing.
                if (!l.was_silent) {
                    const uint8_t sidf[4] = {0x02, 0, 0, 0};
                    emit(l, pid, sidf, l.acc_ts, true);
                }
                l.was_silent = true;
            } else {
                // No G.723.1 encoder here: a valid 20-byte frame that carries silence.
                uint8_t f[20] = {0x01};
                emit(l, pid, f, l.acc_ts, false);
                l.was_silent = false;
            }
            l.acc.clear();
            return;
        }
        default:
            return;  // T.38 comes only from a wired line
    }
}

void Simulator::tick() {
    for (auto& lp : lines_) {
        Line& l = *lp;
        for (int i = 0; i < kTickSamples; ++i) {
            if (l.queue.empty()) {
                l.played[i] = 0;
            } else {
                l.played[i] = l.queue.front();
                l.queue.pop_front();
            }
        }
        l.recorder.write(l.played);
    }
    for (auto& lp : lines_) {
        Line& l = *lp;
        int16_t mic[kTickSamples];
        l.source.next(mic, kTickSamples);
        if (l.wired >= 0) {
            const Line& peer = *lines_[size_t(l.wired)];
            for (int i = 0; i < kTickSamples; ++i) mic[i] = clip(mic[i] + peer.played[i]);
        }
        capture(l, mic);
        l.ts = uint16_t(l.ts + kTickSamples / 2);
        l.rtp_ts += kTickSamples;
    }
}

}  // namespace vpsim
