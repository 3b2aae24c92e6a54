#include "jorvat/gsm/pdu.h"

#include <algorithm>

#include "jorvat/gsm/textconv.h"

namespace {

constexpr uint8_t kTypeInternational = 0x91;
constexpr uint8_t kTypeUnknown = 0xA1;
constexpr uint8_t kDcsUcs2 = 0x08;
constexpr uint8_t kDcsBit7 = 0x00;
constexpr size_t kUdhPartBytes = 134;
constexpr size_t kUdhPartChars = 153;
constexpr size_t kTimeStampBytes = 7;

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Destination address: digit count, type of address and the digits as semi-octets, the first of
// each pair in the low half, an odd count padded with 0xF.
void put_address(std::vector<uint8_t>& out, std::string_view number) {
    bool international = !number.empty() && number.front() == '+';
    if (international) number.remove_prefix(1);
    std::vector<uint8_t> digits;
    for (char c : number) {
        int v = nibble(c);
        if (v < 0 || digits.size() == kPduMaxDigits) break;
        digits.push_back(static_cast<uint8_t>(v));
    }
    out.push_back(static_cast<uint8_t>(digits.size()));
    out.push_back(international ? kTypeInternational : kTypeUnknown);
    for (size_t i = 0; i < digits.size(); i += 2) {
        uint8_t high = i + 1 < digits.size() ? digits[i + 1] : 0xF;
        out.push_back(static_cast<uint8_t>(high << 4 | digits[i]));
    }
}

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads the SMS-DELIVER bytes in order; every read is checked against what is there.
class reader {
  public:
    explicit reader(std::span<const uint8_t> b) : b_(b) {}
    bool byte(uint8_t& v) {
        if (pos_ >= b_.size()) return false;
        v = b_[pos_++];
        return true;
    }
    bool skip(size_t n) {
        if (b_.size() - pos_ < n) return false;
        pos_ += n;
        return true;
    }
    std::span<const uint8_t> take(size_t n) {
        auto s = b_.subspan(pos_, std::min(n, b_.size() - pos_));
        pos_ += s.size();
        return s;
    }
    std::span<const uint8_t> rest() const { return b_.subspan(pos_); }

  private:
    std::span<const uint8_t> b_;
    size_t pos_ = 0;
};

int decode(std::span<const uint8_t> pdu, sms_record& r) {
    reader rd(pdu);
    uint8_t sc_len = 0, digits = 0, oa_type = 0, udl = 0;
    if (!rd.byte(sc_len)) return -1;
    if (sc_len > 0) {
        if (!rd.byte(r.sc_type) || !rd.skip(sc_len - 1u)) return -1;
    } else {
        // No service-centre address: its type byte is absent too.
        r.sc_type = 0;
    }
    if (!rd.byte(r.first_octet) || !rd.byte(digits) || !rd.byte(oa_type)) return -1;
    auto addr = rd.take((digits + 1u) / 2);
    if (addr.size() != (digits + 1u) / 2) return -1;
    std::string sender = oa_type == kTypeInternational ? "+" : "";
    static const char hex[] = "0123456789abcdef";
    for (uint8_t b : addr) {
        sender.push_back(hex[b & 0xF]);
        sender.push_back(hex[b >> 4]);
    }
    if (!sender.empty() && sender.back() == 'f') sender.pop_back();
    if (sender.size() > kSmsSenderMax) sender.resize(kSmsSenderMax);
    r.sender = std::move(sender);
    if (!rd.byte(r.pid) || !rd.byte(r.dcs) || !rd.skip(kTimeStampBytes) || !rd.byte(udl)) return -1;
    if (r.dcs == kDcsUcs2) {
        r.text = ucs2toutf8(rd.take(udl), kSmsTextMax);
    } else if (r.dcs == kDcsBit7) {
        r.text = bit7toascii(rd.rest(), udl, kSmsTextMax);
    } else {
        auto ud = rd.take(std::min<size_t>(udl, kSmsTextMax));
        r.text.assign(ud.begin(), ud.end());
    }
    return 0;
}

}  // namespace

std::vector<uint8_t> pdu_encode(std::string_view data, std::string_view number, int mode) {
    if (mode != PDU_MODE_UCS2 && mode != PDU_MODE_UTF8 && mode != PDU_MODE_BIT7) return {};
    std::vector<uint8_t> ud;
    size_t udl = 0;
    if (mode == PDU_MODE_UTF8) {
        ud = utf8toucs2(data, kPduMaxUserData);
        udl = ud.size();
    } else {
        auto b = bytes_of(data.substr(0, kPduMaxUserData));
        ud.assign(b.begin(), b.end());
        udl = mode == PDU_MODE_UCS2 ? ud.size() : ud.size() * 8 / 7;
    }
    std::vector<uint8_t> out{0x00, 0x11, 0x00};
    put_address(out, number);
    out.push_back(0x00);
    out.push_back(mode == PDU_MODE_BIT7 ? kDcsBit7 : kDcsUcs2);
    out.push_back(0x00);
    out.push_back(static_cast<uint8_t>(udl));
    out.insert(out.end(), ud.begin(), ud.end());
    return out;
}

std::vector<uint8_t> pdu_udh_encode(std::string_view data, std::string_view number, int mode,
                                    int total, int part) {
    if (mode != PDU_MODE_UCS2 && mode != PDU_MODE_BIT7) return {};
    if (total < 1 || total > 255 || part < 1 || part > total) return {};
    size_t per_part = mode == PDU_MODE_UCS2 ? kUdhPartBytes : kUdhPartChars;
    size_t start = static_cast<size_t>(part - 1) * per_part;
    if (start >= data.size()) return {};
    std::string_view piece = data.substr(start, per_part);
    std::vector<uint8_t> out{0x00, 0x41, 0x00};
    put_address(out, number);
    out.push_back(0x00);
    out.push_back(mode == PDU_MODE_UCS2 ? kDcsUcs2 : kDcsBit7);
    std::vector<uint8_t> ud;
    if (mode == PDU_MODE_UCS2) {
        auto b = bytes_of(piece);
        ud.assign(b.begin(), b.end());
        out.push_back(static_cast<uint8_t>(ud.size() + 6));
    } else {
        // Characters as 7-bit codes, after one fill bit so that the first begins on the septet
        // boundary that follows the 6-byte header.
        std::string seven(piece);
        for (char& c : seven) c = static_cast<char>(c & 0x7F);
        ud = asciitobit7(seven, kPduMaxUserData - 6, true).data;
        out.push_back(static_cast<uint8_t>(piece.size() + 7));
    }
    const uint8_t udh[] = {
        0x05, 0x00, 0x03, 0x00, static_cast<uint8_t>(total), static_cast<uint8_t>(part)};
    out.insert(out.end(), std::begin(udh), std::end(udh));
    out.insert(out.end(), ud.begin(), ud.end());
    return out;
}

int pdu_decode_to_utf8(std::string_view hex, sms_record& record) {
    record = sms_record{};
    int rc = decode(pdu_strtoul(hex), record);
    if (rc != 0) record = sms_record{};
    return rc;
}
