#include "qd/proto/messages.h"

#include <algorithm>
#include <array>

#include "qd/proto/wire.h"

namespace qdproto {

namespace {

constexpr std::array<std::string_view, 8> kErrorTexts = {
    "unknown request",           "invalid request",        "internal error",
    "operation failed",          "invalid channel id",     "no format",
    "request event not support", "process request failed",
};

void push16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void push32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string_view cut_at_nul(std::string_view s) {
    return s.substr(0, s.find('\0'));
}

// Fixed parts of each request: type byte plus the fields before any variable part.
struct request_rule {
    uint8_t type;
    size_t min_length;
    qd_error too_short;
};
constexpr std::array<request_rule, 8> kRequestRules = {{
    {QD_MSG_GET_INFO, 1, qd_error::invalid_request},
    {QD_MSG_OPEN_CHANNEL, 1 + kChannelInfoBytes, qd_error::invalid_request},
    {QD_MSG_SET_CHANNEL_INFO, 5 + kChannelInfoBytes, qd_error::invalid_request},
    {QD_MSG_SET_CHANNEL_ENABLE, 6, qd_error::invalid_request},
    {QD_MSG_CLOSE_CHANNEL, 5, qd_error::invalid_request},
    // No input device exists at session level: refused whatever the body says.
    {QD_MSG_SELECT_EVENT, 1, qd_error::request_event_not_support},
    {QD_MSG_REQUEST, 8, qd_error::process_request_failed},
    {QD_MSG_SET_SESSION_ATTR, 3, qd_error::process_request_failed},
}};

const request_rule* find_rule(uint8_t type) {
    for (const auto& r : kRequestRules)
        if (r.type == type) return &r;
    return nullptr;
}

request_result refuse(qd_error e) {
    request_result r;
    r.error = e;
    return r;
}

}  // namespace

std::string_view error_text(qd_error e) {
    return kErrorTexts[static_cast<size_t>(e)];
}

std::vector<uint8_t> encode_error(qd_error e) {
    std::string_view text = error_text(e);
    std::vector<uint8_t> out;
    out.reserve(text.size() + 2);
    out.push_back(QD_MSG_ERROR);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    return out;
}

std::vector<uint8_t> encode_ack(uint8_t reply_type) {
    return {reply_type};
}

bool is_ack(std::span<const uint8_t> payload, uint8_t reply_type) {
    return payload.size() == 1 && payload[0] == reply_type;
}

std::string reply_text(std::span<const uint8_t> payload) {
    if (payload.size() < 2) return {};
    auto body = payload.subspan(1);
    auto end = std::find(body.begin(), body.end(), uint8_t{0});
    return std::string(body.begin(), end);
}

// ---- Requests ----

std::vector<uint8_t> encode_get_info() {
    return {QD_MSG_GET_INFO};
}

std::optional<std::vector<uint8_t>> encode_open_channel(const channel_info& ci, size_t room) {
    std::vector<uint8_t> out{QD_MSG_OPEN_CHANNEL};
    if (!append_channel_info(ci, out, room)) return std::nullopt;
    return out;
}

std::optional<std::vector<uint8_t>> encode_set_channel_info(uint32_t channel_id,
                                                            const channel_info& ci, size_t room) {
    std::vector<uint8_t> out{QD_MSG_SET_CHANNEL_INFO};
    push32(out, channel_id);
    if (!append_channel_info(ci, out, room)) return std::nullopt;
    return out;
}

std::vector<uint8_t> encode_set_channel_enable(uint32_t channel_id, uint8_t mode) {
    std::vector<uint8_t> out{QD_MSG_SET_CHANNEL_ENABLE};
    push32(out, channel_id);
    out.push_back(mode);
    return out;
}

std::vector<uint8_t> encode_close_channel(uint32_t channel_id) {
    std::vector<uint8_t> out{QD_MSG_CLOSE_CHANNEL};
    push32(out, channel_id);
    return out;
}

std::optional<std::vector<uint8_t>> encode_select_event(uint8_t event_type,
                                                        std::span<const uint8_t> data) {
    if (4 + data.size() > kMaxPayload) return std::nullopt;
    std::vector<uint8_t> out{QD_MSG_SELECT_EVENT, event_type};
    push16(out, static_cast<uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::optional<std::vector<uint8_t>> encode_request(uint8_t request_type, uint32_t channel_id,
                                                   std::span<const uint8_t> data) {
    if (8 + data.size() > kMaxPayload) return std::nullopt;
    std::vector<uint8_t> out{QD_MSG_REQUEST, request_type};
    push32(out, channel_id);
    push16(out, static_cast<uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::optional<std::vector<uint8_t>> encode_set_session_attr(std::string_view name,
                                                            std::string_view value) {
    if (name.size() > 255 || value.size() > 255) return std::nullopt;
    std::vector<uint8_t> out{QD_MSG_SET_SESSION_ATTR};
    out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(static_cast<uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

std::vector<uint8_t> encode_dtmf_data(uint8_t payload_type, std::string_view digits) {
    std::vector<uint8_t> out{payload_type};
    out.insert(out.end(), digits.begin(), digits.end());
    return out;
}

size_t request_min_length(uint8_t type) {
    const request_rule* rule = find_rule(type);
    return rule ? rule->min_length : 0;
}

request_result decode_request(std::span<const uint8_t> payload) {
    const request_rule* rule = payload.empty() ? nullptr : find_rule(payload[0]);
    if (!rule) return refuse(qd_error::unknown_request);
    if (payload.size() < rule->min_length) return refuse(rule->too_short);
    request_result r;
    qd_request& q = r.request;
    q.type = payload[0];
    auto body = payload.subspan(1);
    switch (q.type) {
        case QD_MSG_GET_INFO:
            break;
        case QD_MSG_OPEN_CHANNEL:
            if (decode_channel_info(body, q.info) < 0) return refuse(qd_error::invalid_request);
            break;
        case QD_MSG_SET_CHANNEL_INFO:
            q.channel_id = wire::get32(body);
            if (decode_channel_info(body.subspan(4), q.info) < 0)
                return refuse(qd_error::invalid_request);
            break;
        case QD_MSG_SET_CHANNEL_ENABLE:
            q.channel_id = wire::get32(body);
            q.mode = body[4];
            break;
        case QD_MSG_CLOSE_CHANNEL:
            q.channel_id = wire::get32(body);
            break;
        case QD_MSG_SELECT_EVENT:
            return refuse(qd_error::request_event_not_support);
        case QD_MSG_REQUEST: {
            q.request_type = body[0];
            q.channel_id = wire::get32(body.subspan(1));
            size_t len = wire::get16(body.subspan(5));
            if (len > body.size() - 7) return refuse(qd_error::process_request_failed);
            auto data = body.subspan(7, len);
            q.data.assign(data.begin(), data.end());
            break;
        }
        case QD_MSG_SET_SESSION_ATTR: {
            size_t nlen = body[0];
            if (body.size() < 1 + nlen + 1) return refuse(qd_error::process_request_failed);
            size_t vlen = body[1 + nlen];
            if (body.size() < 2 + nlen + vlen) return refuse(qd_error::process_request_failed);
            auto name = body.subspan(1, nlen);
            auto value = body.subspan(2 + nlen, vlen);
            q.name.assign(name.begin(), name.end());
            q.value.assign(value.begin(), value.end());
            break;
        }
    }
    return r;
}

std::optional<dtmf_request> decode_dtmf_data(std::span<const uint8_t> data) {
    if (data.empty()) return std::nullopt;
    dtmf_request d;
    d.payload_type = data[0];
    d.digits.assign(data.begin() + 1, data.end());
    return d;
}

bool is_dtmf_digit(char c) {
    return (c >= '0' && c <= '9') || c == '*' || c == '#';
}

// ---- Replies ----

std::optional<std::vector<uint8_t>> encode_get_info_reply(const media_gateway_info& g) {
    std::vector<uint8_t> out{QD_MSG_GET_INFO_REPLY};
    if (!append_media_gateway_info(g, out, kReplyRecordRoom)) return std::nullopt;
    return out;
}

std::optional<std::vector<uint8_t>> encode_open_channel_reply(const channel_info& ci) {
    std::vector<uint8_t> out{QD_MSG_OPEN_CHANNEL_REPLY};
    if (!append_channel_info(ci, out, kReplyRecordRoom)) return std::nullopt;
    return out;
}

std::optional<std::vector<uint8_t>> encode_set_channel_info_reply(uint32_t channel_id,
                                                                  const channel_info& ci) {
    std::vector<uint8_t> out{QD_MSG_SET_CHANNEL_INFO_REPLY};
    push32(out, channel_id);
    if (!append_channel_info(ci, out, kSetChannelInfoReplyRoom)) return std::nullopt;
    return out;
}

bool decode_get_info_reply(std::span<const uint8_t> payload, media_gateway_info& g) {
    if (payload.empty() || payload[0] != QD_MSG_GET_INFO_REPLY) return false;
    return decode_media_gateway_info(payload.subspan(1), g) >= 0;
}

bool decode_open_channel_reply(std::span<const uint8_t> payload, channel_info& ci) {
    if (payload.empty() || payload[0] != QD_MSG_OPEN_CHANNEL_REPLY) return false;
    return decode_channel_info(payload.subspan(1), ci) >= 0;
}

bool decode_set_channel_info_reply(std::span<const uint8_t> payload, uint32_t& channel_id,
                                   channel_info& ci) {
    if (payload.size() < 5 || payload[0] != QD_MSG_SET_CHANNEL_INFO_REPLY) return false;
    channel_id = wire::get32(payload.subspan(1));
    return decode_channel_info(payload.subspan(5), ci) >= 0;
}

// ---- Session attributes ----

std::optional<session_attr> parse_session_attr(std::string_view name, std::string_view value) {
    struct crypt_row {
        std::string_view value;
        crypt_kind kind;
    };
    static constexpr std::array<crypt_row, 7> kCrypt = {{
        {"", crypt_kind::none},
        {"X-ACrypt", crypt_kind::fast},
        {"ET263", crypt_kind::et263},
        {"VOS2000", crypt_kind::vos2000},
        {"AVS", crypt_kind::avs},
        {"N2C", crypt_kind::n2c},
        {"ECM", crypt_kind::ecm},
    }};
    name = cut_at_nul(name);
    value = cut_at_nul(value);
    if (name == "crypt") {
        for (const auto& row : kCrypt)
            if (row.value == value)
                return session_attr{session_attr::name_kind::crypt, row.kind, 0};
        return std::nullopt;
    }
    if (name == "callReferenceValue") {
        size_t i = 0;
        while (i < value.size() && (value[i] == ' ' || (value[i] >= '\t' && value[i] <= '\r'))) ++i;
        bool negative = false;
        if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
        uint16_t n = 0;  // arithmetic modulo 65536: any number of digits, no overflow
        for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
            n = static_cast<uint16_t>(n * 10u + static_cast<unsigned>(value[i] - '0'));
        if (negative) n = static_cast<uint16_t>(0u - n);
        return session_attr{session_attr::name_kind::call_reference_value, crypt_kind::none, n};
    }
    return std::nullopt;
}

}  // namespace qdproto
