#include "platform/vpdsp/vpdsp_wire.h"

#include <cstring>

namespace vpdsp_wire {

namespace {
constexpr uint8_t kMagic[4] = {'V', 'P', 'D', 'S'};
constexpr uint8_t kAck[4] = {'V', 'P', 'O', 'K'};
}  // namespace

std::vector<uint8_t> encode_hello(const Hello& h) {
    std::vector<uint8_t> m(h.kind == KIND_REQUESTS ? HELLO_REQUESTS_SIZE : HELLO_SIZE, 0);
    std::memcpy(m.data(), kMagic, 4);
    m[4] = h.kind;
    m[5] = h.access;
    if (h.kind == KIND_REQUESTS) put32(&m[8], h.id);
    return m;
}

std::optional<Hello> decode_hello(std::span<const uint8_t> msg) {
    if (msg.size() < HELLO_SIZE || std::memcmp(msg.data(), kMagic, 4) != 0) return std::nullopt;
    Hello h;
    h.kind = msg[4];
    h.access = msg[5];
    if (h.kind == KIND_RECORDS) {
        if (msg.size() != HELLO_SIZE || h.access > 2) return std::nullopt;
    } else if (h.kind == KIND_REQUESTS) {
        if (msg.size() != HELLO_REQUESTS_SIZE) return std::nullopt;
        h.id = get32(&msg[8]);
    } else {
        return std::nullopt;
    }
    return h;
}

std::vector<uint8_t> encode_ack(uint32_t id) {
    std::vector<uint8_t> m(ACK_SIZE);
    std::memcpy(m.data(), kAck, 4);
    put32(&m[4], id);
    return m;
}

std::optional<uint32_t> decode_ack(std::span<const uint8_t> msg) {
    if (msg.size() != ACK_SIZE || std::memcmp(msg.data(), kAck, 4) != 0) return std::nullopt;
    return get32(&msg[4]);
}

std::vector<uint8_t> encode_request(const Request& r) {
    std::vector<uint8_t> m(REQUEST_HEADER + r.arg.size());
    put32(&m[0], r.number);
    put32(&m[4], r.has_arg ? FLAG_ARG : 0);
    if (!r.arg.empty()) std::memcpy(&m[REQUEST_HEADER], r.arg.data(), r.arg.size());
    return m;
}

std::optional<Request> decode_request(std::span<const uint8_t> msg) {
    if (msg.size() < REQUEST_HEADER || msg.size() > MAX_MESSAGE) return std::nullopt;
    Request r;
    r.number = get32(&msg[0]);
    uint32_t flags = get32(&msg[4]);
    if (flags & ~FLAG_ARG) return std::nullopt;
    r.has_arg = flags & FLAG_ARG;
    if (!r.has_arg && msg.size() != REQUEST_HEADER) return std::nullopt;
    r.arg.assign(msg.begin() + REQUEST_HEADER, msg.end());
    return r;
}

std::vector<uint8_t> encode_reply(const Reply& r) {
    std::vector<uint8_t> m(REPLY_HEADER + r.data.size());
    put32(&m[0], uint32_t(r.result));
    put32(&m[4], uint32_t(r.error));
    if (!r.data.empty()) std::memcpy(&m[REPLY_HEADER], r.data.data(), r.data.size());
    return m;
}

std::optional<Reply> decode_reply(std::span<const uint8_t> msg) {
    if (msg.size() < REPLY_HEADER || msg.size() > MAX_MESSAGE) return std::nullopt;
    Reply r;
    r.result = int32_t(get32(&msg[0]));
    r.error = int32_t(get32(&msg[4]));
    r.data.assign(msg.begin() + REPLY_HEADER, msg.end());
    return r;
}

}  // namespace vpdsp_wire
