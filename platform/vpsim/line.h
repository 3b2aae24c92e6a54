// A simulated line: what its handset says, its capture and playout state and the decoding of
// what programs write to its voice node.
#pragma once

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
#include <gsm.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "platform/g711/g711.h"
#include "platform/vpsim/frame.h"
#include "platform/vpsim/sim.h"

namespace vpsim {

constexpr int kTickSamples = 80;     // 10 ms at 8 kHz
constexpr size_t kMaxQueue = 16000;  // 2 s of playout

struct G729Enc {
    bcg729EncoderChannelContextStruct* p = nullptr;
    ~G729Enc() { reset(); }
    void reset() {
        if (p) closeBcg729EncoderChannel(p);
        p = nullptr;
    }
};
struct G729Dec {
    bcg729DecoderChannelContextStruct* p = nullptr;
    ~G729Dec() {
        if (p) closeBcg729DecoderChannel(p);
    }
};
struct Gsm {
    gsm p = nullptr;
    ~Gsm() {
        if (p) gsm_destroy(p);
    }
    gsm get() {
        if (!p) p = gsm_create();
        return p;
    }
};

inline int16_t clip(int v) {
    return int16_t(std::clamp(v, -32768, 32767));
}

// What the handset of a line says.
struct Source {
    enum Kind { Silence, Tone, File } kind = Silence;
    std::vector<int16_t> wave1, wave2;  // one whole period of each tone
    size_t pos1 = 0, pos2 = 0;
    int f1 = 0, f2 = 0;
    std::vector<int16_t> samples;
    size_t pos = 0;
    std::string path;

    void next(int16_t* out, int n) {
        switch (kind) {
            case Silence:
                std::fill(out, out + n, 0);
                return;
            case Tone:
                for (int i = 0; i < n; ++i) {
                    int v = wave1[pos1];
                    if (++pos1 == wave1.size()) pos1 = 0;
                    if (!wave2.empty()) {
                        v += wave2[pos2];
                        if (++pos2 == wave2.size()) pos2 = 0;
                    }
                    out[i] = clip(v);
                }
                return;
            case File:
                for (int i = 0; i < n; ++i) out[i] = pos < samples.size() ? samples[pos++] : 0;
                if (pos >= samples.size()) {
                    kind = Silence;
                    samples.clear();
                    path.clear();
                }
                return;
        }
    }
    // The tone's samples repeat after 8000 / gcd(f, 8000) of them: computed once.
    static std::vector<int16_t> period(int f, double amp) {
        size_t n = size_t(8000 / std::gcd(f, 8000));
        std::vector<int16_t> w(n);
        for (size_t i = 0; i < n; ++i)
            w[i] = int16_t(std::lround(amp * std::sin(2 * M_PI * double(f) * double(i) / 8000.0)));
        return w;
    }
    std::string describe() const {
        if (kind == Tone)
            return "tone:" + std::to_string(f1) + (f2 ? "," + std::to_string(f2) : std::string());
        if (kind == File) return path;
        return "silence";
    }
};

struct Simulator::Line {
    int index = 0;
    DspLine dsp;
    Source source;
    Recorder recorder;
    int wired = -1;
    // capture
    uint16_t ts = 0;
    uint32_t rtp_ts = 0;
    uint8_t seq = 0;
    uint16_t rtp_seq = 0;
    uint32_t active_codec = VPDSP_CODEC_DISABLE;
    bool active_suppression = false;
    std::vector<int16_t> acc;  // samples waiting for a 20 or 30 ms frame
    uint16_t acc_ts = 0;
    bool was_silent = false;
    G729Enc g729enc;
    Gsm gsmenc;
    std::vector<uint8_t> packet;  // packet mode: payload gathered
    int packet_frames = 0;
    uint32_t packet_ts = 0;
    bool packet_marker = true;
    // playout
    std::deque<int16_t> queue;
    int16_t played[kTickSamples] = {};
    G729Dec g729dec;
    Gsm gsmdec;
    uint64_t frames_in = 0, frames_out = 0, frames_bad = 0, frames_dropped = 0, t38_in = 0;

    void push(std::span<const int16_t> s) {
        queue.insert(queue.end(), s.begin(), s.end());
        while (queue.size() > kMaxQueue) queue.pop_front();
    }
    void push_silence(size_t n) {
        int16_t z[240] = {};
        while (n) {
            size_t k = std::min(n, sizeof(z) / sizeof(z[0]));
            push({z, k});
            n -= k;
        }
    }
    // Someone hears what the line plays: a recording, or the wired line.
    bool heard() const { return recorder.active() || wired >= 0; }
    void decode(uint8_t pid, std::span<const uint8_t> p) {
        int16_t out[160];
        switch (pid) {
            case kPidUlaw:
            case kPidAlaw: {
                std::vector<int16_t> s(p.size());
                for (size_t i = 0; i < p.size(); ++i)
                    s[i] = pid == kPidUlaw ? g711::ulaw2linear(p[i]) : g711::alaw2linear(p[i]);
                push(s);
                return;
            }
            case kPidGsm:
                for (size_t i = 0; i + 33 <= p.size(); i += 33) {
                    gsm_byte f[33];
                    std::memcpy(f, &p[i], 33);
                    if (!heard()) {
                        if ((f[0] >> 4) != 0xD) ++frames_bad;  // what the decoder would refuse
                        continue;
                    }
                    if (gsm_decode(gsmdec.get(), f, out) != 0) {
                        ++frames_bad;
                        return;
                    }
                    push({out, 160});
                }
                return;
            case kPidG729: {
                // Decoding is the costly part of a call: only for a line that someone hears.
                if (!heard()) return;
                if (!g729dec.p) g729dec.p = initBcg729DecoderChannel();
                size_t i = 0;
                for (; i + 10 <= p.size(); i += 10) {
                    bcg729Decoder(g729dec.p, &p[i], 10, 0, 0, 0, out);
                    push({out, 80});
                }
                if (p.size() - i >= 2) {
                    bcg729Decoder(g729dec.p, &p[i], 2, 0, 1, 0, out);
                    push({out, 80});
                }
                return;
            }
            case kPidG723: {
                // No G.723.1 decoder here: every valid frame plays 30 ms of silence.
                size_t i = 0;
                while (i < p.size()) {
                    static constexpr size_t kSizes[4] = {24, 20, 4, 0};
                    size_t n = kSizes[p[i] & 3];
                    if (!n || i + n > p.size()) {
                        ++frames_bad;
                        return;
                    }
                    push_silence(240);
                    i += n;
                }
                return;
            }
        }
        ++frames_bad;
    }
};

}  // namespace vpsim
