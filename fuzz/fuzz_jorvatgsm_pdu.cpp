// An SMS-DELIVER as the module passes it after "+CMT": the first input byte picks whether the
// rest is the hexadecimal line itself (0) or the PDU's bytes, written out as hexadecimal (1); the
// decoded sender and text are sent back through the SMS-SUBMIT builders, and the rest also goes
// through each text conversion.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "jorvat/gsm/pdu.h"
#include "jorvat/gsm/textconv.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void submit(std::string_view text, std::string_view number, int mode) {
    auto pdu = pdu_encode(text, number, mode);
    if (pdu.empty()) return;
    // 3 + address (2 + up to 10) + 4 + up to 140 bytes of user data.
    check(pdu.size() >= 9 && pdu.size() <= 3 + 12 + 4 + kPduMaxUserData);
    check(pdu[3] <= kPduMaxDigits);
    size_t header = 3 + 2 + (pdu[3] + 1u) / 2 + 4;
    check(pdu.size() >= header);
    size_t ud = pdu.size() - header;
    if (mode != PDU_MODE_BIT7) check(pdu[header - 1] == ud);
    for (int part = 1; part <= 2; ++part) {
        auto p =
            pdu_udh_encode(text, number, mode == PDU_MODE_UTF8 ? PDU_MODE_UCS2 : mode, 2, part);
        if (!p.empty()) check(p.size() <= 3 + 12 + 3 + kPduMaxUserData);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::span<const uint8_t> rest(data + 1, size - 1);
    std::string_view raw(reinterpret_cast<const char*>(rest.data()), rest.size());
    std::string hex = (data[0] & 1) ? pdu_hex(rest) : std::string(raw);

    sms_record r;
    int rc = pdu_decode_to_utf8(hex, r);
    check(rc == 0 || rc == -1);
    check(r.sender.size() <= kSmsSenderMax);
    check(r.text.size() <= kSmsTextMax);
    if (rc == -1) check(r.sender.empty() && r.text.empty());
    int mode = 2 + (data[0] >> 1) % 3;
    submit(r.text, r.sender, mode);
    submit(raw, raw, mode);

    size_t capacity = data[0];
    size_t used = 0;
    auto ucs2 = utf8toucs2(raw, capacity, &used);
    check(ucs2.size() % 2 == 0 && ucs2.size() <= capacity && used <= raw.size());
    check(ucs2toutf8(rest, capacity).size() <= capacity);
    auto packed = asciitobit7(raw, capacity, data[0] & 2);
    check(packed.data.size() <= capacity);
    check(bit7toascii(rest, size, capacity).size() <= capacity);
    check(pdu_strtoul(raw).size() <= 1024);
    return 0;
}
