// Messages of the qd control protocol: types, acknowledgements, error replies and the bodies of
// every request and reply.
//
// A message (the payload of a frame, see frame.h) starts with its type byte. Requests have odd
// types; the reply to type t has type t + 1; type 0 is the error reply {0, text, NUL}.
// Builders return the whole payload, type byte first. Decoders take the whole payload and never
// read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qd/proto/records.h"

namespace qdproto {

enum : uint8_t {
    QD_MSG_ERROR = 0,
    QD_MSG_GET_INFO = 1,
    QD_MSG_GET_INFO_REPLY = 2,
    QD_MSG_OPEN_CHANNEL = 3,
    QD_MSG_OPEN_CHANNEL_REPLY = 4,
    QD_MSG_SET_CHANNEL_INFO = 5,
    QD_MSG_SET_CHANNEL_INFO_REPLY = 6,
    QD_MSG_SET_CHANNEL_ENABLE = 7,
    QD_MSG_SET_CHANNEL_ENABLE_ACK = 8,
    QD_MSG_CLOSE_CHANNEL = 9,
    QD_MSG_CLOSE_CHANNEL_ACK = 10,
    QD_MSG_SELECT_EVENT = 11,
    QD_MSG_SELECT_EVENT_ACK = 12,
    QD_MSG_REQUEST = 13,
    QD_MSG_REQUEST_ACK = 14,
    QD_MSG_SET_SESSION_ATTR = 15,
    QD_MSG_SET_SESSION_ATTR_ACK = 16,
};

// Request types inside QD_MSG_REQUEST.
inline constexpr uint8_t QD_REQ_DTMF = 6;

// Channel enable modes.
inline constexpr uint8_t kEnableStop = 0;
inline constexpr uint8_t kEnableStart = 1;
inline constexpr uint8_t kEnableConference = 2;

// A request payload is at most this long (the server's receive buffer); so is a reply.
inline constexpr size_t kMaxPayload = 1024;
// Room for the record of a reply (the payload less its type byte).
inline constexpr size_t kReplyRecordRoom = kMaxPayload - 1;
// Room for the record of a QD_MSG_SET_CHANNEL_INFO_REPLY (less the type byte and channel id).
inline constexpr size_t kSetChannelInfoReplyRoom = kMaxPayload - 5;

// Reasons of the error reply, in the order of their texts.
enum class qd_error : uint8_t {
    unknown_request,
    invalid_request,
    internal_error,
    operation_failed,
    invalid_channel_id,
    no_format,
    request_event_not_support,
    process_request_failed,
};

// "unknown request", "invalid request", "internal error", "operation failed",
// "invalid channel id", "no format", "request event not support", "process request failed".
std::string_view error_text(qd_error e);

// {0, text, NUL}.
std::vector<uint8_t> encode_error(qd_error e);
// {reply type}.
std::vector<uint8_t> encode_ack(uint8_t reply_type);

// The type a reply to `request_type` carries.
constexpr uint8_t reply_type(uint8_t request_type) {
    return static_cast<uint8_t>(request_type + 1);
}
// Odd types 1 to 15 are requests that the server knows.
constexpr bool is_known_request(uint8_t type) {
    return (type & 1) != 0 && type <= 15;
}

// True when `payload` is exactly the acknowledgement {reply type}.
bool is_ack(std::span<const uint8_t> payload, uint8_t reply_type);
// Text of a refusing reply: the bytes from offset 1 up to the first zero byte or the end.
std::string reply_text(std::span<const uint8_t> payload);

// ---- Requests (client to qd) ----

std::vector<uint8_t> encode_get_info();
// nullopt when the record does not encode or does not fit in `room` bytes.
std::optional<std::vector<uint8_t>> encode_open_channel(const channel_info& ci,
                                                        size_t room = kReplyRecordRoom);
std::optional<std::vector<uint8_t>> encode_set_channel_info(uint32_t channel_id,
                                                            const channel_info& ci,
                                                            size_t room = kSetChannelInfoReplyRoom);
std::vector<uint8_t> encode_set_channel_enable(uint32_t channel_id, uint8_t mode);
std::vector<uint8_t> encode_close_channel(uint32_t channel_id);
// nullopt when the data is longer than the 16-bit length or the request than kMaxPayload.
std::optional<std::vector<uint8_t>> encode_select_event(uint8_t event_type,
                                                        std::span<const uint8_t> data);
std::optional<std::vector<uint8_t>> encode_request(uint8_t request_type, uint32_t channel_id,
                                                   std::span<const uint8_t> data);
// nullopt when the name or the value is longer than 255 bytes.
std::optional<std::vector<uint8_t>> encode_set_session_attr(std::string_view name,
                                                            std::string_view value);
// Data of a QD_REQ_DTMF request: the telephone-event payload type, then the digit characters.
std::vector<uint8_t> encode_dtmf_data(uint8_t payload_type, std::string_view digits);

// A decoded request. Only the fields of its type are set.
struct qd_request {
    uint8_t type = 0;
    uint32_t channel_id = 0;    // SET_CHANNEL_INFO, SET_CHANNEL_ENABLE, CLOSE_CHANNEL, REQUEST
    channel_info info;          // OPEN_CHANNEL, SET_CHANNEL_INFO
    uint8_t mode = 0;           // SET_CHANNEL_ENABLE
    uint8_t request_type = 0;   // REQUEST
    std::vector<uint8_t> data;  // REQUEST
    std::string name;           // SET_SESSION_ATTR
    std::string value;          // SET_SESSION_ATTR
};

struct request_result {
    std::optional<qd_error> error;  // set when the request is refused before it is carried out
    qd_request request;
    bool ok() const { return !error.has_value(); }
};

// Decodes a request payload. Refusals:
//   empty, type 0, an even type or a type above 15   "unknown request"
//   a body shorter than its type needs, or a channel_info that does not decode
//                                                     "invalid request"
//   SELECT_EVENT, whatever its body                   "request event not support"
//   REQUEST or SET_SESSION_ATTR whose lengths reach past the payload
//                                                     "process request failed"
// Bytes after a complete body are ignored.
request_result decode_request(std::span<const uint8_t> payload);

// The shortest payload (type byte included) a known request can have, and the error a shorter
// one gets; 0 for a type that is not a known request.
size_t request_min_length(uint8_t type);

// Data of a QD_REQ_DTMF request.
struct dtmf_request {
    uint8_t payload_type = 0;
    std::string digits;
};
// nullopt for empty data (no payload type).
std::optional<dtmf_request> decode_dtmf_data(std::span<const uint8_t> data);
// "0"-"9", "*" and "#".
bool is_dtmf_digit(char c);

// ---- Replies (qd to client) ----

// nullopt when the record does not encode or does not fit in 1023 bytes ("internal error").
std::optional<std::vector<uint8_t>> encode_get_info_reply(const media_gateway_info& g);
std::optional<std::vector<uint8_t>> encode_open_channel_reply(const channel_info& ci);
// The record gets 1019 bytes of room.
std::optional<std::vector<uint8_t>> encode_set_channel_info_reply(uint32_t channel_id,
                                                                  const channel_info& ci);

// Reply decoders: false when the type differs or the record does not decode.
bool decode_get_info_reply(std::span<const uint8_t> payload, media_gateway_info& g);
bool decode_open_channel_reply(std::span<const uint8_t> payload, channel_info& ci);
bool decode_set_channel_info_reply(std::span<const uint8_t> payload, uint32_t& channel_id,
                                   channel_info& ci);

// ---- Session attributes ----

// Media scrambling kinds selected by the "crypt" attribute.
enum class crypt_kind : uint8_t {
    none = 0,
    fast = 2,     // "X-ACrypt"
    et263 = 3,    // "ET263"
    vos2000 = 4,  // "VOS2000"
    avs = 5,      // "AVS"
    n2c = 6,      // "N2C"
    ecm = 7,      // "ECM"
};

struct session_attr {
    enum class name_kind : uint8_t { crypt, call_reference_value } name;
    crypt_kind crypt = crypt_kind::none;  // for "crypt"
    uint16_t call_reference = 0;          // for "callReferenceValue"
};

// The attribute a (name, value) pair sets; nullopt ("process request failed") for an unknown
// name or a "crypt" value not in the table. Names and values compare exactly; each is taken up
// to its first zero byte. "callReferenceValue" reads a decimal number (leading blanks and a
// sign allowed, reading stops at the first other character) and keeps it modulo 65536.
std::optional<session_attr> parse_session_attr(std::string_view name, std::string_view value);

}  // namespace qdproto
