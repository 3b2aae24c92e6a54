// Drives the library's PDU coder for the gammu cross-check (test_gammu.py), one request a line on
// standard input, one answer a line on standard output:
//   E <mode> <number> <hex data>          -> the SMS-SUBMIT in hexadecimal
//   U <mode> <total> <part> <number> <hex data> -> one part of a concatenated SMS-SUBMIT
//   D <hex PDU>                           -> <rc> <sender> <hex text> <dcs> <first octet>
// A number "-" stands for the empty number.
#include <iostream>
#include <sstream>
#include <string>

#include "jorvat/gsm/pdu.h"
#include "jorvat/gsm/textconv.h"

namespace {

std::string unhex(const std::string& h) {
    auto b = pdu_strtoul(h);
    return std::string(b.begin(), b.end());
}

std::string hex_text(const std::string& s) {
    return pdu_hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op, number, data;
        in >> op;
        if (op == "E") {
            int mode = 0;
            in >> mode >> number >> data;
            if (number == "-") number.clear();
            std::cout << pdu_hex(pdu_encode(unhex(data), number, mode)) << "\n";
        } else if (op == "U") {
            int mode = 0, total = 0, part = 0;
            in >> mode >> total >> part >> number >> data;
            if (number == "-") number.clear();
            std::cout << pdu_hex(pdu_udh_encode(unhex(data), number, mode, total, part)) << "\n";
        } else if (op == "D") {
            in >> data;
            sms_record r;
            int rc = pdu_decode_to_utf8(data, r);
            std::cout << rc << " " << (r.sender.empty() ? "-" : r.sender) << " "
                      << (r.text.empty() ? "-" : hex_text(r.text)) << " " << int{r.dcs} << " "
                      << int{r.first_octet} << "\n";
        } else {
            std::cout << "?\n";
        }
        std::cout.flush();
    }
    return 0;
}
