// MD5 message digest (RFC 1321).
#pragma once

#include <cstddef>
#include <cstdint>

struct MD5Context {
    uint32_t state[4];
    uint32_t count[2];  // message length in bits, low word first
    unsigned char buffer[64];
};

void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const void* data, size_t length);
// Writes the 16 digest bytes and clears the context; MD5Init must run again before reuse.
void MD5Final(unsigned char digest[16], MD5Context* context);
// Runs the compression function over one 64-byte block.
void MD5Transform(uint32_t state[4], const unsigned char block[64]);
// One-shot digest of length bytes.
void MD5(const void* data, size_t length, unsigned char digest[16]);
