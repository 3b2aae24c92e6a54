#include "jorvat/gsm/textconv.h"

#include <algorithm>

#include "framework/log.h"

namespace {

constexpr size_t kMaxSeptets = 160;
constexpr size_t kMaxHexBytes = 1024;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool continuation(uint8_t b) {
    return (b & 0xC0) == 0x80;
}

}  // namespace

std::vector<uint8_t> utf8toucs2(std::string_view in, size_t capacity, size_t* consumed) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < in.size() && out.size() + 2 <= capacity) {
        auto b0 = static_cast<uint8_t>(in[i]);
        size_t need = 0;
        uint32_t ch = 0;
        if (b0 < 0x80) {
            ch = b0;
        } else if (b0 >= 0xC1 && b0 <= 0xDF) {
            need = 1;
            ch = b0 & 0x1F;
        } else if (b0 >= 0xE1 && b0 <= 0xEF) {
            need = 2;
            ch = b0 & 0x0F;
        } else {
            DEBUG_LOG(4, "convert fail 0xF0 0xE0\n");
            break;
        }
        if (i + need >= in.size() && need > 0) {
            // Cut off by the end of the input: check what is there, then drop it.
            for (size_t k = i + 1; k < in.size(); ++k) {
                if (!continuation(static_cast<uint8_t>(in[k]))) {
                    DEBUG_LOG(4, "convert fail SEQ\n");
                    if (consumed) *consumed = 0;
                    return {};
                }
            }
            i = in.size();
            break;
        }
        for (size_t k = 1; k <= need; ++k) {
            auto b = static_cast<uint8_t>(in[i + k]);
            if (!continuation(b)) {
                DEBUG_LOG(4, "convert fail SEQ\n");
                if (consumed) *consumed = 0;
                return {};
            }
            ch = (ch << 6) | (b & 0x3F);
        }
        out.push_back(static_cast<uint8_t>(ch >> 8));
        out.push_back(static_cast<uint8_t>(ch & 0xFF));
        i += need + 1;
    }
    if (consumed) *consumed = i;
    return out;
}

std::string ucs2toutf8(std::span<const uint8_t> in, size_t capacity) {
    std::string out;
    for (size_t i = 0; i + 1 < in.size(); i += 2) {
        uint32_t ch = (uint32_t{in[i]} << 8) | in[i + 1];
        char buf[3];
        size_t n;
        if (ch < 0x80) {
            buf[0] = static_cast<char>(ch);
            n = 1;
        } else if (ch < 0x800) {
            buf[0] = static_cast<char>(0xC0 | (ch >> 6));
            buf[1] = static_cast<char>(0x80 | (ch & 0x3F));
            n = 2;
        } else {
            buf[0] = static_cast<char>(0xE0 | (ch >> 12));
            buf[1] = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
            buf[2] = static_cast<char>(0x80 | (ch & 0x3F));
            n = 3;
        }
        if (out.size() + n > capacity) break;
        out.append(buf, n);
    }
    return out;
}

bit7_result asciitobit7(std::string_view in, size_t capacity, bool fill) {
    bit7_result r;
    for (char c : in) {
        if (static_cast<uint8_t>(c) >= 0x80) {
            r.code = 2;
            r.data = utf8toucs2(in, capacity);
            return r;
        }
    }
    if (in.size() > kMaxSeptets) return r;
    size_t bit = fill ? 1 : 0;
    for (char c : in) {
        size_t end_byte = (bit + 7 + 7) / 8;  // bytes needed once this septet is in
        if (end_byte > capacity) break;
        if (r.data.size() < end_byte) r.data.resize(end_byte, 0);
        uint32_t v = static_cast<uint8_t>(c) & 0x7F;
        size_t byte = bit / 8, shift = bit % 8;
        r.data[byte] |= static_cast<uint8_t>(v << shift);
        if (shift > 1) r.data[byte + 1] |= static_cast<uint8_t>(v >> (8 - shift));
        bit += 7;
    }
    return r;
}

std::string bit7toascii(std::span<const uint8_t> in, size_t septets, size_t capacity) {
    std::string out;
    size_t available = in.size() * 8 / 7;
    size_t n = std::min({septets, available, capacity});
    for (size_t i = 0; i < n; ++i) {
        size_t bit = i * 7, byte = bit / 8, shift = bit % 8;
        uint32_t v = uint32_t{in[byte]} >> shift;
        if (shift > 1) v |= uint32_t{in[byte + 1]} << (8 - shift);
        out.push_back(static_cast<char>(v & 0x7F));
    }
    return out;
}

std::vector<uint8_t> pdu_strtoul(std::string_view hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size() && out.size() < kMaxHexBytes; i += 2) {
        int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string pdu_hex(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}
