// Any bytes as the STUN server's answer to qd's outstanding Binding Request, and to its
// outstanding Shared Secret Request: the public address changes only for a whole, valid Binding
// Response that carries the request's id; the binding credentials only for a whole Shared Secret
// Response with that id, and then to its USERNAME and PASSWORD.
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

    h.shs_outstanding = id;
    int k = stun_take_shs_response(&h, {data, size});
    StunMessage m{};
    bool whole = stunParseMessage(reinterpret_cast<const char*>(data), static_cast<unsigned>(size),
                                  m, false);
    if (k > 0) {
        if (!whole || m.msgHdr.msgType != SharedSecretResponseMsg ||
            std::memcmp(m.msgHdr.id, id.data(), 16) != 0 || h.user.sizeValue == 0 ||
            h.password.sizeValue == 0 || std::memcmp(&h.user, &m.username, sizeof h.user) != 0 ||
            std::memcmp(&h.password, &m.password, sizeof h.password) != 0 || h.shs_outstanding)
            std::abort();
        // The credentials protect the next Binding Request: it encodes within its buffer.
        StunMessage req;
        stunBuildReqSimple(&req, h.user, false, false, 0);
        char buf[2048];
        unsigned int n = stunEncodeMessage(req, buf, sizeof buf, h.password, false);
        StunMessage back;
        if (!stunParseMessage(buf, n, back, false) || !back.hasMessageIntegrity) std::abort();
    } else if (h.user.sizeValue != 0 || h.password.sizeValue != 0) {
        std::abort();
    }
    return 0;
}
