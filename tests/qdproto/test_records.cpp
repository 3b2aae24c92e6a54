#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qd/proto/records.h"
#include "tests/qdproto/fixtures.h"
#include "tests/qdproto/hex.h"

using namespace qdproto;

namespace {

// Hand-written wire forms.
const auto kAlaw = hx(
    "61 6c 61 77 00*28 | 08 | 00 00 01 00 | 00 | 40 1f 00 00 | 08 00 | 08 00 | 14 00 | 01 00 | 00");
const auto kG7231 = hx(
    "67 37 32 33 31 00*27 | 04 | 9a 19 00 00 | 00 | 40 1f 00 00 | 18 00 | f0 00 | 01 00 | 1e 00 | "
    "00");
// Every field distinct, a 32-character name without terminator.
const auto kDistinct = hx(
    "61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 71 72 73 74 75 76 77 78 79 7a 30 31 32 33 34 "
    "35 | 65 | 01 02 03 04 | 00 | 07 08 09 0a | 0b 0c | 0d 0e | 0f 10 | 11 12 | 00");

media_fmt distinct_fmt() {
    media_fmt f;
    f.name = "abcdefghijklmnopqrstuvwxyz012345";
    f.payload_type = 0x65;
    f.bit_rate = 0x04030201;
    f.clock_rate = 0x0a090807;
    f.frame_bytes = 0x0c0b;
    f.samples_per_frame = 0x0e0d;
    f.frames_per_packet = 0x100f;
    f.frame_ms = 0x1211;
    return f;
}

media_fmt builtin(std::string_view name) {
    for (const auto& f : builtin_formats())
        if (f.name == name) return f;
    ADD_FAILURE() << "no built-in format " << name;
    return {};
}

const auto kVpdspHead = hx("01 | 76 70 64 73 70 00*27 | 02");
const auto kKbdHead = hx("03 | 6b 62 64 00*29 | 00");
const auto kGwHead1 = hx("71 64 30 00*29 | 00 00 | 01");
const auto kGwHead2 = hx("71 64 30 00*29 | 00 00 | 02");

device_info vpdsp() {
    return {"audio", "vpdsp", {builtin("ulaw"), builtin("alaw")}};
}
device_info kbd() {
    return {"input", "kbd", {}};
}

std::vector<uint8_t> encoded(const std::function<int(std::span<uint8_t>)>& enc, size_t room) {
    std::vector<uint8_t> buf(room, 0xee);
    int n = enc(buf);
    if (n < 0) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
}

}  // namespace

TEST(QdprotoMediaFmt, EncodesAndDecodesHandWrittenRecords) {
    struct Case {
        const char* what;
        media_fmt fmt;
        std::vector<uint8_t> wire;
    };
    const Case cases[] = {
        {"ulaw row", builtin("ulaw"), kUlaw},
        {"alaw row", builtin("alaw"), kAlaw},
        {"g7231 row", builtin("g7231"), kG7231},
        {"distinct fields, 32-character name", distinct_fmt(), kDistinct},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(encoded([&](auto b) { return encode_media_fmt(c.fmt, b); }, 64), c.wire);
        media_fmt back;
        back.attrs = fmt_attrs{{"stale", "x"}};
        ASSERT_EQ(decode_media_fmt(c.wire, back), 51);
        EXPECT_EQ(back, c.fmt);
        EXPECT_FALSE(back.attrs.has_value());
    }
}

TEST(QdprotoMediaFmt, NameLongerThanFieldIsCutAndReservedBytesAreIgnored) {
    media_fmt f = distinct_fmt();
    f.name += "6789";
    EXPECT_EQ(encoded([&](auto b) { return encode_media_fmt(f, b); }, 51), kDistinct);

    auto wire = kUlaw;
    wire[37] = 0xff;
    wire[50] = 0xff;
    media_fmt back;
    ASSERT_EQ(decode_media_fmt(wire, back), 51);
    EXPECT_EQ(back, builtin("ulaw"));
}

TEST(QdprotoMediaFmt, AttributesNeverReachTheWire) {
    media_fmt f = builtin("ulaw");
    f.attrs = fmt_attrs{{"annexb", "no"}};
    EXPECT_EQ(encoded([&](auto b) { return encode_media_fmt(f, b); }, 51), kUlaw);
}

TEST(QdprotoMediaFmt, RefusesShortRoomShortInputAndMissingName) {
    std::vector<uint8_t> buf(50);
    EXPECT_EQ(encode_media_fmt(builtin("ulaw"), buf), -1);
    std::vector<uint8_t> big(51);
    EXPECT_EQ(encode_media_fmt(media_fmt{}, big), -1);
    media_fmt f;
    EXPECT_EQ(decode_media_fmt(std::span(kUlaw).first(50), f), -1);
    EXPECT_EQ(decode_media_fmt({}, f), -1);
}

TEST(QdprotoMediaFmt, Compare) {
    auto fmt = [](uint8_t pt, std::string name) {
        media_fmt f;
        f.payload_type = pt;
        f.name = std::move(name);
        return f;
    };
    struct Case {
        media_fmt a, b;
        int want;
    };
    const Case cases[] = {
        {fmt(0, "pcm"), fmt(8, "pcm"), 0},        // same name, other payload types
        {fmt(0, "ulaw"), fmt(0, "alaw"), 0},      // same payload type
        {fmt(0, "ulaw"), fmt(8, "alaw"), -1},     // neither
        {fmt(255, "gsm"), fmt(255, "gsm"), 0},    // no payload type: by name
        {fmt(255, "gsm"), fmt(255, "g729"), -1},  // no payload type, other names
        {fmt(255, "x"), fmt(3, "y"), -1},        {fmt(3, "x"), fmt(255, "x"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.name + "/" + c.b.name);
        EXPECT_EQ(media_fmt_compare(c.a, c.b), c.want);
    }
}

TEST(QdprotoSin, EncodesAndDecodesAddressesInNetworkOrder) {
    struct Case {
        const char* what;
        std::optional<sockaddr_in> addr;
        std::vector<uint8_t> wire;
    };
    const Case cases[] = {
        {"address and port", make_sin(0xc0a80114, 5004), hx("c0 a8 01 14 13 8c")},
        {"no address", std::nullopt, hx("00*6")},
        {"any address with a port", make_sin(0, 5004), hx("00 00 00 00 13 8c")},
        {"address without port", make_sin(0x7f000001, 0), hx("7f 00 00 01 00 00")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(encoded([&](auto b) { return encode_sin(c.addr, b); }, 6), c.wire);
        auto back = decode_sin(std::span<const uint8_t, 6>(c.wire.data(), 6));
        ASSERT_EQ(back.has_value(), c.addr.has_value());
        if (back) {
            EXPECT_EQ(back->sin_family, AF_INET);
            EXPECT_EQ(back->sin_addr.s_addr, c.addr->sin_addr.s_addr);
            EXPECT_EQ(back->sin_port, c.addr->sin_port);
        }
    }
}

TEST(QdprotoSin, RefusesOtherFamiliesAndShortRoom) {
    sockaddr_in sa = make_sin(0x7f000001, 1);
    sa.sin_family = AF_INET6;
    std::vector<uint8_t> buf(6);
    EXPECT_EQ(encode_sin(sa, buf), -1);
    std::vector<uint8_t> small(5);
    EXPECT_EQ(encode_sin(std::nullopt, small), -1);
}

TEST(QdprotoChannelInfo, EncodesAndDecodesBothForms) {
    channel_info with_fmt = chan();
    with_fmt.format = builtin("ulaw");
    struct Case {
        const char* what;
        channel_info ci;
        std::vector<uint8_t> wire;
    };
    const Case cases[] = {
        {"33 bytes, no format", chan(), kChan33},
        {"84 bytes with format", with_fmt, cat(kChan33, kUlaw)},
        {"nothing set", channel_info{}, hx("00*33")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(encoded([&](auto b) { return encode_channel_info(c.ci, b); }, 100), c.wire);
        channel_info back;
        back.format = builtin("alaw");
        ASSERT_EQ(decode_channel_info(c.wire, back), static_cast<int>(c.wire.size()));
        EXPECT_TRUE(back == c.ci);
    }
}

TEST(QdprotoChannelInfo, DecodeLengths) {
    auto full = cat(kChan33, kUlaw);
    auto longer = cat(full, hx("aa*16"));
    struct Case {
        const char* what;
        std::span<const uint8_t> wire;
        int want;
        bool has_format;
    };
    const Case cases[] = {
        {"empty", {}, -1, false},
        {"32 bytes", std::span(kChan33).first(32), -1, false},
        {"exactly 33", kChan33, 33, false},
        {"34: a format part of one byte", std::span(full).first(34), -1, false},
        {"83: a format part one byte short", std::span(full).first(83), -1, false},
        {"84", full, 84, true},
        {"100: the format is read from offset 33", longer, 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        channel_info ci;
        EXPECT_EQ(decode_channel_info(c.wire, ci), c.want);
        if (c.want > 0) {
            EXPECT_EQ(ci.format.has_value(), c.has_format);
            EXPECT_EQ(ci.channel_id, 0x11223344u);
        }
        if (c.has_format) {
            EXPECT_EQ(*ci.format, builtin("ulaw"));
        }
    }
}

TEST(QdprotoChannelInfo, EncodeRefusals) {
    channel_info v6 = chan();
    v6.remote_rtp = make_sin(1, 1);
    v6.remote_rtp->sin_family = AF_INET6;
    channel_info nameless = chan();
    nameless.format = media_fmt{};
    channel_info with_fmt = chan();
    with_fmt.format = builtin("ulaw");
    struct Case {
        const char* what;
        channel_info ci;
        size_t room;
    };
    const Case cases[] = {
        {"room below 33", chan(), 32},
        {"address of another family", v6, 84},
        {"format without a name", nameless, 84},
        {"format does not fit", with_fmt, 83},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buf(c.room);
        EXPECT_EQ(encode_channel_info(c.ci, buf), -1);
    }
}

TEST(QdprotoDeviceInfo, EncodesAndDecodesHandWrittenRecords) {
    struct Case {
        const char* what;
        device_info d;
        std::vector<uint8_t> wire;
    };
    const Case cases[] = {
        {"audio with two formats", vpdsp(), cat(kVpdspHead, kUlaw, kAlaw)},
        {"input without formats", kbd(), kKbdHead},
        {"video", {"video", "cam", {}}, hx("02 | 63 61 6d 00*29 | 00")},
        {"data", {"data", "t38", {}}, hx("04 | 74 33 38 00*29 | 00")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(encoded([&](auto b) { return encode_device_info(c.d, b); }, 200), c.wire);
        device_info back;
        ASSERT_EQ(decode_device_info(c.wire, back), static_cast<int>(c.wire.size()));
        EXPECT_EQ(back, c.d);
    }
}

TEST(QdprotoDeviceInfo, CapacityLimitsTheFormatsRead) {
    auto wire = cat(hx("01 | 76 70 64 73 70 00*27 | 05"), kUlaw, kAlaw, kG7231, kUlaw, kAlaw);
    device_info d;
    EXPECT_EQ(decode_device_info(wire, d, 2), 34 + 2 * 51);
    ASSERT_EQ(d.formats.size(), 2u);
    EXPECT_EQ(d.formats[1], builtin("alaw"));
}

TEST(QdprotoDeviceInfo, DecodeRefusals) {
    struct Case {
        const char* what;
        std::vector<uint8_t> wire;
        size_t formats_kept;
    };
    const Case cases[] = {
        {"33 bytes", hx("01 00*32"), 0},
        {"kind 0", cat(hx("00 | 61 00*31 | 00")), 0},
        {"kind 5", cat(hx("05 | 61 00*31 | 00")), 0},
        {"two formats listed, one present", cat(kVpdspHead, kUlaw), 1},
        {"second format cut short", cat(kVpdspHead, kUlaw, std::vector<uint8_t>(50)), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        device_info d;
        EXPECT_EQ(decode_device_info(c.wire, d), -1);
        EXPECT_EQ(d.formats.size(), c.formats_kept);
    }
}

TEST(QdprotoDeviceInfo, EncodeRefusals) {
    device_info nameless_fmt = vpdsp();
    nameless_fmt.formats[1].name.clear();
    struct Case {
        const char* what;
        device_info d;
        size_t room;
    };
    const Case cases[] = {
        {"unknown kind", {"speaker", "x", {}}, 100},
        {"room below 34", kbd(), 33},
        {"second format does not fit", vpdsp(), 34 + 51 + 50},
        {"format without a name", nameless_fmt, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buf(c.room);
        EXPECT_EQ(encode_device_info(c.d, buf), -1);
    }
}

TEST(QdprotoGatewayInfo, EncodesAndDecodesHandWrittenRecords) {
    struct Case {
        const char* what;
        media_gateway_info g;
        std::vector<uint8_t> wire;
    };
    const Case cases[] = {
        {"no devices", {"qd0", 0, {}}, hx("71 64 30 00*29 | 00 00 | 00")},
        {"one device", {"qd0", 0, {vpdsp()}}, cat(kGwHead1, kVpdspHead, kUlaw, kAlaw)},
        {"two devices",
         {"qd0", 0, {vpdsp(), kbd()}},
         cat(kGwHead2, kVpdspHead, kUlaw, kAlaw, kKbdHead)},
        {"reserved field kept", {"qd0", 0x0201, {}}, hx("71 64 30 00*29 | 01 02 | 00")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(encoded([&](auto b) { return encode_media_gateway_info(c.g, b); }, 400), c.wire);
        media_gateway_info back;
        ASSERT_EQ(decode_media_gateway_info(c.wire, back), static_cast<int>(c.wire.size()));
        EXPECT_EQ(back, c.g);
    }
}

TEST(QdprotoGatewayInfo, DeviceWithMoreFormatsThanKeptIsPassedOverWhole) {
    std::vector<uint8_t> wire = cat(kGwHead2, hx("01 | 76 70 64 73 70 00*27 | 11"));
    for (int i = 0; i < 17; ++i) wire = cat(wire, i == 16 ? kAlaw : kUlaw);
    wire = cat(wire, kKbdHead);
    media_gateway_info g;
    ASSERT_EQ(decode_media_gateway_info(wire, g), static_cast<int>(wire.size()));
    ASSERT_EQ(g.devices.size(), 2u);
    EXPECT_EQ(g.devices[0].formats.size(), 16u);
    EXPECT_EQ(g.devices[1], kbd());
}

TEST(QdprotoGatewayInfo, CapacityLimitsTheDevicesRead) {
    auto wire = cat(kGwHead2, kVpdspHead, kUlaw, kAlaw, kKbdHead);
    media_gateway_info g;
    EXPECT_EQ(decode_media_gateway_info(wire, g, 1), 35 + 34 + 2 * 51);
    ASSERT_EQ(g.devices.size(), 1u);
    EXPECT_EQ(g.devices[0], vpdsp());
}

TEST(QdprotoGatewayInfo, DecodeRefusals) {
    std::vector<uint8_t> seventeen = cat(kGwHead1, hx("01 | 76 70 64 73 70 00*27 | 11"));
    for (int i = 0; i < 16; ++i) seventeen = cat(seventeen, kUlaw);  // the 17th is missing
    struct Case {
        const char* what;
        std::vector<uint8_t> wire;
        size_t devices_kept;
    };
    const Case cases[] = {
        {"34 bytes", hx("71 64 30 00*29 | 00 00"), 0},
        {"device head cut short", cat(kGwHead1, hx("01 00*20")), 0},
        {"device of kind 9", cat(kGwHead1, hx("09 | 61 00*31 | 00")), 0},
        {"device format cut short", cat(kGwHead1, kVpdspHead, kUlaw), 0},
        {"two devices listed, one present", cat(kGwHead2, kKbdHead), 1},
        {"formats past the 16th missing", seventeen, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        media_gateway_info g;
        EXPECT_EQ(decode_media_gateway_info(c.wire, g), -1);
        EXPECT_EQ(g.devices.size(), c.devices_kept);
    }
}

TEST(QdprotoGatewayInfo, EncodeRefusals) {
    std::vector<uint8_t> small(34);
    EXPECT_EQ(encode_media_gateway_info({"qd0", 0, {}}, small), -1);
    std::vector<uint8_t> no_room_for_device(35 + 33);
    EXPECT_EQ(encode_media_gateway_info({"qd0", 0, {kbd()}}, no_room_for_device), -1);
    std::vector<uint8_t> room(100);
    EXPECT_EQ(encode_media_gateway_info({"qd0", 0, {{"tape", "t", {}}}}, room), -1);
}
