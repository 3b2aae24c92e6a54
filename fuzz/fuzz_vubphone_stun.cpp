// Any datagram through the STUN decoder; a message that decodes is encoded again and must decode.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "framework/stun/stun.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The decoder prints its failures on standard output.
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    std::vector<char> exact(data, data + size);
    StunMessage msg;
    if (!stunParseMessage(exact.data(), static_cast<unsigned int>(exact.size()), msg, true))
        return 0;
    // A decoded record re-encodes (strings were multiples of 4 on the wire).
    StunAtrString none{};
    char buf[2048];
    unsigned int n = stunEncodeMessage(msg, buf, sizeof buf, none, false);
    StunMessage again;
    if (!stunParseMessage(buf, n, again, false)) std::abort();
    return 0;
}
