#include "framework/checksum.h"

#include <cstring>

uint16_t in_chksum(const void* buffer, size_t length) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    uint64_t sum = 0;
    while (length > 1) {
        uint16_t word;
        memcpy(&word, p, 2);
        sum += word;
        p += 2;
        length -= 2;
    }
    if (length == 1) {
        uint16_t word = 0;
        memcpy(&word, p, 1);
        sum += word;
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}
