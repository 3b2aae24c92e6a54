// Any datagram through each of vub's signalling unscramblers: the result stays within the
// datagram and nothing reads or writes past it. The same bytes as an outgoing datagram through
// each scrambler (VOS parses it for its identifier) come back whole from the unscrambler where
// the scheme framed them, and through each ET263 converter at a depth the input gives.
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "qd/crypt/crypt.h"
#include "vub/core/settings.h"
#include "vub/phone/sigcrypt.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("SYSCFG_DB", "/tmp/fuzz_sigcrypt.db", 1);
    setenv("SYSCFG_DEFAULTS", "/tmp/fuzz_sigcrypt.none", 1);
    sigcrypt_set_vos_lookup([](const std::string& id) -> std::optional<std::string> {
        if (id.size() % 2) return std::string("pw");
        return std::nullopt;
    });
    return 0;
}

namespace {

// The bytes the receiving side takes from datagram, or nothing when it drops it.
std::optional<std::vector<uint8_t>> receive(std::vector<uint8_t> datagram) {
    const size_t n = datagram.size();
    datagram.push_back(0);
    int r = sigcrypt_decode(datagram.data(), n);
    if (r > static_cast<int>(n)) std::abort();
    if (r < 0) return std::nullopt;
    datagram.resize(static_cast<size_t>(r));
    return datagram;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    int* flags[] = {&gi_fast_crypt, &gi_rc4_crypt, &gi_et263_crypt, &gi_vos_crypt,
                    &gi_avs_crypt,  &gi_n2c_crypt, &gi_ecm_crypt,   &gi_xor_crypt};
    const std::vector<uint8_t> in(data, data + size);
    for (int* f : flags) {
        *f = 1;
        (void)receive(in);
        const std::vector<uint8_t> wire = sigcrypt_encode(in);
        std::optional<std::vector<uint8_t>> back = receive(wire);
        std::optional<std::vector<uint8_t>> want;
        if (f == &gi_fast_crypt) {
            // The unscrambler takes the padding spaces, and the message's own leading ones.
            size_t s = 0;
            while (s < size && in[s] == ' ') ++s;
            want = size > 2 ? std::vector<uint8_t>(in.begin() + s, in.end()) : in;
        } else if (f == &gi_vos_crypt || f == &gi_avs_crypt) {
            if (wire.size() != size) want = in;  // framed
        } else if (f == &gi_n2c_crypt) {
            if (size > 4) want = in;  // frames of 8 bytes or less are no frames to the receiver
        } else {
            want = in;
        }
        if (want && back != want) std::abort();
        *f = 0;
    }
    if (size > 0) {
        const int depth = data[0] % 48 - 2;
        converter_ptr converters[] = {create_convert_16(), create_convert_8(),
                                      create_parity_exchange_16(), create_parity_exchange_8()};
        for (converter_ptr& c : converters) {
            std::vector<uint8_t> work(in);
            if (c->encode(work, depth) == 0) {
                c->decode(work, depth);
                if (work != in) std::abort();
            } else if (work != in) {
                std::abort();
            }
        }
    }
    return 0;
}
