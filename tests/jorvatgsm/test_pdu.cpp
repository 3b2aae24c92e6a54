#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jorvat/gsm/pdu.h"
#include "jorvat/gsm/textconv.h"

namespace {

std::string hex(const std::vector<uint8_t>& b) {
    return pdu_hex(b);
}

// Hexadecimal text written in groups for reading.
std::string compact(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != ' ') out.push_back(c);
    return out;
}

struct encode_case {
    const char* name;
    std::string text;
    std::string number;
    int mode;
    std::string pdu;  // expected, upper-case hexadecimal
};

class PduEncode : public ::testing::TestWithParam<encode_case> {};

TEST_P(PduEncode, BuildsTheSubmitBytes) {
    const auto& c = GetParam();
    auto pdu = pdu_encode(c.text, c.number, c.mode);
    EXPECT_EQ(hex(pdu), compact(c.pdu));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PduEncode,
    ::testing::Values(
        encode_case{"international", "abc", "+12345", PDU_MODE_UTF8,
                    "001100059121 43F5000800060061006200 63"},
        encode_case{"national", "abc", "12345", PDU_MODE_UTF8,
                    "00110005A12143F500080006006100620063"},
        encode_case{"even_digits", "A", "+4712", PDU_MODE_UTF8, "0011000491742100080002 0041"},
        encode_case{"two_byte_utf8", "\xC3\xA9", "1", PDU_MODE_UTF8, "00110001A1F100080002 00E9"},
        encode_case{"three_byte_utf8", "\xE2\x82\xAC", "1", PDU_MODE_UTF8,
                    "00110001A1F100080002 20AC"},
        encode_case{"empty_text", "", "1", PDU_MODE_UTF8, "00110001A1F1000800 00"},
        encode_case{"ucs2_given", std::string("\x00\x41\x00\x42", 4), "1", PDU_MODE_UCS2,
                    "00110001A1F100080004 00410042"},
        encode_case{"bit7_given", "\x41\x21", "1", PDU_MODE_BIT7, "00110001A1F100000002 4121"},
        encode_case{"number_cut_at_non_digit", "A", "12;ATH", PDU_MODE_UTF8,
                    "00110002A12100080002 0041"},
        encode_case{"number_cut_at_20_digits", "A", "+123456789012345678901234", PDU_MODE_UTF8,
                    "00110014912143658709214365870900080002 0041"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PduEncode, LengthCountsTheServiceCentreByteAndTheCommandItsRest) {
    auto pdu = pdu_encode("abc", "+12345", PDU_MODE_UTF8);
    EXPECT_EQ(pdu.size(), 18u);
}

TEST(PduEncode, LongTextsAreCutToSeventyCharacters) {
    std::string text(80, 'x');
    auto pdu = pdu_encode(text, "+12345", PDU_MODE_UTF8);
    ASSERT_EQ(pdu.size(), 12u + 140u);
    EXPECT_EQ(pdu[11], 140);
    // A three-byte character that would straddle the limit is not split.
    std::string euros;
    for (int i = 0; i < 71; ++i) euros += "\xE2\x82\xAC";
    pdu = pdu_encode(euros, "1", PDU_MODE_UTF8);
    EXPECT_EQ(pdu[9], 140);
    EXPECT_EQ(pdu.size(), 10u + 140u);
}

TEST(PduEncode, GivenDataIsCutTo140BytesAndItsLengthStaysInOneByte) {
    std::string data(200, '\x55');
    auto ucs2 = pdu_encode(data, "1", PDU_MODE_UCS2);
    EXPECT_EQ(ucs2[9], 140);
    EXPECT_EQ(ucs2.size(), 10u + 140u);
    auto seven = pdu_encode(data, "1", PDU_MODE_BIT7);
    EXPECT_EQ(seven[9], 160);  // 140 packed bytes hold 160 septets
    EXPECT_EQ(seven.size(), 10u + 140u);
}

TEST(PduEncode, UnknownModeBuildsNothing) {
    EXPECT_TRUE(pdu_encode("abc", "1", 1).empty());
    EXPECT_TRUE(pdu_encode("abc", "1", 5).empty());
}

TEST(PduUdhEncode, PartsOfUcs2DataCarryTheHeaderAndTheirSlice) {
    std::string data(300, '\x11');
    auto p1 = pdu_udh_encode(data, "+12345", PDU_MODE_UCS2, 3, 1);
    EXPECT_EQ(hex({p1.begin(), p1.begin() + 17}), compact("004100059121 43F500088C 050003000301"));
    EXPECT_EQ(p1.size(), 17u + 134u);
    auto p3 = pdu_udh_encode(data, "+12345", PDU_MODE_UCS2, 3, 3);
    EXPECT_EQ(p3[10], 32 + 6);  // 300 - 2 x 134 bytes remain
    EXPECT_EQ(p3.size(), 17u + 32u);
}

TEST(PduUdhEncode, SevenBitPartsStartOnASeptetBoundaryAfterTheHeader) {
    std::string data(160, 'A');
    auto p1 = pdu_udh_encode(data, "1", PDU_MODE_BIT7, 2, 1);
    ASSERT_GE(p1.size(), 16u);
    EXPECT_EQ(p1[7], 0x00);  // 7-bit
    EXPECT_EQ(p1[8], 160);   // 153 characters + 7 septets of header
    EXPECT_EQ(p1.size(), 15u + 134u);
    // With the fill bit the first character 'A' (0x41) sits one bit up.
    EXPECT_EQ(p1[15], 0x82);
    auto p2 = pdu_udh_encode(data, "1", PDU_MODE_BIT7, 2, 2);
    EXPECT_EQ(p2[8], 7 + 7);
    // The septets after the header unpack to the part's characters.
    std::vector<uint8_t> ud(p2.begin() + 9, p2.end());
    std::string chars = bit7toascii(ud, 14, 220);
    EXPECT_EQ(chars.substr(7), std::string(7, 'A'));
}

TEST(PduUdhEncode, PartsOutsideTheMessageBuildNothing) {
    std::string data(10, 'A');
    EXPECT_TRUE(pdu_udh_encode(data, "1", PDU_MODE_BIT7, 2, 0).empty());
    EXPECT_TRUE(pdu_udh_encode(data, "1", PDU_MODE_BIT7, 2, 3).empty());
    EXPECT_TRUE(pdu_udh_encode(data, "1", PDU_MODE_BIT7, 2, 2).empty());  // past the end
    EXPECT_TRUE(pdu_udh_encode(data, "1", PDU_MODE_BIT7, 0, 0).empty());
    EXPECT_TRUE(pdu_udh_encode(data, "1", PDU_MODE_BIT7, 256, 1).empty());
    EXPECT_TRUE(pdu_udh_encode(data, "1", PDU_MODE_UTF8, 1, 1).empty());
}

// An SMS-DELIVER: service centre +31624000000, sender, time stamp, data.
std::string deliver(std::string_view oa, std::string_view dcs, std::string_view ud) {
    return compact(std::string("07911326040000F0") + "04" + std::string(oa) + "00" +
                   std::string(dcs) + "99309251619580" + std::string(ud));
}

struct decode_case {
    const char* name;
    std::string hex;
    std::string sender;
    std::string text;
    uint8_t dcs;
};

class PduDecode : public ::testing::TestWithParam<decode_case> {};

TEST_P(PduDecode, ReadsTheDeliverFields) {
    const auto& c = GetParam();
    sms_record r;
    ASSERT_EQ(pdu_decode_to_utf8(c.hex, r), 0);
    EXPECT_EQ(r.sender, c.sender);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.dcs, c.dcs);
    EXPECT_EQ(r.first_octet, 0x04);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PduDecode,
    ::testing::Values(
        decode_case{"international_ucs2", deliver("0591214 3F5", "08", "080049004E0046004F"),
                    "+12345", "INFO", 0x08},
        decode_case{"national", deliver("058121 43F5", "08", "080049004E0046004F"), "12345", "INFO",
                    0x08},
        decode_case{"even_digits", deliver("04912143", "08", "0400690020"), "+1234", "i ", 0x08},
        decode_case{"ucs2_non_ascii", deliver("04912143", "08", "0400E920AC"), "+1234",
                    "\xC3\xA9\xE2\x82\xAC", 0x08},
        decode_case{"seven_bit", deliver("04912143", "00", "0449A7F109"), "+1234", "INFO", 0x00},
        decode_case{"eight_bit_copied", deliver("04912143", "04", "03410042"), "+1234",
                    std::string("A\0B", 3), 0x04},
        decode_case{"trailing_carriage_return", deliver("04912143", "08", "0400410042") + "\r",
                    "+1234", "AB", 0x08}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PduDecode, KeepsServiceCentreTypeAndProtocolIdentifier) {
    sms_record r;
    ASSERT_EQ(pdu_decode_to_utf8("07911326040000F02404912143000899309251619580040041"
                                 "0042",
                                 r),
              0);
    EXPECT_EQ(r.sc_type, 0x91);
    EXPECT_EQ(r.text, "AB");
    EXPECT_EQ(r.first_octet, 0x24);
    EXPECT_EQ(r.pid, 0x00);
}

TEST(PduDecode, NoServiceCentreAddress) {
    sms_record r;
    ASSERT_EQ(pdu_decode_to_utf8("00040491214300089930925161958004004100 42", r), 0);
    EXPECT_EQ(r.sender, "+1234");
    EXPECT_EQ(r.text, "A");  // the blank ends the hexadecimal text
}

// Inputs a module, a line fault or an attacker can hand over: each is refused or bounded, and
// nothing is read past the bytes present.
struct bad_case {
    const char* name;
    std::string hex;
    int rc;
    size_t text_size;
};

class PduDecodeBad : public ::testing::TestWithParam<bad_case> {};

TEST_P(PduDecodeBad, RefusesOrBounds) {
    const auto& c = GetParam();
    sms_record r;
    r.text = "stale";
    r.sender = "stale";
    EXPECT_EQ(pdu_decode_to_utf8(c.hex, r), c.rc);
    EXPECT_EQ(r.text.size(), c.text_size);
    EXPECT_LE(r.sender.size(), kSmsSenderMax);
    if (c.rc != 0) {
        EXPECT_TRUE(r.sender.empty());
    }
}

std::string long_deliver() {
    // 255 digits of sender and a user data length of 255 over 250 bytes of 7-bit data.
    std::string oa = "FF91" + std::string(256, '1');
    return "00"
           "04" +
           oa + "0000" + "99309251619580" + "FF" + std::string(500, '4');
}

INSTANTIATE_TEST_SUITE_P(
    Table, PduDecodeBad,
    ::testing::Values(
        bad_case{"empty", "", -1, 0}, bad_case{"one_byte", "07", -1, 0},
        bad_case{"service_centre_past_end", "0F91132604", -1, 0},
        bad_case{"no_first_octet", "07911326040000F0", -1, 0},
        bad_case{"address_past_end", "07911326040000F0040B91214365", -1, 0},
        bad_case{"no_time_stamp", "07911326040000F00404912143000899", -1, 0},
        bad_case{"no_user_data_length", "07911326040000F00404912143000899309251619580", -1, 0},
        bad_case{"odd_hex_digit", deliver("04912143", "08", "0400410042") + "0", 0, 2},
        bad_case{"non_hex_inside", deliver("04912143", "08", "04004G0042"), 0, 0},
        bad_case{"nul_inside",
                 deliver("04912143", "08", "0400") + std::string("\0"
                                                                 "41",
                                                                 3),
                 0, 0},
        bad_case{"ucs2_length_over_data", deliver("04912143", "08", "FF00410042"), 0, 2},
        bad_case{"ucs2_odd_length", deliver("04912143", "08", "03004100"), 0, 1},
        bad_case{"bit7_length_over_data", deliver("04912143", "00", "A0C9A7F104"), 0, 4},
        bad_case{"raw_length_over_data", deliver("04912143", "F6", "FF4142"), 0, 2},
        bad_case{"raw_length_over_record", deliver("04912143", "F6", "FF") + std::string(600, '4'),
                 0, kSmsTextMax},
        bad_case{"ucs2_text_over_record",
                 deliver("04912143", "08", "FF") +
                     [] {
                         std::string s;
                         for (int i = 0; i < 127; ++i) s += "20AC";
                         return s;
                     }(),
                 0, 219},
        bad_case{"long_sender_and_text", long_deliver(), 0, kSmsTextMax}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
