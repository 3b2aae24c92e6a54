// RC4 key schedule and keystream, used whole-packet by the RTP transport (option rc4-key) and
// by vub's signalling scrambler. Like every scrambler here it is obfuscation, not secrecy.
#pragma once

#include <cstddef>
#include <cstdint>

struct rc4_state {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t m[256] = {};
};

// The standard key schedule. A key length of 0 uses the single byte 0 as the key (the
// terminator of an empty key text).
void rc4_setup(rc4_state* state, const uint8_t* key, size_t key_length);
// XORs data in place with the keystream; x and y carry over to the next call.
void rc4_crypt(rc4_state* state, uint8_t* data, size_t length);
