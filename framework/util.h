// Small utilities: strings of 16-bit characters, a quick compare of counted texts, the r5
// string hash, and the process's random generator.
#pragma once

#include <cstddef>
#include <cstdint>

// 16-bit strings: arrays of 16-bit units (low byte first) ended by a 0 unit; read and written
// byte by byte, so no alignment is needed.
size_t strlen16bit(const void* s);
void* strcpy16bit(void* destination, const void* source);
int strcmp16bit(const void* a, const void* b);
// A malloc'ed copy (free with free()), or null.
void* strdup16bit(const void* s);
// Widens an 8-bit text into destination (room for strlen(text) + 1 units); the character count.
int strto16bit(void* destination, const char* text);

// Quick equality test of two counted texts: 0 when equal (see the notes in util.cpp).
int qnstrcmp(const char* a, int alen, const char* b, int blen);

// The r5 hash over at most max bytes, stopping at a 0 byte.
int32_t r5_hash(const char* text, size_t max);

// Random numbers from one generator per process, seeded from the kernel on first use.
uint32_t fw_random();
// Restarts the generator from a known seed (for reproducible runs).
void fw_random_seed(uint32_t seed);
