#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jorvat/gsm/textconv.h"

namespace {

using bytes = std::vector<uint8_t>;

struct utf8_case {
    const char* name;
    std::string in;
    size_t capacity;
    bytes out;
    size_t consumed;
};

class Utf8ToUcs2 : public ::testing::TestWithParam<utf8_case> {};

TEST_P(Utf8ToUcs2, Converts) {
    const auto& c = GetParam();
    size_t consumed = 999;
    EXPECT_EQ(utf8toucs2(c.in, c.capacity, &consumed), c.out);
    EXPECT_EQ(consumed, c.consumed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8ToUcs2,
    ::testing::Values(
        utf8_case{"ascii", "Ab", 140, {0x00, 0x41, 0x00, 0x62}, 2},
        utf8_case{"two_byte", "\xC3\xA9", 140, {0x00, 0xE9}, 2},
        utf8_case{"three_byte", "\xE2\x82\xAC", 140, {0x20, 0xAC}, 3},
        utf8_case{"mixed", "a\xC3\xA9\xE2\x82\xAC", 140, {0x00, 0x61, 0x00, 0xE9, 0x20, 0xAC}, 6},
        utf8_case{"empty", "", 140, {}, 0}, utf8_case{"starts_with_e0", "\xE0\xA4\x85", 140, {}, 0},
        utf8_case{"four_byte_ends",
                  "a\xF0\x9F\x98\x80"
                  "b",
                  140,
                  {0x00, 0x61},
                  1},
        utf8_case{"c0_ends", "a\xC0\x80", 140, {0x00, 0x61}, 1},
        utf8_case{"stray_continuation_ends",
                  "a\x80"
                  "b",
                  140,
                  {0x00, 0x61},
                  1},
        utf8_case{"bad_continuation_fails_all", "ab\xC3\x41", 140, {}, 0},
        utf8_case{"bad_second_continuation_fails_all", "\xE2\x82\x41", 140, {}, 0},
        utf8_case{"cut_sequence_dropped", "a\xE2\x82", 140, {0x00, 0x61}, 3},
        utf8_case{"capacity_whole_characters", "abc", 5, {0x00, 0x61, 0x00, 0x62}, 2},
        utf8_case{"capacity_zero", "abc", 0, {}, 0},
        utf8_case{"nul_is_a_character",
                  std::string("a\0b", 3),
                  140,
                  {0x00, 0x61, 0x00, 0x00, 0x00, 0x62},
                  3}),
    [](const auto& info) { return std::string(info.param.name); });

struct ucs2_case {
    const char* name;
    bytes in;
    size_t capacity;
    std::string out;
};

class Ucs2ToUtf8 : public ::testing::TestWithParam<ucs2_case> {};

TEST_P(Ucs2ToUtf8, Converts) {
    const auto& c = GetParam();
    EXPECT_EQ(ucs2toutf8(c.in, c.capacity), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Ucs2ToUtf8,
    ::testing::Values(ucs2_case{"ascii", {0x00, 0x49, 0x00, 0x4E}, 220, "IN"},
                      ucs2_case{"two_byte", {0x00, 0xE9}, 220, "\xC3\xA9"},
                      ucs2_case{"two_byte_top", {0x07, 0xFF}, 220, "\xDF\xBF"},
                      ucs2_case{"three_byte", {0x20, 0xAC}, 220, "\xE2\x82\xAC"},
                      ucs2_case{"odd_trailing_byte", {0x00, 0x41, 0x00}, 220, "A"},
                      ucs2_case{"no_room_for_whole_character", {0x00, 0x41, 0x20, 0xAC}, 3, "A"},
                      ucs2_case{"exact_fit", {0x00, 0x41, 0x20, 0xAC}, 4, "A\xE2\x82\xAC"},
                      ucs2_case{"empty", {}, 220, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ucs2, RoundTripsEveryCharacterOfTheBasicPlane) {
    for (uint32_t ch = 1; ch <= 0xFFFF; ++ch) {
        bytes in{static_cast<uint8_t>(ch >> 8), static_cast<uint8_t>(ch)};
        std::string utf8 = ucs2toutf8(in, 220);
        // Lead bytes 0xC0 (two-byte forms of 0x00-0x3F cannot occur) and 0xE0 (0x800-0xFFF)
        // are not taken back: 0x800 to 0xFFF does not return.
        if (ch >= 0x800 && ch <= 0xFFF) {
            EXPECT_TRUE(utf8toucs2(utf8, 140).empty()) << ch;
            continue;
        }
        ASSERT_EQ(utf8toucs2(utf8, 140), in) << ch;
    }
}

struct pack_case {
    const char* name;
    std::string in;
    bool fill;
    size_t capacity;
    int code;
    bytes out;
};

class Bit7Pack : public ::testing::TestWithParam<pack_case> {};

TEST_P(Bit7Pack, Packs) {
    const auto& c = GetParam();
    auto r = asciitobit7(c.in, c.capacity, c.fill);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.data, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Bit7Pack,
    ::testing::Values(
        pack_case{"ab", "AB", false, 140, 4, {0x41, 0x21}},
        pack_case{"info", "INFO", false, 140, 4, {0x49, 0xA7, 0xF1, 0x09}},
        pack_case{"eight_chars_in_seven_bytes",
                  "hellohel",
                  false,
                  140,
                  4,
                  {0xE8, 0x32, 0x9B, 0xFD, 0x46, 0x97, 0xD9}},
        pack_case{"fill_bit", "A", true, 140, 4, {0x82}},
        pack_case{"fill_bit_two", "AB", true, 140, 4, {0x82, 0x42}},
        pack_case{"codes_as_they_are", "@$_", false, 140, 4, {0x40, 0xD2, 0x17}},
        pack_case{"capacity", "ABCD", false, 2, 4, {0x41, 0x21}},
        pack_case{"non_ascii_goes_ucs2", "a\xC3\xA9", false, 140, 2, {0x00, 0x61, 0x00, 0xE9}},
        pack_case{"over_160_nothing", std::string(161, 'a'), false, 140, 4, {}},
        pack_case{"empty", "", false, 140, 4, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Bit7, UnpacksWhatWasPackedAndTheFillBitShiftsEverythingUpOne) {
    std::string text;
    for (int i = 0; i < 160; ++i) text.push_back(static_cast<char>((i * 37 + 11) & 0x7F));
    for (size_t n : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{153}, size_t{160}}) {
        auto plain = asciitobit7(text.substr(0, n), 141, false);
        ASSERT_EQ(plain.code, 4);
        EXPECT_EQ(plain.data.size(), (n * 7 + 7) / 8) << n;
        EXPECT_EQ(bit7toascii(plain.data, n, 220), text.substr(0, n)) << n;
        auto filled = asciitobit7(text.substr(0, n), 141, true);
        bytes shifted;
        unsigned carry = 0;
        for (uint8_t b : plain.data) {
            shifted.push_back(static_cast<uint8_t>((b << 1) | carry));
            carry = b >> 7;
        }
        if (shifted.size() < (n * 7 + 1 + 7) / 8) shifted.push_back(static_cast<uint8_t>(carry));
        EXPECT_EQ(filled.data, shifted) << n;
    }
}

struct unpack_case {
    const char* name;
    bytes in;
    size_t septets;
    size_t capacity;
    std::string out;
};

class Bit7Unpack : public ::testing::TestWithParam<unpack_case> {};

TEST_P(Bit7Unpack, Unpacks) {
    const auto& c = GetParam();
    EXPECT_EQ(bit7toascii(c.in, c.septets, c.capacity), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Bit7Unpack,
    ::testing::Values(unpack_case{"ab", {0x41, 0x21}, 2, 220, "AB"},
                      unpack_case{"eighth_septet_in_seventh_byte",
                                  {0xE8, 0x32, 0x9B, 0xFD, 0x46, 0x97, 0xD9},
                                  8,
                                  220,
                                  "hellohel"},
                      unpack_case{"length_over_bytes", {0x41, 0x21}, 200, 220, "AB"},
                      unpack_case{"capacity", {0x49, 0xA7, 0xF1, 0x09}, 4, 2, "IN"},
                      unpack_case{"none", {}, 10, 220, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct hex_case {
    const char* name;
    std::string in;
    bytes out;
};

class HexText : public ::testing::TestWithParam<hex_case> {};

TEST_P(HexText, Converts) {
    EXPECT_EQ(pdu_strtoul(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Table, HexText,
                         ::testing::Values(hex_case{"upper_and_lower", "0aFf", {0x0A, 0xFF}},
                                           hex_case{"carriage_return", "0102\r", {0x01, 0x02}},
                                           hex_case{"odd_digit_dropped", "01020", {0x01, 0x02}},
                                           hex_case{"stops_at_non_hex", "01zz02", {0x01}},
                                           hex_case{"stops_at_nul",
                                                    std::string("01\0"
                                                                "002",
                                                                5),
                                                    {0x01}},
                                           hex_case{"stops_at_half_pair", "0x10", {}},
                                           hex_case{"empty", "", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HexText, StopsAt1024Bytes) {
    EXPECT_EQ(pdu_strtoul(std::string(4000, 'a')).size(), 1024u);
    EXPECT_EQ(pdu_hex(bytes{0x00, 0xAB, 0x1F}), "00AB1F");
}

}  // namespace
