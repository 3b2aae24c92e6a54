#include "qd/crypt/keys.h"

#include <cstdio>
#include <optional>

#include "platform/syscfg/syscfg.h"
#include "qd/crypt/crypt.h"

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_pair(const std::string& text, uint8_t out[2]) {
    if (text.size() != 4) return false;
    for (int i = 0; i < 2; ++i) {
        int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

}  // namespace

void xor_crypt_key(uint8_t out[2]) {
    parse_pair(XOR_CRYPT_KEY_DEFAULT, out);
    std::optional<std::string> v = getsyscfg(XOR_CRYPT_KEY_SETTING);
    if (!v || v->empty()) return;
    uint8_t key[2];
    if (parse_pair(*v, key)) {
        out[0] = key[0];
        out[1] = key[1];
    } else {
        std::fprintf(stderr, "%s: not 4 hexadecimal digits; using the default key\n",
                     XOR_CRYPT_KEY_SETTING);
    }
}

std::string ecm_key_text_or_default() {
    std::optional<std::string> v = getsyscfg(ECM_CRYPT_KEY_SETTING);
    return v && !v->empty() ? *v : std::string(ECM_DEFAULT_KEY_TEXT);
}
