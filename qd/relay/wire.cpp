/*
 * Builds and reads the relay protocol's messages in memory, leaving the sending and receiving to
 * its callers. A session offers a method, answers the chosen one with relay_build_auth, sends a
 * command and reads the reply; datagram headers, TCP frames and keepalives follow. Addresses and
 * ports are copied as they stand in sockaddr_in, already in network order, so no function here
 * swaps them. No state is kept between calls.
 */
#include "qd/relay/wire.h"

#include <cerrno>
#include <cstring>

#include "framework/md5.h"

std::vector<uint8_t> relay_method_offer(bool encrypt) {
    if (encrypt) return {RELAY_SOCKS_VERSION, 1, RELAY_METHOD_KOR};
    return {RELAY_SOCKS_VERSION, 1, RELAY_METHOD_USERPASS};
}

void relay_kor_digest(const std::string& user, const uint8_t key[4], const std::string& password,
                      uint8_t digest[16]) {
    MD5Context c;
    MD5Init(&c);
    MD5Update(&c, user.data(), user.size());
    MD5Update(&c, key, 4);
    MD5Update(&c, password.data(), password.size());
    MD5Final(digest, &c);
}

int relay_build_auth(uint8_t method, bool encrypt, const std::string* user,
                     const std::string* password, uint8_t key, std::vector<uint8_t>* out) {
    out->clear();
    // Method 0 needs no sub-negotiation, so out stays empty and the caller has nothing to send.
    if (method == RELAY_METHOD_NONE) return 0;
    if (method != RELAY_METHOD_USERPASS && method != RELAY_METHOD_KOR) return -1;
    if (method == RELAY_METHOD_USERPASS && encrypt) return -1;
    if (user == nullptr || password == nullptr) return -1;
    // Each length has to fit the single byte that goes before the text.
    if (user->size() > 255 || password->size() > 255) return -1;
    out->push_back(0x01);
    out->push_back(static_cast<uint8_t>(user->size()));
    out->insert(out->end(), user->begin(), user->end());
    // User "ab" and password "xyz" give 1, 2, a, b, 3, x, y, z: 8 bytes.
    if (method == RELAY_METHOD_USERPASS) {
        out->push_back(static_cast<uint8_t>(password->size()));
        out->insert(out->end(), password->begin(), password->end());
        return static_cast<int>(out->size());
    }
    // XOR with 0 would leave the payload unchanged, so a zero key is refused.
    if (key == 0) return -1;
    // The key byte is sent four times and hashed in the same form. The password itself is not
    // sent, only the digest: user "ab" gives 2 + 2 + 4 + 16 = 24 bytes.
    uint8_t k4[4] = {key, key, key, key};
    uint8_t digest[16];
    relay_kor_digest(*user, k4, *password, digest);
    out->insert(out->end(), k4, k4 + 4);
    out->insert(out->end(), digest, digest + 16);
    return static_cast<int>(out->size());
}

void relay_build_cmd(uint8_t out[10], int cmd, const sockaddr_in& destination) {
    out[0] = RELAY_SOCKS_VERSION;
    out[1] = static_cast<uint8_t>(cmd);
    out[2] = 0;
    out[3] = 1;
    std::memcpy(out + 4, &destination.sin_addr.s_addr, 4);
    std::memcpy(out + 8, &destination.sin_port, 2);
}

int relay_parse_reply(std::span<const uint8_t> reply, sockaddr_in* bound) {
    if (reply.size() < RELAY_REPLY_LEN) return EDOM;
    // The server's error is looked at before the address type, so a refusal is reported whatever
    // address comes with it. *bound is written only on success.
    if (reply[1] != 0) return reply[1];
    if (reply[3] != 1) return EDOM;
    *bound = sockaddr_in{};
    bound->sin_family = AF_INET;
    std::memcpy(&bound->sin_addr.s_addr, reply.data() + 4, 4);
    std::memcpy(&bound->sin_port, reply.data() + 8, 2);
    return 0;
}

void relay_build_keepalive(uint8_t out[10], bool answer) {
    std::memset(out, 0, 10);
    out[0] = RELAY_KEEPALIVE_MARK;
    out[1] = answer ? 1 : 0;
    out[3] = 1;
}

int relay_keepalive_kind(std::span<const uint8_t> message) {
    if (message.size() != RELAY_KEEPALIVE_LEN || message[0] != RELAY_KEEPALIVE_MARK) return -1;
    if (message[1] > 1) return -1;
    return message[1];
}

void relay_build_datagram_header(uint8_t out[10], const uint8_t channel_id[4],
                                 const sockaddr_in& destination, bool as_is) {
    // Used only to test the four bytes for zero at once, so its byte order does not matter.
    uint32_t id;
    std::memcpy(&id, channel_id, 4);
    if (as_is) {
        if (id == 0) {
            out[0] = out[1] = out[2] = 0;
            out[3] = 1;
        } else {
            std::memcpy(out, channel_id, 4);
        }
    } else {
        std::memcpy(out, channel_id, 3);
        // The low two bits are replaced, not added to: 0x0E becomes 0x0D and 0x07 becomes 0x05. An
        // identifier of 0 gives {0, 0, 0, 1} here too.
        out[3] = static_cast<uint8_t>((channel_id[3] & 0xFC) | 0x01);
    }
    std::memcpy(out + 4, &destination.sin_addr.s_addr, 4);
    std::memcpy(out + 8, &destination.sin_port, 2);
}

int relay_parse_datagram(std::span<const uint8_t> datagram, sockaddr_in* source, int* keepalive) {
    if (datagram.size() < RELAY_HEADER_LEN) return EDOM;
    // Tested before the zero check on byte 0, which would turn a keepalive into EDOM. *source is
    // left untouched.
    if (datagram[0] == RELAY_KEEPALIVE_MARK) {
        if (keepalive) *keepalive = datagram[1] <= 1 ? datagram[1] : -1;
        return EINTR;
    }
    if (datagram[0] != 0) return EDOM;
    if (datagram[1] != 0) return datagram[1];
    if (datagram[2] != 0 || datagram[3] != 1) return EDOM;
    if (source) {
        *source = sockaddr_in{};
        source->sin_family = AF_INET;
        std::memcpy(&source->sin_addr.s_addr, datagram.data() + 4, 4);
        std::memcpy(&source->sin_port, datagram.data() + 8, 2);
    }
    return 0;
}

bool relay_build_tcp_frame(std::span<const uint8_t> payload, const sockaddr_in& destination,
                           std::vector<uint8_t>* out) {
    size_t total = payload.size() + RELAY_HEADER_LEN;
    // The length includes the header, so the largest payload is 65525 bytes; one more is refused
    // and out keeps its contents.
    if (total > 0xFFFF) return false;
    out->resize(total);
    (*out)[0] = static_cast<uint8_t>(total >> 8);
    (*out)[1] = static_cast<uint8_t>(total);
    (*out)[2] = 0;
    (*out)[3] = 1;
    std::memcpy(out->data() + 4, &destination.sin_addr.s_addr, 4);
    std::memcpy(out->data() + 8, &destination.sin_port, 2);
    // An empty span may hold a null pointer, which memcpy does not allow even for 0 bytes.
    if (!payload.empty())
        std::memcpy(out->data() + RELAY_HEADER_LEN, payload.data(), payload.size());
    return true;
}

// Applying the same key again restores the data, so one function serves both directions.
void relay_xor_buffer(uint8_t* data, size_t length, uint8_t key) {
    for (size_t i = 0; i < length; ++i) data[i] ^= key;
}
