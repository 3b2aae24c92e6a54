// Wire records of the qd control protocol and their codec.
//
// Every record has a fixed little-endian wire layout (addresses and ports in network order).
// In memory the records are plain values: texts are std::string, absent addresses and formats
// are empty optionals, and copying or destroying a record copies or frees everything it owns.
//
// Encoders write into a caller's buffer whose size is the room they may use and return the
// number of bytes written, or -1 when the record does not fit or cannot be represented.
// Decoders read from a span, never past its end, and return the number of bytes consumed, or
// -1 when the bytes are too short or inconsistent.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qdproto {

inline constexpr size_t kNameBytes = 32;         // every name field on the wire
inline constexpr size_t kMediaFmtBytes = 51;     // media_fmt
inline constexpr size_t kSinBytes = 6;           // sin
inline constexpr size_t kChannelInfoBytes = 33;  // channel_info without a format
inline constexpr size_t kChannelInfoFmtBytes = kChannelInfoBytes + kMediaFmtBytes;  // 84
inline constexpr size_t kDeviceInfoHeadBytes = 34;
inline constexpr size_t kGatewayInfoHeadBytes = 35;
inline constexpr size_t kMaxFormats = 16;  // formats a device record holds when decoded
inline constexpr size_t kMaxDevices = 16;  // devices a gateway record holds when decoded
inline constexpr uint8_t kNoPayloadType = 255;

// Named attributes of a format. Copied and freed with the format, never sent.
using fmt_attrs = std::vector<std::pair<std::string, std::string>>;

struct media_fmt {
    std::string name;  // at most 32 bytes reach the wire
    uint8_t payload_type = kNoPayloadType;
    uint32_t bit_rate = 0;
    uint32_t clock_rate = 0;  // Hz
    uint16_t frame_bytes = 0;
    uint16_t samples_per_frame = 0;
    uint16_t frames_per_packet = 0;
    uint16_t frame_ms = 0;
    uint32_t reserved = 0;
    std::optional<fmt_attrs> attrs;

    bool operator==(const media_fmt&) const = default;
};

// Direction bits of a channel.
inline constexpr uint8_t kDirSend = 1;  // sends voice to the network
inline constexpr uint8_t kDirRecv = 2;  // receives voice from the network

struct channel_info {
    uint32_t channel_id = 0;
    uint32_t rtp_session_id = 0;  // 0 (or an unknown id) asks for a new RTP session
    uint8_t direction = 0;
    std::optional<sockaddr_in> local_rtp;
    std::optional<sockaddr_in> local_rtcp;
    std::optional<sockaddr_in> remote_rtp;
    std::optional<sockaddr_in> remote_rtcp;
    std::optional<media_fmt> format;
};

struct device_info {
    std::string kind;  // "audio", "video", "input" or "data"
    std::string name;
    std::vector<media_fmt> formats;

    bool operator==(const device_info&) const = default;
};

struct media_gateway_info {
    std::string name;
    uint16_t reserved = 0;
    std::vector<device_info> devices;

    bool operator==(const media_gateway_info&) const = default;
};

// Field by field; addresses compare family, address and port.
bool operator==(const channel_info& a, const channel_info& b);

// An IPv4 socket address from a host-order address and port.
sockaddr_in make_sin(uint32_t host_addr, uint16_t host_port);

// 0 when the formats are the same: `a`'s payload type is not 255 and equals `b`'s, or else the
// names are equal; -1 otherwise.
int media_fmt_compare(const media_fmt& a, const media_fmt& b);

// Copy and free keep their protocol names; records are values, so these are assignment and reset.
inline int media_fmt_copy(media_fmt& dst, const media_fmt& src) {
    dst = src;
    return 0;
}
inline void media_fmt_free(media_fmt& f) {
    f = media_fmt{};
}
inline int channel_info_copy(channel_info& dst, const channel_info& src) {
    dst = src;
    return 0;
}
inline void channel_info_free(channel_info& ci) {
    ci = channel_info{};
}

// Device kinds: 1 "audio", 2 "video", 3 "input", 4 "data"; 0 for any other text, empty for any
// other byte.
uint8_t device_kind_byte(std::string_view kind);
std::string_view device_kind_text(uint8_t kind);

// A 32-byte zero-filled name field: the text up to its first zero byte, at most 32 bytes.
std::string decode_name(std::span<const uint8_t, kNameBytes> field);
// Writes the name cut to 32 bytes, zero-filled (a 32-byte name has no terminator).
void encode_name(std::string_view name, std::span<uint8_t, kNameBytes> field);

// media_fmt, 51 bytes. Refuses a format without a name and a buffer below 51 bytes.
int encode_media_fmt(const media_fmt& f, std::span<uint8_t> buf);
// Needs 51 bytes; the decoded format has no attributes.
int decode_media_fmt(std::span<const uint8_t> buf, media_fmt& f);

// sin, 6 bytes: IPv4 address and port in network order; six zero bytes for no address.
// -1 for an address whose family is not AF_INET or a buffer below 6 bytes.
int encode_sin(const std::optional<sockaddr_in>& addr, std::span<uint8_t> buf);
std::optional<sockaddr_in> decode_sin(std::span<const uint8_t, kSinBytes> buf);

// channel_info, 33 bytes, 84 with its format.
int encode_channel_info(const channel_info& ci, std::span<uint8_t> buf);
// Needs 33 bytes; exactly 33 gives no format and the result 33, more decodes the format from
// offset 33 and the result is buf.size().
int decode_channel_info(std::span<const uint8_t> buf, channel_info& ci);

// device_info, 34 + 51 x count bytes.
int encode_device_info(const device_info& d, std::span<uint8_t> buf);
// Reads at most `capacity` formats of those the record lists; the result counts the bytes of
// the formats read. On failure `d` keeps the formats read so far.
int decode_device_info(std::span<const uint8_t> buf, device_info& d, size_t capacity = kMaxFormats);

// media_gateway_info, 35 bytes plus its devices.
int encode_media_gateway_info(const media_gateway_info& g, std::span<uint8_t> buf);
// Reads at most `capacity` devices, each with up to 16 formats. A device that lists more formats
// than that is still passed over whole. On failure `g` keeps the devices read so far.
int decode_media_gateway_info(std::span<const uint8_t> buf, media_gateway_info& g,
                              size_t capacity = kMaxDevices);

// Encoded size of a record (no room limit).
size_t channel_info_size(const channel_info& ci);
size_t device_info_size(const device_info& d);
size_t media_gateway_info_size(const media_gateway_info& g);

// Appends a record to `out`, within `room` bytes; false (and `out` unchanged) when it does not
// encode or fit.
bool append_channel_info(const channel_info& ci, std::vector<uint8_t>& out, size_t room);
bool append_media_gateway_info(const media_gateway_info& g, std::vector<uint8_t>& out, size_t room);

// The built-in format rows of the media control units' codec table.
std::span<const media_fmt> builtin_formats();

}  // namespace qdproto
