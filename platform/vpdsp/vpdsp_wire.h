// Records exchanged between the seam and the DSP simulator over SOCK_SEQPACKET connections.
//
// Every connection starts with a hello {magic "VPDS", kind, access mode, 16-bit 0}.
//  - kind 1 (records): the simulator answers {"VPOK", 32-bit connection id}; afterwards every
//    message is one record (a frame or a control message) in either direction.
//  - kind 2 (requests), access byte unused, followed by the 32-bit id of the records connection
//    it belongs to: the simulator answers one reply {0, 0}. Afterwards each message is a request
//    {32-bit number, 32-bit flags (bit 0: argument present), argument bytes} answered by
//    {32-bit result, 32-bit error number, bytes written back}.
// All integers little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vpdsp_wire {

inline constexpr uint8_t KIND_RECORDS = 1;
inline constexpr uint8_t KIND_REQUESTS = 2;
inline constexpr size_t HELLO_SIZE = 8;
inline constexpr size_t HELLO_REQUESTS_SIZE = 12;
inline constexpr size_t ACK_SIZE = 8;
inline constexpr size_t REQUEST_HEADER = 8;
inline constexpr size_t REPLY_HEADER = 8;
inline constexpr uint32_t FLAG_ARG = 1;
inline constexpr size_t MAX_MESSAGE = 4096;

struct Hello {
    uint8_t kind = 0;
    uint8_t access = 0;  // O_RDONLY, O_WRONLY or O_RDWR
    uint32_t id = 0;     // requests connection only
};

struct Request {
    uint32_t number = 0;
    bool has_arg = false;
    std::vector<uint8_t> arg;
};

struct Reply {
    int32_t result = 0;
    int32_t error = 0;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> encode_hello(const Hello& h);
std::optional<Hello> decode_hello(std::span<const uint8_t> msg);
std::vector<uint8_t> encode_ack(uint32_t id);
std::optional<uint32_t> decode_ack(std::span<const uint8_t> msg);
std::vector<uint8_t> encode_request(const Request& r);
std::optional<Request> decode_request(std::span<const uint8_t> msg);
std::vector<uint8_t> encode_reply(const Reply& r);
std::optional<Reply> decode_reply(std::span<const uint8_t> msg);

inline uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

}  // namespace vpdsp_wire
