// Any datagram through each of vub's signalling unscramblers: the result stays within the
// datagram and nothing reads or writes past it.
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    int* flags[] = {&gi_fast_crypt, &gi_rc4_crypt, &gi_et263_crypt, &gi_vos_crypt,
                    &gi_avs_crypt,  &gi_n2c_crypt, &gi_ecm_crypt,   &gi_xor_crypt};
    for (int* f : flags) {
        *f = 1;
        std::vector<unsigned char> buf(data, data + size);
        buf.push_back(0);
        int n = sigcrypt_decode(buf.data(), size);
        if (n > static_cast<int>(size)) std::abort();
        *f = 0;
    }
    return 0;
}
