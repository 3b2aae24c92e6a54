#include "qd/crypt/rc4.h"

#include <utility>

void rc4_setup(rc4_state* s, const uint8_t* key, size_t key_length) {
    static const uint8_t kEmpty[1] = {0};
    if (key_length == 0 || key == nullptr) {
        key = kEmpty;
        key_length = 1;
    }
    s->x = 0;
    s->y = 0;
    for (uint32_t i = 0; i < 256; ++i) s->m[i] = i;
    uint32_t j = 0;
    size_t k = 0;
    for (uint32_t i = 0; i < 256; ++i) {
        j = (j + s->m[i] + key[k]) & 0xFF;
        std::swap(s->m[i], s->m[j]);
        if (++k == key_length) k = 0;
    }
}

void rc4_crypt(rc4_state* s, uint8_t* data, size_t length) {
    uint32_t x = s->x, y = s->y;
    for (size_t i = 0; i < length; ++i) {
        x = (x + 1) & 0xFF;
        uint32_t a = s->m[x];
        y = (y + a) & 0xFF;
        uint32_t b = s->m[y];
        s->m[x] = b;
        s->m[y] = a;
        data[i] ^= static_cast<uint8_t>(s->m[(a + b) & 0xFF]);
    }
    s->x = x;
    s->y = y;
}
