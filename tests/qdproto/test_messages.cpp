#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qd/proto/frame.h"
#include "qd/proto/messages.h"
#include "tests/qdproto/fixtures.h"
#include "tests/qdproto/hex.h"

using namespace qdproto;

namespace {

const auto kGwOneDevice = hx("71 64 30 00*29 | 00 00 | 01 | 01 | 76 70 64 73 70 00*27 | 01");

media_fmt ulaw() {
    return builtin_formats()[0];
}

std::vector<uint8_t> frame(const std::vector<uint8_t>& payload) {
    return *encode_frame(payload);
}

std::vector<uint8_t> text(std::string_view s) {
    return {s.begin(), s.end()};
}

}  // namespace

TEST(QdprotoErrorReply, EveryTextInItsExactFrame) {
    struct Case {
        qd_error e;
        const char* text;
    };
    const Case cases[] = {
        {qd_error::unknown_request, "unknown request"},
        {qd_error::invalid_request, "invalid request"},
        {qd_error::internal_error, "internal error"},
        {qd_error::operation_failed, "operation failed"},
        {qd_error::invalid_channel_id, "invalid channel id"},
        {qd_error::no_format, "no format"},
        {qd_error::request_event_not_support, "request event not support"},
        {qd_error::process_request_failed, "process request failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string t = c.text;
        auto want = cat(std::vector<uint8_t>{static_cast<uint8_t>(t.size() + 2), 0, 0}, text(t),
                        std::vector<uint8_t>{0});
        EXPECT_EQ(frame(encode_error(c.e)), want);
        EXPECT_EQ(reply_text(encode_error(c.e)), t);
    }
    // 14 characters: an 18-byte message, length 16.
    EXPECT_EQ(frame(encode_error(qd_error::internal_error)),
              hx("10 00 | 00 | 69 6e 74 65 72 6e 61 6c 20 65 72 72 6f 72 | 00"));
}

TEST(QdprotoErrorReply, TextIsReadWithinThePayload) {
    EXPECT_EQ(reply_text(hx("00 6e 6f 00 78")), "no");  // stops at the zero byte
    EXPECT_EQ(reply_text(hx("00 6e 6f")), "no");        // no terminator: up to the end
    EXPECT_EQ(reply_text(hx("00")), "");
    EXPECT_EQ(reply_text({}), "");
    EXPECT_EQ(reply_text(hx("00 00 6e 6f")), "");  // text behind {0, 0}
}

TEST(QdprotoAck, ThreeByteFrames) {
    for (uint8_t t : {QD_MSG_SET_CHANNEL_ENABLE_ACK, QD_MSG_CLOSE_CHANNEL_ACK,
                      QD_MSG_SELECT_EVENT_ACK, QD_MSG_REQUEST_ACK, QD_MSG_SET_SESSION_ATTR_ACK}) {
        EXPECT_EQ(frame(encode_ack(t)), (std::vector<uint8_t>{1, 0, t}));
        EXPECT_TRUE(is_ack(encode_ack(t), t));
        EXPECT_FALSE(is_ack(encode_ack(t), static_cast<uint8_t>(t + 2)));
    }
    EXPECT_FALSE(is_ack(hx("08 00"), 8));
    EXPECT_FALSE(is_ack({}, 8));
    EXPECT_EQ(reply_type(QD_MSG_REQUEST), QD_MSG_REQUEST_ACK);
}

TEST(QdprotoRequests, EncodeToHandWrittenFramesAndDecodeBack) {
    channel_info with_fmt = chan();
    with_fmt.format = ulaw();
    auto dtmf = encode_dtmf_data(101, "12#");
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
        std::vector<uint8_t> want_frame;
    };
    const Case cases[] = {
        {"get info", encode_get_info(), hx("01 00 01")},
        {"open channel", *encode_open_channel(chan()), cat(hx("22 00 03"), kChan33)},
        {"open channel with format", *encode_open_channel(with_fmt),
         cat(hx("55 00 03"), kChan33, kUlaw)},
        {"set channel info", *encode_set_channel_info(7, chan()),
         cat(hx("26 00 05 07 00 00 00"), kChan33)},
        {"set channel enable", encode_set_channel_enable(0x01020304, kEnableStart),
         hx("06 00 07 04 03 02 01 01")},
        {"close channel", encode_close_channel(9), hx("05 00 09 09 00 00 00")},
        {"select event", *encode_select_event(2, hx("aa bb")), hx("06 00 0b 02 02 00 aa bb")},
        {"dtmf request", *encode_request(QD_REQ_DTMF, 5, dtmf),
         hx("0c 00 0d 06 05 00 00 00 04 00 65 31 32 23")},
        {"session attribute", *encode_set_session_attr("crypt", "AVS"),
         hx("0b 00 0f 05 63 72 79 70 74 03 41 56 53")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(frame(c.payload), c.want_frame);
    }

    // The decoded fields, from the hand-written bytes.
    auto body = [](const std::vector<uint8_t>& f) { return std::span(f).subspan(2); };
    auto r = decode_request(body(cases[2].want_frame));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.request.type, QD_MSG_OPEN_CHANNEL);
    EXPECT_TRUE(r.request.info == with_fmt);

    r = decode_request(body(cases[3].want_frame));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.request.channel_id, 7u);
    EXPECT_TRUE(r.request.info == chan());

    r = decode_request(body(cases[4].want_frame));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.request.channel_id, 0x01020304u);
    EXPECT_EQ(r.request.mode, 1);

    r = decode_request(body(cases[5].want_frame));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.request.channel_id, 9u);

    r = decode_request(body(cases[7].want_frame));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.request.request_type, QD_REQ_DTMF);
    EXPECT_EQ(r.request.channel_id, 5u);
    auto d = decode_dtmf_data(r.request.data);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->payload_type, 101);
    EXPECT_EQ(d->digits, "12#");

    r = decode_request(body(cases[8].want_frame));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.request.name, "crypt");
    EXPECT_EQ(r.request.value, "AVS");
}

TEST(QdprotoRequests, EncodeRefusals) {
    channel_info nameless = chan();
    nameless.format = media_fmt{};
    EXPECT_FALSE(encode_open_channel(nameless));
    channel_info with_fmt = chan();
    with_fmt.format = ulaw();
    EXPECT_FALSE(encode_open_channel(with_fmt, 83));
    EXPECT_TRUE(encode_open_channel(with_fmt, 84));
    EXPECT_FALSE(encode_set_session_attr(std::string(256, 'n'), "v"));
    EXPECT_FALSE(encode_set_session_attr("n", std::string(256, 'v')));
    EXPECT_TRUE(encode_set_session_attr(std::string(255, 'n'), std::string(255, 'v')));
    EXPECT_FALSE(encode_request(QD_REQ_DTMF, 1, std::vector<uint8_t>(kMaxPayload - 7)));
    EXPECT_TRUE(encode_request(QD_REQ_DTMF, 1, std::vector<uint8_t>(kMaxPayload - 8)));
}

TEST(QdprotoRequests, MalformedAreRefusedWithTheirError) {
    const auto u = qd_error::unknown_request;
    const auto inv = qd_error::invalid_request;
    const auto ns = qd_error::request_event_not_support;
    const auto pf = qd_error::process_request_failed;
    auto chan_part = [&](size_t n) {
        return std::vector<uint8_t>(kChan33.begin(), kChan33.begin() + n);
    };
    auto chan_fmt = cat(kChan33, kUlaw);
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
        qd_error want;
    };
    const Case cases[] = {
        {"empty payload", {}, u},
        {"type 0", hx("00 69 00"), u},
        {"even type", hx("02"), u},
        {"reply type 4 with a record", cat(hx("04"), kChan33), u},
        {"type 16", hx("10"), u},
        {"type 17", hx("11"), u},
        {"type 255", hx("ff 00 00"), u},
        {"open channel, no body", hx("03"), inv},
        {"open channel, 32 bytes", cat(hx("03"), chan_part(32)), inv},
        {"open channel, 34 bytes", cat(hx("03"), kChan33, hx("00")), inv},
        {"open channel, 83 bytes", cat(hx("03"), std::span(chan_fmt).first(83)), inv},
        {"set channel info, 3-byte id", hx("05 01 00 00"), inv},
        {"set channel info, id only", hx("05 01 00 00 00"), inv},
        {"set channel info, record of 32", cat(hx("05 01 00 00 00"), chan_part(32)), inv},
        {"set channel info, format part short", cat(hx("05 01 00 00 00"), kChan33, hx("61")), inv},
        {"enable, no mode", hx("07 01 00 00 00"), inv},
        {"enable, no body", hx("07"), inv},
        {"close, 3-byte id", hx("09 01 00 00"), inv},
        {"select event", hx("0b 01 00 00"), ns},
        {"select event, no body", hx("0b"), ns},
        {"select event, length past end", hx("0b 01 ff ff"), ns},
        {"request, no body", hx("0d"), pf},
        {"request, header short", hx("0d 06 01 00 00 00 00"), pf},
        {"request, data one short", hx("0d 06 01 00 00 00 05 00 65 31 32 33"), pf},
        {"request, length 65535", hx("0d 06 01 00 00 00 ff ff 65"), pf},
        {"attribute, no body", hx("0f"), pf},
        {"attribute, name short", hx("0f 05 63 72 79 70"), pf},
        {"attribute, no value length", hx("0f 05 63 72 79 70 74"), pf},
        {"attribute, value short", hx("0f 05 63 72 79 70 74 03 41 56"), pf},
        {"attribute, name length 255 of 3", hx("0f ff 41 42 43"), pf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = decode_request(c.payload);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(error_text(*r.error), error_text(c.want));
    }
}

TEST(QdprotoRequests, AcceptedBodies) {
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
        uint8_t type;
        bool format;
        size_t data;
    };
    const Case cases[] = {
        {"get info", hx("01"), 1, false, 0},
        {"get info with trailing bytes", hx("01 00 00"), 1, false, 0},
        {"open channel, 33 bytes", cat(hx("03"), kChan33), 3, false, 0},
        {"open channel, 84 bytes", cat(hx("03"), kChan33, kUlaw), 3, true, 0},
        {"open channel, 100 bytes", cat(hx("03"), kChan33, kUlaw, hx("ee*16")), 3, true, 0},
        {"enable with trailing bytes", hx("07 01 00 00 00 02 ff"), 7, false, 0},
        {"request without data", hx("0d 06 01 00 00 00 00 00"), 13, false, 0},
        {"request, data then trailing bytes", hx("0d 06 01 00 00 00 02 00 65 31 32"), 13, false, 2},
        {"request of another type", hx("0d 07 01 00 00 00 00 00"), 13, false, 0},
        {"attribute, empty name and value", hx("0f 00 00"), 15, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = decode_request(c.payload);
        ASSERT_TRUE(r.ok()) << error_text(*r.error);
        EXPECT_EQ(r.request.type, c.type);
        EXPECT_EQ(r.request.info.format.has_value(), c.format);
        EXPECT_EQ(r.request.data.size(), c.data);
    }
}

TEST(QdprotoReplies, EncodeToHandWrittenPayloadsAndDecodeBack) {
    media_gateway_info g{"qd0", 0, {{"audio", "vpdsp", {ulaw()}}}};
    EXPECT_EQ(*encode_get_info_reply(g), cat(hx("02"), kGwOneDevice, kUlaw));
    EXPECT_EQ(*encode_open_channel_reply(chan()), cat(hx("04"), kChan33));
    EXPECT_EQ(*encode_set_channel_info_reply(7, chan()), cat(hx("06 07 00 00 00"), kChan33));

    media_gateway_info gb;
    EXPECT_TRUE(decode_get_info_reply(cat(hx("02"), kGwOneDevice, kUlaw), gb));
    EXPECT_EQ(gb, g);
    channel_info ci;
    EXPECT_TRUE(decode_open_channel_reply(cat(hx("04"), kChan33), ci));
    EXPECT_TRUE(ci == chan());
    uint32_t id = 0;
    EXPECT_TRUE(decode_set_channel_info_reply(cat(hx("06 07 00 00 00"), kChan33), id, ci));
    EXPECT_EQ(id, 7u);
    EXPECT_TRUE(ci == chan());
}

TEST(QdprotoReplies, DecodeRefusals) {
    media_gateway_info g;
    channel_info ci;
    uint32_t id = 0;
    EXPECT_FALSE(decode_get_info_reply(encode_error(qd_error::internal_error), g));
    EXPECT_FALSE(decode_get_info_reply(cat(hx("02"), kGwOneDevice), g));  // format missing
    EXPECT_FALSE(decode_get_info_reply({}, g));
    EXPECT_FALSE(decode_open_channel_reply(cat(hx("06"), kChan33), ci));
    EXPECT_FALSE(decode_open_channel_reply(cat(hx("04"), std::span(kChan33).first(32)), ci));
    EXPECT_FALSE(decode_set_channel_info_reply(hx("06 07 00 00"), id, ci));
    EXPECT_FALSE(decode_set_channel_info_reply(hx("06 07 00 00 00"), id, ci));  // no record
}

TEST(QdprotoReplies, GatewayInfoMustFitTheReply) {
    device_info d{"audio", "dsp", std::vector<media_fmt>(18, ulaw())};
    media_gateway_info g{"qd0", 0, {d, {"input", "kbd", {}}}};
    auto fits = encode_get_info_reply(g);  // 35 + 34 + 18 x 51 + 34 = 1021
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), 1022u);
    g.devices[1].formats.push_back(ulaw());  // 1072
    EXPECT_FALSE(encode_get_info_reply(g));
}

TEST(QdprotoSessionAttr, Table) {
    using nk = session_attr::name_kind;
    struct Case {
        std::string name, value;
        bool ok;
        nk kind;
        crypt_kind crypt;
        uint16_t cref;
    };
    const Case cases[] = {
        {"crypt", "", true, nk::crypt, crypt_kind::none, 0},
        {"crypt", "X-ACrypt", true, nk::crypt, crypt_kind::fast, 0},
        {"crypt", "ET263", true, nk::crypt, crypt_kind::et263, 0},
        {"crypt", "VOS2000", true, nk::crypt, crypt_kind::vos2000, 0},
        {"crypt", "AVS", true, nk::crypt, crypt_kind::avs, 0},
        {"crypt", "N2C", true, nk::crypt, crypt_kind::n2c, 0},
        {"crypt", "ECM", true, nk::crypt, crypt_kind::ecm, 0},
        {"crypt", "XOR", false, nk::crypt, crypt_kind::none, 0},
        {"crypt", "avs", false, nk::crypt, crypt_kind::none, 0},
        {"crypt", "AVS ", false, nk::crypt, crypt_kind::none, 0},
        {"Crypt", "AVS", false, nk::crypt, crypt_kind::none, 0},
        {std::string("crypt\0x", 7), std::string("ECM\0", 4), true, nk::crypt, crypt_kind::ecm, 0},
        {"callReferenceValue", "70000", true, nk::call_reference_value, crypt_kind::none, 4464},
        {"callReferenceValue", "65535", true, nk::call_reference_value, crypt_kind::none, 65535},
        {"callReferenceValue", "65536", true, nk::call_reference_value, crypt_kind::none, 0},
        {"callReferenceValue", "123456789012", true, nk::call_reference_value, crypt_kind::none,
         6676},
        {"callReferenceValue", "-70000", true, nk::call_reference_value, crypt_kind::none, 61072},
        {"callReferenceValue", " 12abc", true, nk::call_reference_value, crypt_kind::none, 12},
        {"callReferenceValue", "", true, nk::call_reference_value, crypt_kind::none, 0},
        {"callreferencevalue", "1", false, nk::crypt, crypt_kind::none, 0},
        {"", "", false, nk::crypt, crypt_kind::none, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        auto a = parse_session_attr(c.name, c.value);
        ASSERT_EQ(a.has_value(), c.ok);
        if (!a) continue;
        EXPECT_EQ(a->name, c.kind);
        if (c.kind == nk::crypt) {
            EXPECT_EQ(a->crypt, c.crypt);
        } else {
            EXPECT_EQ(a->call_reference, c.cref);
        }
    }
}

TEST(QdprotoDtmf, DataAndDigits) {
    EXPECT_FALSE(decode_dtmf_data({}));
    auto d = decode_dtmf_data(hx("65"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->payload_type, 101);
    EXPECT_EQ(d->digits, "");
    for (char c : std::string("0123456789*#")) EXPECT_TRUE(is_dtmf_digit(c)) << c;
    for (char c : std::string("/:AaD+ \0", 8)) EXPECT_FALSE(is_dtmf_digit(c)) << int(c);
}
