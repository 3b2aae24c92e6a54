// Framing of the qd control protocol on a stream: a 2-byte little-endian payload length, then
// the payload (whose first byte is the message type).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qd/proto/messages.h"

namespace qdproto {

inline constexpr size_t kFramePrefixBytes = 2;

// Prefix + payload; nullopt for an empty payload or one longer than 65535 bytes.
std::optional<std::vector<uint8_t>> encode_frame(std::span<const uint8_t> payload);

// Collects frames from a byte stream fed in pieces of any size.
//
// A zero length is passed over. A length above the reader's maximum is reported once as
// `oversized` and its payload bytes are then passed over, so the next frame is read normally;
// the stream stays open and the caller chooses the answer (the error reply "invalid request"
// suits a request). The reader holds at most `max_payload` bytes.
class frame_reader {
  public:
    enum class status : uint8_t {
        incomplete,  // every byte given was taken; more are needed
        frame,       // a whole frame is ready: payload()
        oversized,   // a length above the maximum was read: oversized_length()
    };
    struct result {
        status st;
        size_t consumed;  // bytes taken from the input
    };

    explicit frame_reader(size_t max_payload = kMaxPayload);

    // Takes bytes from `in` up to the end of the next frame or oversized length prefix.
    // Call again with the rest of the input until it returns `incomplete`.
    result feed(std::span<const uint8_t> in);

    // The last frame's payload; valid until the next feed().
    std::span<const uint8_t> payload() const { return {buf_.data(), want_}; }
    // The length of the last oversized frame.
    size_t oversized_length() const { return want_; }
    // True between frames (no partial prefix or payload held, nothing being passed over).
    bool idle() const {
        return (stage_ == stage::prefix && prefix_got_ == 0) ||
               (stage_ == stage::payload && got_ == want_);
    }

  private:
    enum class stage : uint8_t { prefix, payload, skip };
    size_t max_;
    stage stage_ = stage::prefix;
    uint8_t prefix_[kFramePrefixBytes] = {};
    size_t prefix_got_ = 0;
    size_t want_ = 0;  // payload length of the current frame
    size_t got_ = 0;   // payload bytes held (or passed over)
    std::vector<uint8_t> buf_;
};

}  // namespace qdproto
