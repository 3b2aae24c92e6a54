// The relay server protocol on the wire: SOCKS version 5 (RFC 1928) with user/password
// authentication (RFC 1929), the private method 219 that also sets a one-byte payload key, the
// channel identifier of the "ext1" datagram headers, datagrams carried over TCP and the 10-byte
// keepalive messages. Pure builders and readers: no socket is touched here.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr uint8_t RELAY_SOCKS_VERSION = 5;
inline constexpr uint8_t RELAY_METHOD_NONE = 0;
inline constexpr uint8_t RELAY_METHOD_USERPASS = 2;
inline constexpr uint8_t RELAY_METHOD_KOR = 219;
inline constexpr uint8_t RELAY_KEEPALIVE_MARK = 0xDB;
inline constexpr size_t RELAY_HEADER_LEN = 10;
inline constexpr size_t RELAY_KEEPALIVE_LEN = 10;
inline constexpr size_t RELAY_REPLY_LEN = 10;

enum : int {
    RELAY_CMD_CONNECT = 1,
    RELAY_CMD_BIND = 2,
    RELAY_CMD_UDP = 3,
    RELAY_CMD_UDP_EXT1 = 4,
    RELAY_CMD_UDP_TCP = 5,
};

// Method offer. With encryption only method 219 is offered: a server that cannot scramble must
// refuse, so that the password never travels in the clear when scrambling was asked for.
std::vector<uint8_t> relay_method_offer(bool encrypt);

// Sub-negotiation for the chosen method: the bytes to send (empty for method 0), or -1 when the
// method is not usable (another value, method 2 while encryption was asked for, a user name or
// password missing or longer than 255 bytes). For method 219, key is the key byte k (not 0).
int relay_build_auth(uint8_t method, bool encrypt, const std::string* user,
                     const std::string* password, uint8_t key, std::vector<uint8_t>* out);

// The 10-byte request {5, cmd, 0, 1, address, port} (address and port as in a socket address).
void relay_build_cmd(uint8_t out[10], int cmd, const sockaddr_in& destination);

// A 10-byte reply: 0 and *bound = {AF_INET, BND} when REP is 0 and the address type is IPv4;
// the REP value when it is not 0; 33 (EDOM) for another address type, whose reply would be
// longer than the 10 bytes read.
int relay_parse_reply(std::span<const uint8_t> reply, sockaddr_in* bound);

// The keepalive message: byte 1 is 0 for a request and 1 for an answer.
void relay_build_keepalive(uint8_t out[10], bool answer);
// 0 request, 1 answer, -1 not a 10-byte keepalive message.
int relay_keepalive_kind(std::span<const uint8_t> message);

// Header of a datagram to the relay: the channel identifier with byte 3's low two bits 01 (qd's
// form), or unchanged and {0, 0, 0, 1} when 0 (as_is: the older form), then the destination.
void relay_build_datagram_header(uint8_t out[10], const uint8_t channel_id[4],
                                 const sockaddr_in& destination, bool as_is);

// Reads the header of a datagram from the relay. 0 with *source filled; 4 (EINTR) for a
// keepalive (*keepalive = 0 request, 1 answer, -1 another kind); otherwise an error number: 33
// (EDOM) for a datagram of 9 bytes or fewer or a header that is not {0, 0, 0, 1}, or byte 1 when
// byte 0 is 0 and byte 1 is not.
int relay_parse_datagram(std::span<const uint8_t> datagram, sockaddr_in* source, int* keepalive);

// Frame of a datagram over TCP {LEN (2), 0, 1, address, port, payload}: false when the payload
// does not fit the 16-bit length.
bool relay_build_tcp_frame(std::span<const uint8_t> payload, const sockaddr_in& destination,
                           std::vector<uint8_t>* out);

// XOR of every byte with the key byte.
void relay_xor_buffer(uint8_t* data, size_t length, uint8_t key);

// Method 219's digest: MD5 of the user name, the 4 key bytes and the password.
void relay_kor_digest(const std::string& user, const uint8_t key[4], const std::string& password,
                      uint8_t digest[16]);
