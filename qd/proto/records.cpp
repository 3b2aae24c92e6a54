#include "qd/proto/records.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "qd/proto/wire.h"

namespace qdproto {

namespace {

bool same_sin(const std::optional<sockaddr_in>& a, const std::optional<sockaddr_in>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->sin_family == b->sin_family && a->sin_port == b->sin_port &&
           a->sin_addr.s_addr == b->sin_addr.s_addr;
}

constexpr std::array<std::string_view, 5> kKinds = {"", "audio", "video", "input", "data"};

}  // namespace

bool operator==(const channel_info& a, const channel_info& b) {
    return a.channel_id == b.channel_id && a.rtp_session_id == b.rtp_session_id &&
           a.direction == b.direction && same_sin(a.local_rtp, b.local_rtp) &&
           same_sin(a.local_rtcp, b.local_rtcp) && same_sin(a.remote_rtp, b.remote_rtp) &&
           same_sin(a.remote_rtcp, b.remote_rtcp) && a.format == b.format;
}

sockaddr_in make_sin(uint32_t host_addr, uint16_t host_port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(host_addr);
    sa.sin_port = htons(host_port);
    return sa;
}

int media_fmt_compare(const media_fmt& a, const media_fmt& b) {
    if (a.payload_type != kNoPayloadType && a.payload_type == b.payload_type) return 0;
    return a.name == b.name ? 0 : -1;
}

uint8_t device_kind_byte(std::string_view kind) {
    for (size_t i = 1; i < kKinds.size(); ++i)
        if (kKinds[i] == kind) return static_cast<uint8_t>(i);
    return 0;
}

std::string_view device_kind_text(uint8_t kind) {
    return kind < kKinds.size() ? kKinds[kind] : std::string_view{};
}

std::string decode_name(std::span<const uint8_t, kNameBytes> field) {
    auto end = std::find(field.begin(), field.end(), uint8_t{0});
    return std::string(field.begin(), end);
}

void encode_name(std::string_view name, std::span<uint8_t, kNameBytes> field) {
    size_t n = std::min(name.size(), kNameBytes);
    std::fill(field.begin(), field.end(), uint8_t{0});
    std::memcpy(field.data(), name.data(), n);
}

// media_fmt: name 0..31, payload type 32, bit rate 33..36, reserved 37, clock rate 38..41,
// frame bytes 42..43, samples 44..45, frames per packet 46..47, frame ms 48..49, reserved 50.
int encode_media_fmt(const media_fmt& f, std::span<uint8_t> buf) {
    if (buf.size() < kMediaFmtBytes || f.name.empty()) return -1;
    encode_name(f.name, buf.first<kNameBytes>());
    buf[32] = f.payload_type;
    wire::put32(buf.subspan(33), f.bit_rate);
    buf[37] = 0;
    wire::put32(buf.subspan(38), f.clock_rate);
    wire::put16(buf.subspan(42), f.frame_bytes);
    wire::put16(buf.subspan(44), f.samples_per_frame);
    wire::put16(buf.subspan(46), f.frames_per_packet);
    wire::put16(buf.subspan(48), f.frame_ms);
    buf[50] = 0;
    return static_cast<int>(kMediaFmtBytes);
}

int decode_media_fmt(std::span<const uint8_t> buf, media_fmt& f) {
    if (buf.size() < kMediaFmtBytes) return -1;
    f = media_fmt{};
    f.name = decode_name(buf.first<kNameBytes>());
    f.payload_type = buf[32];
    f.bit_rate = wire::get32(buf.subspan(33));
    f.clock_rate = wire::get32(buf.subspan(38));
    f.frame_bytes = wire::get16(buf.subspan(42));
    f.samples_per_frame = wire::get16(buf.subspan(44));
    f.frames_per_packet = wire::get16(buf.subspan(46));
    f.frame_ms = wire::get16(buf.subspan(48));
    return static_cast<int>(kMediaFmtBytes);
}

int encode_sin(const std::optional<sockaddr_in>& addr, std::span<uint8_t> buf) {
    if (buf.size() < kSinBytes) return -1;
    if (!addr) {
        std::fill_n(buf.begin(), kSinBytes, uint8_t{0});
        return static_cast<int>(kSinBytes);
    }
    if (addr->sin_family != AF_INET) return -1;
    std::memcpy(buf.data(), &addr->sin_addr.s_addr, 4);
    std::memcpy(buf.data() + 4, &addr->sin_port, 2);
    return static_cast<int>(kSinBytes);
}

std::optional<sockaddr_in> decode_sin(std::span<const uint8_t, kSinBytes> buf) {
    if (std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr.s_addr, buf.data(), 4);
    std::memcpy(&sa.sin_port, buf.data() + 4, 2);
    return sa;
}

// channel_info: channel id 0..3, RTP session id 4..7, direction 8, local RTP 9..14,
// local RTCP 15..20, remote RTP 21..26, remote RTCP 27..32, format 33..83.
int encode_channel_info(const channel_info& ci, std::span<uint8_t> buf) {
    if (buf.size() < kChannelInfoBytes) return -1;
    wire::put32(buf, ci.channel_id);
    wire::put32(buf.subspan(4), ci.rtp_session_id);
    buf[8] = ci.direction;
    if (encode_sin(ci.local_rtp, buf.subspan(9)) < 0 ||
        encode_sin(ci.local_rtcp, buf.subspan(15)) < 0 ||
        encode_sin(ci.remote_rtp, buf.subspan(21)) < 0 ||
        encode_sin(ci.remote_rtcp, buf.subspan(27)) < 0)
        return -1;
    if (!ci.format) return static_cast<int>(kChannelInfoBytes);
    if (encode_media_fmt(*ci.format, buf.subspan(kChannelInfoBytes)) < 0) return -1;
    return static_cast<int>(kChannelInfoFmtBytes);
}

int decode_channel_info(std::span<const uint8_t> buf, channel_info& ci) {
    if (buf.size() < kChannelInfoBytes) return -1;
    ci = channel_info{};
    ci.channel_id = wire::get32(buf);
    ci.rtp_session_id = wire::get32(buf.subspan(4));
    ci.direction = buf[8];
    ci.local_rtp = decode_sin(buf.subspan<9, kSinBytes>());
    ci.local_rtcp = decode_sin(buf.subspan<15, kSinBytes>());
    ci.remote_rtp = decode_sin(buf.subspan<21, kSinBytes>());
    ci.remote_rtcp = decode_sin(buf.subspan<27, kSinBytes>());
    if (buf.size() == kChannelInfoBytes) return static_cast<int>(kChannelInfoBytes);
    media_fmt f;
    if (decode_media_fmt(buf.subspan(kChannelInfoBytes), f) < 0) return -1;
    ci.format = std::move(f);
    return static_cast<int>(buf.size());
}

// device_info: kind 0, name 1..32, format count 33, formats from 34.
int encode_device_info(const device_info& d, std::span<uint8_t> buf) {
    if (buf.size() < kDeviceInfoHeadBytes) return -1;
    uint8_t kind = device_kind_byte(d.kind);
    if (kind == 0 || d.formats.size() > 255) return -1;
    buf[0] = kind;
    encode_name(d.name, buf.subspan<1, kNameBytes>());
    buf[33] = static_cast<uint8_t>(d.formats.size());
    size_t off = kDeviceInfoHeadBytes;
    for (const auto& f : d.formats) {
        if (encode_media_fmt(f, buf.subspan(off)) < 0) return -1;
        off += kMediaFmtBytes;
    }
    return static_cast<int>(off);
}

int decode_device_info(std::span<const uint8_t> buf, device_info& d, size_t capacity) {
    if (buf.size() < kDeviceInfoHeadBytes) return -1;
    std::string_view kind = device_kind_text(buf[0]);
    if (kind.empty()) return -1;
    d = device_info{};
    d.kind = kind;
    d.name = decode_name(buf.subspan<1, kNameBytes>());
    size_t count = std::min<size_t>(capacity, buf[33]);
    size_t off = kDeviceInfoHeadBytes;
    d.formats.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        media_fmt f;
        if (decode_media_fmt(buf.subspan(off), f) < 0) return -1;
        d.formats.push_back(std::move(f));
        off += kMediaFmtBytes;
    }
    return static_cast<int>(off);
}

// media_gateway_info: name 0..31, reserved 32..33, device count 34, devices from 35.
int encode_media_gateway_info(const media_gateway_info& g, std::span<uint8_t> buf) {
    if (buf.size() < kGatewayInfoHeadBytes || g.devices.size() > 255) return -1;
    encode_name(g.name, buf.first<kNameBytes>());
    wire::put16(buf.subspan(32), g.reserved);
    buf[34] = static_cast<uint8_t>(g.devices.size());
    size_t off = kGatewayInfoHeadBytes;
    for (const auto& d : g.devices) {
        int n = encode_device_info(d, buf.subspan(off));
        if (n < 0) return -1;
        off += static_cast<size_t>(n);
    }
    return static_cast<int>(off);
}

int decode_media_gateway_info(std::span<const uint8_t> buf, media_gateway_info& g,
                              size_t capacity) {
    if (buf.size() < kGatewayInfoHeadBytes) return -1;
    g = media_gateway_info{};
    g.name = decode_name(buf.first<kNameBytes>());
    g.reserved = wire::get16(buf.subspan(32));
    size_t count = std::min<size_t>(capacity, buf[34]);
    size_t off = kGatewayInfoHeadBytes;
    g.devices.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        auto rest = buf.subspan(off);
        device_info d;
        int n = decode_device_info(rest, d, kMaxFormats);
        if (n < 0) return -1;
        // A device listing more formats than are kept still occupies its whole record: the next
        // device starts after all of its formats.
        size_t whole = kDeviceInfoHeadBytes + kMediaFmtBytes * size_t{rest[33]};
        if (whole > rest.size()) return -1;
        g.devices.push_back(std::move(d));
        off += whole;
    }
    return static_cast<int>(off);
}

size_t channel_info_size(const channel_info& ci) {
    return ci.format ? kChannelInfoFmtBytes : kChannelInfoBytes;
}

size_t device_info_size(const device_info& d) {
    return kDeviceInfoHeadBytes + kMediaFmtBytes * d.formats.size();
}

size_t media_gateway_info_size(const media_gateway_info& g) {
    size_t n = kGatewayInfoHeadBytes;
    for (const auto& d : g.devices) n += device_info_size(d);
    return n;
}

namespace {

template <typename Rec, typename Enc>
bool append_record(const Rec& r, size_t need, Enc enc, std::vector<uint8_t>& out, size_t room) {
    if (need > room) return false;
    size_t old = out.size();
    out.resize(old + need);
    if (enc(r, std::span<uint8_t>(out).subspan(old)) < 0) {
        out.resize(old);
        return false;
    }
    return true;
}

}  // namespace

bool append_channel_info(const channel_info& ci, std::vector<uint8_t>& out, size_t room) {
    return append_record(ci, channel_info_size(ci), encode_channel_info, out, room);
}

bool append_media_gateway_info(const media_gateway_info& g, std::vector<uint8_t>& out,
                               size_t room) {
    return append_record(g, media_gateway_info_size(g), encode_media_gateway_info, out, room);
}

std::span<const media_fmt> builtin_formats() {
    static const std::array<media_fmt, 6> rows = {{
        {"ulaw", 0, 65536, 8000, 8, 8, 20, 1, 0, std::nullopt},
        {"alaw", 8, 65536, 8000, 8, 8, 20, 1, 0, std::nullopt},
        {"g7231", 4, 6554, 8000, 24, 240, 1, 30, 0, std::nullopt},
        {"g729", 18, 8192, 8000, 10, 80, 2, 10, 0, std::nullopt},
        {"g729a", 18, 8192, 8000, 10, 80, 2, 10, 0, std::nullopt},
        {"g729ab", 18, 8192, 8000, 10, 80, 2, 10, 0, std::nullopt},
    }};
    return rows;
}

}  // namespace qdproto
