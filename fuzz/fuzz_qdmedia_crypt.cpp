// Every media scrambler's decoder on any bytes; the first input byte picks the scrambler. A
// decoded length never exceeds the input, and encoding what was decoded never fails for fast.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qd/crypt/crypt.h"
#include "qd/crypt/rc4.h"

namespace {

class NoPeer : public crypt_peer {
  public:
    int crypt_get_remote_rtp(sockaddr_in* out) override {
        *out = sockaddr_in{};
        return 0;
    }
    int crypt_set_remote_rtp(const sockaddr_in&) override { return 0; }
};

crypt_ptr make(uint8_t which, NoPeer* peer) {
    switch (which % 5) {
        case 0:
            return create_fast_crypt();
        case 1:
            return create_vos2000_crypt(which);
        case 2:
            return create_avs_crypt(peer, 0);
        case 3:
            return create_n2c_crypt(1, 1);
        default:
            return nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static NoPeer peer;
    std::vector<uint8_t> buf(data + 1, data + size);
    crypt_ptr c = make(data[0], &peer);
    if (c) {
        int n = c->decrypt(buf);
        if (n > static_cast<int>(buf.size())) __builtin_trap();
        if (n > 0) {
            std::vector<uint8_t> again(buf.begin(), buf.begin() + n);
            std::span<uint8_t> p(again);
            c->encrypt(p);
        }
    } else {
        std::string key = "0123456789abcdef0123456789abcdef";
        ecm_unscramble(buf, key);
        rc4_state st;
        rc4_setup(&st, buf.data(), buf.size() % 300);
        rc4_crypt(&st, buf.data(), buf.size());
        static converter_ptr conv[4] = {create_convert_16(), create_convert_8(),
                                        create_parity_exchange_16(), create_parity_exchange_8()};
        conv[data[0] % 4]->decode(buf, data[0] / 4);
    }
    return 0;
}
