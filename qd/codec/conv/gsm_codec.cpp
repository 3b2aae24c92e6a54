// The GSM 06.10 full-rate codec on libgsm: 33-byte frames of 160 samples, RTP payload type 3.
#include <gsm/gsm.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "platform/g711/g711.h"
#include "qd/codec/conv/codec.h"
#include "qd/codec/rtp.h"

namespace {

constexpr size_t kFrameBytes = 33;
constexpr size_t kFrameSamples = 160;

struct gsm_state_deleter {
    void operator()(gsm_state* g) const { gsm_destroy(g); }
};
using gsm_handle = std::unique_ptr<gsm_state, gsm_state_deleter>;

// Device samples -> 160 host samples.
void block_in(int kind, const uint8_t* in, gsm_signal* out) {
    switch (kind) {
        case KIND_ALAW:
            for (size_t i = 0; i < kFrameSamples; ++i) out[i] = g711::alaw2linear(in[i]);
            break;
        case KIND_ULAW:
            for (size_t i = 0; i < kFrameSamples; ++i) out[i] = g711::ulaw2linear(in[i]);
            break;
        default:
            for (size_t i = 0; i < kFrameSamples; ++i) out[i] = g711::load_le16(in + 2 * i);
    }
}

// 160 host samples -> device samples.
void block_out(int kind, const gsm_signal* in, uint8_t* out) {
    switch (kind) {
        case KIND_ALAW:
            for (size_t i = 0; i < kFrameSamples; ++i) out[i] = g711::linear2alaw(in[i]);
            break;
        case KIND_ULAW:
            for (size_t i = 0; i < kFrameSamples; ++i) out[i] = g711::linear2ulaw(in[i]);
            break;
        default:
            for (size_t i = 0; i < kFrameSamples; ++i) g711::store_le16(out + 2 * i, in[i]);
    }
}

bool above(const gsm_signal* pcm, int threshold) {
    int peak = 0;
    for (size_t i = 0; i < kFrameSamples; ++i) peak = std::max(peak, std::abs(int{pcm[i]}));
    return peak > threshold;
}

const char* encoder_name(int kind) {
    static const char* const n[3] = {"alaw2gsm", "ulaw2gsm", "linear2gsm"};
    return n[kind - 1];
}
const char* decoder_name(int kind) {
    static const char* const n[3] = {"gsm2alaw", "gsm2ulaw", "gsm2linear"};
    return n[kind - 1];
}

class gsm_encoder final : public codec_encoder {
  public:
    gsm_encoder(int kind, int threshold, gsm_handle g)
        : codec_encoder(encoder_name(kind)),
          kind_(kind),
          threshold_(threshold),
          gsm_(std::move(g)) {}

    int convert(codec_channel& ch, std::span<uint8_t> buf) override {
        if (buf.size() < rtp::kFixedHeader) return -1;
        size_t head = rtp::header_length(buf.data());
        std::span<const uint8_t> cap = ch.captured();
        size_t bps = kind_sample_bytes(kind_);
        size_t blocks = cap.size() / bps / kFrameSamples;
        if (head + kFrameBytes * blocks > buf.size()) return -1;

        buf[1] = static_cast<uint8_t>((buf[1] & 0x80) | gsm_payload_type);
        rtp::set_timestamp(buf.data(), ch.capture_ts);
        if (!last_sent_) buf[1] |= 0x80;
        ch.capture_ts += static_cast<uint32_t>(ch.capture_size / bps);

        gsm_signal pcm[kFrameSamples];
        for (size_t b = 0; b < blocks; ++b) {
            block_in(kind_, cap.data() + b * kFrameSamples * bps, pcm);
            bool voice = above(pcm, threshold_);
            if (voice) {
                counter_ = 0;
                last_sent_ = true;
            } else {
                ++counter_;
                last_sent_ = counter_ <= 8;
            }
            if (!last_sent_) return 0;
            gsm_encode(gsm_.get(), pcm, buf.data() + head + b * kFrameBytes);
        }
        return static_cast<int>(head + kFrameBytes * blocks);
    }

  private:
    int kind_;
    int threshold_;
    gsm_handle gsm_;
    int counter_ = 0;
    bool last_sent_ = false;
};

class gsm_decoder final : public codec_decoder {
  public:
    gsm_decoder(int kind, gsm_handle g)
        : codec_decoder(decoder_name(kind)), kind_(kind), gsm_(std::move(g)) {}

    int convert(codec_channel& ch, std::span<const uint8_t> packet) override {
        size_t bps = kind_sample_bytes(kind_);
        size_t block = kFrameSamples * bps;
        gsm_signal pcm[kFrameSamples];
        if (packet.empty()) {
            std::fill(pcm, pcm + kFrameSamples, 0);
            ch.grow_playback(ch.playback_len);
            size_t blocks = ch.playback_len / block;
            for (size_t b = 0; b < blocks; ++b) {
                block_out(kind_, pcm, ch.playback_buf.data() + b * block);
                ch.playback_ts += kFrameSamples;
            }
            return static_cast<int>(blocks * block);
        }
        auto pl = rtp::payload_of(packet);
        if (!pl) return 0;  // shorter than its own header: dropped
        ch.playback_ts = rtp::timestamp(packet.data());
        size_t frames = pl->length / kFrameBytes;
        size_t need = frames * block;
        if (ch.playback_len < need) {
            ch.grow_playback(need);
            ch.playback_len = need;
        }
        for (size_t f = 0; f < frames; ++f) {
            // libgsm refuses a frame without its signature and leaves the samples unwritten:
            // such a frame plays as silence.
            gsm_byte frame[kFrameBytes];
            std::copy_n(packet.data() + pl->offset + f * kFrameBytes, kFrameBytes, frame);
            if (gsm_decode(gsm_.get(), frame, pcm) != 0) std::fill(pcm, pcm + kFrameSamples, 0);
            ch.playback_ts += kFrameSamples;
            block_out(kind_, pcm, ch.playback_buf.data() + f * block);
        }
        return static_cast<int>(need);
    }

  private:
    int kind_;
    gsm_handle gsm_;
};

class gsm_codec final : public codec {
  public:
    gsm_codec(media_fmt fmt) : codec("gsm", std::move(fmt), {KIND_LINEAR, KIND_ALAW, KIND_ULAW}) {}

    encoder_ptr create_encoder(media_fmt& fmt, int kind) override {
        if (kind < KIND_ALAW || kind > KIND_LINEAR) return nullptr;
        fmt.reserved |= kFmtSilenceSuppression;  // GSM always suppresses silence
        gsm_handle g(gsm_create());
        if (!g) return nullptr;
        return encoder_ptr(new (std::nothrow)
                               gsm_encoder(kind, silence_threshold_from_env(), std::move(g)));
    }

    decoder_ptr create_decoder(media_fmt&, int kind) override {
        if (kind < KIND_ALAW || kind > KIND_LINEAR) return nullptr;
        gsm_handle g(gsm_create());
        if (!g) return nullptr;
        return decoder_ptr(new (std::nothrow) gsm_decoder(kind, std::move(g)));
    }
};

}  // namespace

codec_ptr create_gsm_codec() {
    media_fmt f;
    f.name = "gsm";
    f.payload_type = gsm_payload_type;
    f.bit_rate = 13200;
    f.clock_rate = 8000;
    f.frame_bytes = 33;
    f.samples_per_frame = 160;
    f.frames_per_packet = 1;
    f.frame_ms = 20;
    return codec_ptr(new (std::nothrow) gsm_codec(std::move(f)));
}
