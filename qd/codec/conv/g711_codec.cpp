// The A-law and u-law codecs: sample conversions between the codec's law and a device's kind,
// comfort noise and the encoders' silence suppression.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <new>

#include "platform/g711/g711.h"
#include "qd/codec/conv/codec.h"
#include "qd/codec/rtp.h"

int silence_threshold_from_env() {
    const char* s = std::getenv("SILENCETHRESHOLD");
    if (!s || !*s) return 120;
    for (const char* p = s; *p; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return 120;
    long v = std::strtol(s, nullptr, 10);
    return v > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(v);
}

namespace {

enum class law { alaw, ulaw };

uint8_t law_payload_type(law l) {
    return l == law::alaw ? alaw_payload_type : ulaw_payload_type;
}

const char* converter_name(law l, int kind) {
    static const char* const names[2][3] = {{"alaw2alaw", "alaw2ulaw", "alaw2linear"},
                                            {"ulaw2alaw", "ulaw2ulaw", "ulaw2linear"}};
    return names[l == law::alaw ? 0 : 1][kind - 1];
}

int vad_kind(int kind, std::span<const uint8_t> buf, int threshold) {
    switch (kind) {
        case KIND_ALAW:
            return g711::vad_alaw(buf, threshold);
        case KIND_ULAW:
            return g711::vad_ulaw(buf, threshold);
        default:
            return g711::vad_linear(buf, threshold);
    }
}

// Copies what fits of in to out, for a device of the codec's own law; returns the bytes.
size_t copy_same_law(std::span<const uint8_t> in, std::span<uint8_t> out) {
    size_t n = std::min(in.size(), out.size());
    std::copy_n(in.begin(), n, out.begin());
    return n;
}

// Device samples of kind -> codec law; returns the output bytes.
size_t to_law(law l, int kind, std::span<const uint8_t> in, std::span<uint8_t> out) {
    if (kind == KIND_LINEAR)
        return l == law::alaw ? g711::linear_to_alaw(in, out) : g711::linear_to_ulaw(in, out);
    if ((kind == KIND_ALAW) == (l == law::alaw)) return copy_same_law(in, out);
    return l == law::alaw ? g711::ulaw_to_alaw(in, out) : g711::alaw_to_ulaw(in, out);
}

// Codec law -> device samples of kind; returns the output bytes.
size_t from_law(law l, int kind, std::span<const uint8_t> in, std::span<uint8_t> out) {
    if (kind == KIND_LINEAR)
        return 2 * (l == law::alaw ? g711::alaw_to_linear(in, out) : g711::ulaw_to_linear(in, out));
    if ((kind == KIND_ALAW) == (l == law::alaw)) return copy_same_law(in, out);
    return l == law::alaw ? g711::alaw_to_ulaw(in, out) : g711::ulaw_to_alaw(in, out);
}

int cng_kind(int kind, std::span<uint8_t> buf) {
    switch (kind) {
        case KIND_ALAW:
            return g711::cng_alaw(buf);
        case KIND_ULAW:
            return g711::cng_ulaw(buf);
        default:
            return g711::cng_linear(buf);
    }
}

class g711_encoder final : public codec_encoder {
  public:
    g711_encoder(law l, int kind, int threshold)
        : codec_encoder(converter_name(l, kind)), law_(l), kind_(kind), threshold_(threshold) {}

    int convert(codec_channel& ch, std::span<uint8_t> buf) override {
        if (buf.size() < rtp::kFixedHeader) return -1;
        size_t head = rtp::header_length(buf.data());
        if (head > buf.size()) return -1;
        std::span<const uint8_t> cap = ch.captured();

        uint32_t ts = ch.capture_ts;
        ch.capture_ts += static_cast<uint32_t>(cap.size() / kind_sample_bytes(kind_));

        if (!vad_kind(kind_, cap, threshold_)) {
            int before = counter_++;
            if (before >= 8 && before <= 98) return 0;
        }
        buf[1] = static_cast<uint8_t>((buf[1] & 0x80) | law_payload_type(law_));
        if (counter_ > 8) {
            buf[1] |= 0x80;
            counter_ = 0;
        }
        rtp::set_timestamp(buf.data(), ts);
        size_t n = to_law(law_, kind_, cap, buf.subspan(head));
        return static_cast<int>(head + n);
    }

    int counter() const { return counter_; }

  private:
    law law_;
    int kind_;
    int threshold_;
    int counter_ = 1;
};

class g711_decoder final : public codec_decoder {
  public:
    g711_decoder(law l, int kind) : codec_decoder(converter_name(l, kind)), law_(l), kind_(kind) {}

    int convert(codec_channel& ch, std::span<const uint8_t> packet) override {
        if (packet.empty()) {
            ch.grow_playback(ch.playback_len);
            int samples = cng_kind(kind_, {ch.playback_buf.data(), ch.playback_len});
            ch.playback_ts += static_cast<uint32_t>(samples);
            return static_cast<int>(ch.playback_len);
        }
        auto pl = rtp::payload_of(packet);
        if (!pl) return 0;  // shorter than its own header: dropped
        ch.playback_ts = rtp::timestamp(packet.data());
        if (rtp::payload_type(packet.data()) != law_payload_type(law_)) return 0;

        size_t n = pl->length;
        size_t need = n * kind_sample_bytes(kind_);
        if (ch.playback_len < need) {
            ch.grow_playback(need);
            ch.playback_len = need;
        }
        ch.playback_ts += static_cast<uint32_t>(n);
        size_t out = from_law(law_, kind_, packet.subspan(pl->offset, n),
                              {ch.playback_buf.data(), ch.playback_len});
        return static_cast<int>(out);
    }

  private:
    law law_;
    int kind_;
};

class g711_codec final : public codec {
  public:
    g711_codec(law l, const char* name, media_fmt fmt, std::vector<int> kinds)
        : codec(name, std::move(fmt), std::move(kinds)), law_(l) {}

    encoder_ptr create_encoder(media_fmt& fmt, int kind) override {
        if (kind < KIND_ALAW || kind > KIND_LINEAR) return nullptr;
        int threshold = (fmt.reserved & kFmtSilenceSuppression) ? silence_threshold_from_env() : 0;
        return encoder_ptr(new (std::nothrow) g711_encoder(law_, kind, threshold));
    }

    decoder_ptr create_decoder(media_fmt&, int kind) override {
        if (kind < KIND_ALAW || kind > KIND_LINEAR) return nullptr;
        return decoder_ptr(new (std::nothrow) g711_decoder(law_, kind));
    }

  private:
    law law_;
};

media_fmt g711_format(const char* name, uint8_t pt) {
    media_fmt f;
    f.name = name;
    f.payload_type = pt;
    f.bit_rate = 65536;
    f.clock_rate = 8000;
    f.frame_bytes = 8;
    f.samples_per_frame = 8;
    f.frames_per_packet = 20;
    f.frame_ms = 1;
    return f;
}

}  // namespace

codec_ptr create_g711alaw_codec() {
    return codec_ptr(new (std::nothrow)
                         g711_codec(law::alaw, "alaw", g711_format("alaw", alaw_payload_type),
                                    {KIND_ALAW, KIND_ULAW, KIND_LINEAR}));
}

codec_ptr create_g711ulaw_codec() {
    return codec_ptr(new (std::nothrow)
                         g711_codec(law::ulaw, "ulaw", g711_format("ulaw", ulaw_payload_type),
                                    {KIND_ULAW, KIND_ALAW, KIND_LINEAR}));
}
