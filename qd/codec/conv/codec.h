// Codec objects: each codec knows its own RTP format and makes, for a device's sample kind, an
// encoder (captured samples -> RTP packet) and a decoder (RTP packet -> samples to play).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qd/proto/records.h"

using media_fmt = qdproto::media_fmt;

// Sample kinds of a device.
enum : int {
    KIND_ALAW = 1,    // A-law bytes
    KIND_ULAW = 2,    // u-law bytes
    KIND_LINEAR = 3,  // 16-bit linear samples, little-endian
};

inline constexpr uint8_t alaw_payload_type = 8;
inline constexpr uint8_t ulaw_payload_type = 0;
inline constexpr uint8_t gsm_payload_type = 3;

// Bit value of media_fmt::reserved that asks an encoder to suppress silence.
inline constexpr uint32_t kFmtSilenceSuppression = 1;

// Bytes one sample of a kind takes (1 for the laws, 2 for linear).
inline constexpr size_t kind_sample_bytes(int kind) {
    return kind == KIND_LINEAR ? 2 : 1;
}

// The channel fields that converters read and advance.
struct codec_channel {
    std::vector<uint8_t> capture_buf;  // empty until the device allocates it
    size_t capture_size = 0;           // bytes one packet's capture takes
    uint32_t capture_ts = 0;
    std::vector<uint8_t> playback_buf;  // room; grown by the decoders
    size_t playback_len = 0;            // valid bytes; never above playback_buf.size()
    uint32_t playback_ts = 0;

    // The captured bytes (the allocated part of the capture size).
    std::span<const uint8_t> captured() const {
        return {capture_buf.data(), std::min(capture_size, capture_buf.size())};
    }
    // Makes the playback buffer hold at least bytes.
    void grow_playback(size_t bytes) {
        if (playback_buf.size() < bytes) playback_buf.resize(bytes);
    }
};

// One encoder or decoder; destroying it is its release.
class codec_converter {
  public:
    explicit codec_converter(std::string name) : name_(std::move(name)) {}
    virtual ~codec_converter() = default;
    const std::string& name() const { return name_; }

  private:
    std::string name_;
};

class codec_encoder : public codec_converter {
  public:
    using codec_converter::codec_converter;
    // Builds one RTP packet from the channel's capture buffer into buf, which holds the RTP
    // header the caller prepared; buf.size() is its capacity. Returns the packet length, 0 when
    // the packet is suppressed, -1 when the header does not fit.
    virtual int convert(codec_channel& ch, std::span<uint8_t> buf) = 0;
};

class codec_decoder : public codec_converter {
  public:
    using codec_converter::codec_converter;
    // Decodes one RTP packet into the channel's playback buffer; an empty packet asks for
    // comfort noise. Returns the bytes written.
    virtual int convert(codec_channel& ch, std::span<const uint8_t> packet) = 0;
};

using encoder_ptr = std::unique_ptr<codec_encoder>;
using decoder_ptr = std::unique_ptr<codec_decoder>;

// A codec object; destroying it is its release.
class codec {
  public:
    codec(std::string name, media_fmt format, std::vector<int> kinds)
        : name_(std::move(name)), format_(std::move(format)), kinds_(std::move(kinds)) {}
    virtual ~codec() = default;

    virtual int init() { return 0; }
    // Null for a kind the codec cannot convert. The encoder may change the requested format.
    virtual encoder_ptr create_encoder(media_fmt& fmt, int kind) = 0;
    virtual decoder_ptr create_decoder(media_fmt& fmt, int kind) = 0;

    const std::string& name() const { return name_; }
    const media_fmt& format() const { return format_; }
    // Sample kinds, in order of preference.
    const std::vector<int>& kinds() const { return kinds_; }

  private:
    std::string name_;
    media_fmt format_;
    std::vector<int> kinds_;
};

using codec_ptr = std::unique_ptr<codec>;

codec_ptr create_g711alaw_codec();
codec_ptr create_g711ulaw_codec();
codec_ptr create_gsm_codec();

// Silence threshold of a suppressing encoder: SILENCETHRESHOLD when it is non-empty and only
// digits, else 120.
int silence_threshold_from_env();
