// Text conversions of the SMS user data: UTF-8 to and from UCS-2 (big-endian), the packing of
// 7-bit characters (character codes taken as they are, no alphabet table), and hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 to UCS-2, two bytes a character, high byte first, at most capacity bytes (whole
// characters only). A lead byte other than 0x01-0x7F, 0xC1-0xDF or 0xE1-0xEF ends the conversion
// (what was produced is kept); a continuation byte that is not 10xxxxxx fails the whole
// conversion (nothing is produced); a sequence cut off by the end of the input is dropped.
// consumed, when given, receives the input bytes used.
std::vector<uint8_t> utf8toucs2(std::string_view in, size_t capacity, size_t* consumed = nullptr);

// UCS-2 (big-endian) to UTF-8, at most capacity bytes (a character that would not fit whole is not
// written). A trailing odd byte is ignored.
std::string ucs2toutf8(std::span<const uint8_t> in, size_t capacity);

// Result of the 7-bit packer: code 4 with the packed septets, or code 2 when the text held a byte
// of 0x80 or more and was converted to UCS-2 instead.
struct bit7_result {
    int code = 4;
    std::vector<uint8_t> data;
};

// Packs the characters as septets, low bits first, one fill bit before the first when fill is set,
// up to capacity bytes. More than 160 characters produce nothing.
bit7_result asciitobit7(std::string_view in, size_t capacity, bool fill);

// Unpacks `septets` septets from the bytes (as many as the bytes hold), each one the character of
// that code, up to capacity characters.
std::string bit7toascii(std::span<const uint8_t> in, size_t septets, size_t capacity);

// Hexadecimal text to bytes, two characters a byte, at most 1024 bytes. Conversion stops at the
// first pair that is not two hexadecimal digits (a trailing carriage return, an odd digit, a NUL).
std::vector<uint8_t> pdu_strtoul(std::string_view hex);

// Bytes as upper-case hexadecimal, two digits a byte.
std::string pdu_hex(std::span<const uint8_t> bytes);
