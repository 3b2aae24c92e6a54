#include "qd/crypt/xtea.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/syscfg/syscfg.h"

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;

uint32_t g_key[4];
bool g_key_ready = false;

uint32_t read_be(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void write_be(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void load_key() {
    if (g_key_ready) return;
    fast_crypt_parse_key(std::span<const char>(FAST_CRYPT_KEY_DEFAULT, 32), g_key);
    std::optional<std::string> v = getsyscfg(FAST_CRYPT_KEY_SETTING);
    if (v && !v->empty()) {
        uint32_t words[4];
        if (fast_crypt_parse_key(std::span<const char>(v->data(), v->size()), words))
            std::memcpy(g_key, words, sizeof(g_key));
        else
            std::fprintf(stderr, "%s: not 32 hexadecimal digits; using the default key\n",
                         FAST_CRYPT_KEY_SETTING);
    }
    g_key_ready = true;
}

int run_blocks(const uint8_t* in, size_t length, uint8_t* out, bool encipher) {
    if (length % 8 != 0) return -1;
    const uint32_t* key = fast_crypt_key();
    for (size_t i = 0; i < length; i += 8) {
        if (encipher)
            encipher_new(in + i, out + i, key, 8);
        else
            decipher_new(in + i, out + i, key, 8);
    }
    return 0;
}

}  // namespace

bool fast_crypt_parse_key(std::span<const char> text, uint32_t words[4]) {
    if (text.size() != 32) return false;
    uint8_t bytes[16];
    for (size_t i = 0; i < 16; ++i) {
        int hi = hex_digit(text[2 * i]);
        int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    for (int w = 0; w < 4; ++w)
        words[w] = uint32_t{bytes[4 * w]} | (uint32_t{bytes[4 * w + 1]} << 8) |
                   (uint32_t{bytes[4 * w + 2]} << 16) | (uint32_t{bytes[4 * w + 3]} << 24);
    return true;
}

void encipher_new(const uint8_t in[8], uint8_t out[8], const uint32_t key[4], unsigned rounds) {
    uint32_t y = read_be(in), z = read_be(in + 4), sum = 0;
    for (unsigned i = 0; i < rounds; ++i) {
        y += (((z << 4) ^ (z >> 5)) + z) ^ (sum + key[sum & 3]);
        sum += kDelta;
        z += (((y << 4) ^ (y >> 5)) + y) ^ (sum + key[(sum >> 11) & 3]);
    }
    write_be(out, y);
    write_be(out + 4, z);
}

void decipher_new(const uint8_t in[8], uint8_t out[8], const uint32_t key[4], unsigned rounds) {
    uint32_t y = read_be(in), z = read_be(in + 4), sum = kDelta * 8;
    for (unsigned i = 0; i < rounds; ++i) {
        z -= (((y << 4) ^ (y >> 5)) + y) ^ (sum + key[(sum >> 11) & 3]);
        sum -= kDelta;
        y -= (((z << 4) ^ (z >> 5)) + z) ^ (sum + key[sum & 3]);
    }
    write_be(out, y);
    write_be(out + 4, z);
}

int fast_encrypt(const uint8_t* in, size_t length, uint8_t* out) {
    return run_blocks(in, length, out, true);
}

int fast_decrypt(const uint8_t* in, size_t length, uint8_t* out) {
    return run_blocks(in, length, out, false);
}

int set_crypto_key(const uint32_t* key, int words) {
    if (words != 4 || key == nullptr) return -1;
    std::memcpy(g_key, key, sizeof(g_key));
    g_key_ready = true;
    return 0;
}

void fast_crypt_reload_key() {
    g_key_ready = false;
    load_key();
}

const uint32_t* fast_crypt_key() {
    load_key();
    return g_key;
}
