// The Internet checksum (RFC 1071).
#pragma once

#include <cstddef>
#include <cstdint>

// Sum of the 16-bit words of the buffer in host order (an odd last byte as a word whose other
// byte is 0), carries folded in; returns its one's complement in host order.
uint16_t in_chksum(const void* buffer, size_t length);
