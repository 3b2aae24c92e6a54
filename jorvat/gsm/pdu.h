// SMS PDUs of the GSM module in PDU mode: the SMS-SUBMIT that is sent (text in UCS-2, or given
// UCS-2 or packed 7-bit data, optionally as one part of a concatenated message) and the
// SMS-DELIVER that the module passes on after "+CMT".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// How pdu_encode and pdu_udh_encode take their data.
enum pdu_mode : int {
    PDU_MODE_UCS2 = 2,  // already UCS-2
    PDU_MODE_UTF8 = 3,  // UTF-8 text, converted to UCS-2
    PDU_MODE_BIT7 = 4,  // pdu_encode: already packed septets; pdu_udh_encode: 7-bit characters
};

inline constexpr size_t kPduMaxUserData = 140;  // bytes of user data in one SMS
inline constexpr size_t kSmsSenderMax = 63;     // characters of the sender (64 bytes with its 0)
inline constexpr size_t kSmsTextMax = 220;      // bytes of the received text (221 with its 0)
inline constexpr size_t kPduMaxDigits = 20;     // digits of a destination address

// A received SMS-DELIVER.
struct sms_record {
    uint8_t first_octet = 0;
    uint8_t sc_type = 0;  // type of address of the service centre
    uint8_t pid = 0;
    uint8_t dcs = 0;
    std::string sender;  // digits, "+" in front for an international number
    std::string text;    // UTF-8, or the user data as received for another coding scheme
};

// The SMS-SUBMIT for data to number, its length counting the leading service-centre byte; empty
// for an unknown mode. The number may begin with "+"; it is cut at its first character that is
// not a hexadecimal digit and after 20 digits. The user data is cut to 140 bytes.
std::vector<uint8_t> pdu_encode(std::string_view data, std::string_view number, int mode);

// Part `part` (from 1) of `total` of a concatenated SMS-SUBMIT of data to number: modes 2 (134
// UCS-2 bytes a part) and 4 (153 7-bit characters a part). Empty when the part is not one of
// total (1 to 255) or begins past the end of the data, or for another mode.
std::vector<uint8_t> pdu_udh_encode(std::string_view data, std::string_view number, int mode,
                                    int total, int part);

// Parses an SMS-DELIVER given as hexadecimal text into record (emptied first). 0, or -1 when the
// PDU ends before its user data length; the user data is bounded by the bytes present and by the
// record's text size, the sender by the record's sender size.
int pdu_decode_to_utf8(std::string_view hex, sms_record& record);
