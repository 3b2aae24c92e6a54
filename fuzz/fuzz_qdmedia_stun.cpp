// Any bytes as the STUN server's answer to qd's outstanding Binding Request: the public address
// changes only for a whole, valid Binding Response that carries the request's id.
#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qd/rtp/stunlib.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    stun_handler h;
    stun_handler_init(&h);
    h.server.sin_family = AF_INET;
    h.server.sin_port = htons(3478);
    h.server.sin_addr.s_addr = htonl(0x7F000001);
    // The id the seeds carry: bytes 0x01 .. 0x10.
    std::array<unsigned char, 16> id;
    for (int i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(i + 1);
    h.outstanding.push_back(id);
    int n = stun_take_binding_response(&h, {data, size}, h.server);
    if (n > 0) {
        StunMessage m{};
        if (!stunParseMessage(reinterpret_cast<const char*>(data), static_cast<unsigned>(size), m,
                              false) ||
            std::memcmp(m.msgHdr.id, id.data(), 16) != 0)
            std::abort();
    } else if (h.public_addr.sin_family != 0) {
        std::abort();
    }
    return 0;
}
