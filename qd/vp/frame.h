// The DSP's 128-byte frame record and the pieces of RTP the voice device reads.
//
// Record: {payload id, 0, payload length in 16-bit words, sequence, timestamp (RTP timestamp / 2,
// low 16 bits, little-endian), payload}; each pair of payload bytes travels exchanged (byte i+1
// first), an odd last byte followed by 0. A T.38 record carries {fragment length, last flag} in
// bytes 6 and 7 and the fragment, pairs exchanged, from byte 8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vpframe {

inline constexpr size_t kRecord = 128;
inline constexpr size_t kHeader = 6;
inline constexpr size_t kMaxPayload = kRecord - kHeader;  // 122
inline constexpr size_t kT38Header = 8;
inline constexpr size_t kT38MaxFragment = 118;

// DSP payload ids.
inline constexpr uint8_t kPidUlaw = 0, kPidAlaw = 1, kPidG729 = 16, kPidG723 = 20, kPidT38 = 149;

using record = std::array<uint8_t, kRecord>;

// Copies n bytes exchanging each pair (an odd last byte is followed by 0 in `to`).
void swap_pairs(const uint8_t* from, uint8_t* to, size_t n);
// The reverse: n natural bytes from exchanged pairs (`from` holds n rounded up to a word).
void unswap_pairs(const uint8_t* from, uint8_t* to, size_t n);

// A whole record with the given length field; the payload (cut to 122 bytes) travels with its
// pairs exchanged, the rest of the record is zero.
void pack(record& rec, uint8_t pid, uint8_t words, uint8_t seq, uint16_t ts,
          std::span<const uint8_t> payload);

struct view {
    uint8_t pid = 0;
    uint8_t words = 0;
    uint8_t seq = 0;
    uint16_t ts = 0;
    size_t payload_bytes = 0;  // 2 x words, checked against the bytes read
};

// Reads the header of n bytes read from the DSP; false when the read is shorter than the header
// or the length field reaches past the bytes read.
bool inspect(std::span<const uint8_t> rec, view& out);
// The first `want` payload bytes in natural order into `out`; false when the record's length
// field does not cover them.
bool payload(std::span<const uint8_t> rec, const view& v, size_t want, uint8_t* out);

// The T.38 records of one packet: fragments of at most 118 bytes, the last marked, with
// sequence numbers from seq on.
std::vector<record> t38_fragments(std::span<const uint8_t> packet, uint8_t seq);

struct t38_fragment {
    bool last = false;
    std::span<const uint8_t> raw;  // still pair-exchanged, starting at byte 8
    size_t length = 0;
};
// A T.38 record's fragment; false when its length is above 118 or reaches past the record's
// length field or the bytes read.
bool t38_inspect(std::span<const uint8_t> rec, t38_fragment& out);

// RTP: the payload of a packet after its 12 + 4 x CSRC header, extension and padding; false
// when those lengths do not fit the packet or the version is not 2.
struct rtp_view {
    uint8_t pt = 0;
    bool marker = false;
    uint16_t seq = 0;
    uint32_t ts = 0;
    size_t header = 0;
    std::span<const uint8_t> payload;
};
bool rtp_parse(std::span<const uint8_t> pkt, rtp_view& out);

}  // namespace vpframe
