// XTEA block cipher core of the fast scrambler, and the process-wide fast scrambler key.
//
// The fast scrambler is obfuscation, not secrecy: every gateway of a deployment shares one key,
// and the default key is known. The key is the configuration-store setting FAST_CRYPT_KEY (32
// hexadecimal digits, the 16 key bytes in order); without it the built-in default is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Store key of the fast scrambler's key and its default (bytes in hexadecimal).
inline constexpr const char* FAST_CRYPT_KEY_SETTING = "FAST_CRYPT_KEY";
inline constexpr const char* FAST_CRYPT_KEY_DEFAULT = "5d19c7e2b4f8136a92c5e7d13e6b48f9";

// One 8-byte block, read as two big-endian 32-bit words, enciphered with rounds XTEA rounds.
void encipher_new(const uint8_t in[8], uint8_t out[8], const uint32_t key[4], unsigned rounds);
// The inverse of encipher_new for 8 rounds (the sum always starts at delta x 8).
void decipher_new(const uint8_t in[8], uint8_t out[8], const uint32_t key[4], unsigned rounds);

// XTEA with 8 rounds over every 8-byte block of in, written to out (in and out may be the same
// buffer). -1 when length is not a multiple of 8 (nothing done), else 0.
int fast_encrypt(const uint8_t* in, size_t length, uint8_t* out);
int fast_decrypt(const uint8_t* in, size_t length, uint8_t* out);

// Replaces the key words (each the little-endian value of 4 key bytes) when words is 4; any
// other count leaves the key unchanged. 0, or -1 when unchanged.
int set_crypto_key(const uint32_t* key, int words);

// The key words in force. At first use they come from FAST_CRYPT_KEY; a value that is not 32
// hexadecimal digits is reported (naming the key) and the default is used.
const uint32_t* fast_crypt_key();

// Reads FAST_CRYPT_KEY again (after the store changed), as at first use.
void fast_crypt_reload_key();

// Parses 32 hexadecimal digits into four key words; false for any other text.
bool fast_crypt_parse_key(std::span<const char> text, uint32_t words[4]);
