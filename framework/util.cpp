#include "framework/util.h"

#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

namespace {

uint16_t unit_at(const uint8_t* p, size_t i) {
    return static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
}

}  // namespace

size_t strlen16bit(const void* s) {
    const auto* p = static_cast<const uint8_t*>(s);
    size_t n = 0;
    while (unit_at(p, n) != 0) ++n;
    return n;
}

void* strcpy16bit(void* destination, const void* source) {
    memmove(destination, source, (strlen16bit(source) + 1) * 2);
    return destination;
}

int strcmp16bit(const void* a, const void* b) {
    const auto* pa = static_cast<const uint8_t*>(a);
    const auto* pb = static_cast<const uint8_t*>(b);
    for (size_t i = 0;; ++i) {
        int ua = unit_at(pa, i);
        int ub = unit_at(pb, i);
        if (ua != ub) return ua - ub;
        if (ua == 0) return 0;
    }
}

void* strdup16bit(const void* s) {
    size_t bytes = (strlen16bit(s) + 1) * 2;
    void* copy = malloc(bytes);
    if (copy != nullptr) memcpy(copy, s, bytes);
    return copy;
}

int strto16bit(void* destination, const char* text) {
    auto* p = static_cast<uint8_t*>(destination);
    size_t n = strlen(text);
    for (size_t i = 0; i < n; ++i) {
        p[2 * i] = static_cast<uint8_t>(text[i]);
        p[2 * i + 1] = 0;
    }
    p[2 * n] = 0;
    p[2 * n + 1] = 0;
    return static_cast<int>(n);
}

// Different lengths give alen - blen and two empty texts -1; otherwise the first, last and
// middle bytes are tried first and any difference gives -1; texts of 1 or 2 bytes that pass are
// equal; longer ones give strncmp of the bytes between the first and the last.
int qnstrcmp(const char* a, int alen, const char* b, int blen) {
    if (alen != blen) return alen - blen;
    if (alen <= 0) return -1;
    if (a[0] != b[0]) return -1;
    if (a[alen - 1] != b[alen - 1]) return -1;
    if (alen >= 3 && a[alen / 2] != b[alen / 2]) return -1;
    if (alen <= 2) return 0;
    return strncmp(a + 1, b + 1, static_cast<size_t>(alen - 2));
}

int32_t r5_hash(const char* text, size_t max) {
    uint32_t h = 0;
    for (size_t i = 0; i < max && text[i] != 0; ++i) {
        int32_t b = static_cast<int8_t>(text[i]);
        h += static_cast<uint32_t>(b) << 4;
        h += static_cast<uint32_t>(b >> 4);
        h *= 11;
    }
    return static_cast<int32_t>(h);
}

namespace {

std::mt19937& generator() {
    static std::mt19937 g = [] {
        uint32_t seed[8] = {};
        if (getrandom(seed, sizeof(seed), 0) != static_cast<ssize_t>(sizeof(seed))) {
            // The kernel has no entropy source to give: fall back to the clock.
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            for (uint32_t& s : seed) s ^= static_cast<uint32_t>(ts.tv_nsec) * 2654435761u;
        }
        std::seed_seq seq(std::begin(seed), std::end(seed));
        return std::mt19937(seq);
    }();
    return g;
}

}  // namespace

uint32_t fw_random() {
    return generator()();
}

void fw_random_seed(uint32_t seed) {
    generator().seed(seed);
}
