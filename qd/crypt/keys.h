// Key settings of the signalling scramblers that vub shares with its peers. Like the media
// keys they are obfuscation, not secrecy: deployment settings with known defaults, never logged.
#pragma once

#include <cstdint>
#include <string>

// XOR scrambler: two key bytes as 4 hexadecimal digits.
inline constexpr const char* XOR_CRYPT_KEY_SETTING = "XOR_CRYPT_KEY";
inline constexpr const char* XOR_CRYPT_KEY_DEFAULT = "2d9a";
// The key bytes from XOR_CRYPT_KEY; a value that is not 4 hexadecimal digits is reported
// (naming the key) and the default used.
void xor_crypt_key(uint8_t out[2]);

// ECM: the key text in ECM_CRYPT_KEY, or this default when it is missing or empty.
inline constexpr const char* ECM_DEFAULT_KEY_TEXT = "tqmzkbrdelhf";
std::string ecm_key_text_or_default();
