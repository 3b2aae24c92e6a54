#include "framework/blockalloc.h"

#include <cstdint>
#include <cstdlib>

#include "framework/log.h"

namespace {

constexpr size_t kHeader = (sizeof(memblk) + MEMBLK_ALIGN - 1) / MEMBLK_ALIGN * MEMBLK_ALIGN;

// Smallest power of two of at least MEMBLK_MIN_BLOCK that is greater than size + 8 and leaves
// room for size after the header.
size_t block_size_for(size_t size) {
    size_t need = size + 8 + 1;
    if (need < size + kHeader) need = size + kHeader;
    size_t block = MEMBLK_MIN_BLOCK;
    while (block < need) block <<= 1;
    return block;
}

unsigned char* block_area(memblk* block) {
    return reinterpret_cast<unsigned char*>(block) + kHeader;
}

}  // namespace

void* memblk_alloc(memblk** chain, size_t size) {
    if (chain == nullptr) return nullptr;
    size_t rounded = size > SIZE_MAX - MEMBLK_ALIGN
                         ? size
                         : (size + MEMBLK_ALIGN - 1) / MEMBLK_ALIGN * MEMBLK_ALIGN;
    if (rounded > MEMBLK_MAX_REQUEST) {
        DLOG(0, "requested block size exceeds the maximun limit(%d): %zu",
             static_cast<int>(MEMBLK_MAX_REQUEST), rounded);
        abort();
    }
    for (memblk* b = *chain; b != nullptr; b = b->next) {
        if (b->free >= rounded) {
            void* p = block_area(b) + (b->capacity - b->free);
            b->free -= static_cast<uint32_t>(rounded);
            return p;
        }
    }
    size_t bytes = block_size_for(rounded);
    auto* b = static_cast<memblk*>(calloc(1, bytes));
    if (b == nullptr) return nullptr;
    b->next = *chain;
    b->capacity = static_cast<uint32_t>(bytes - kHeader);
    b->free = b->capacity - static_cast<uint32_t>(rounded);
    *chain = b;
    return block_area(b);
}

void memblk_free(memblk** chain) {
    if (chain == nullptr) return;
    memblk* b = *chain;
    while (b != nullptr) {
        memblk* next = b->next;
        free(b);
        b = next;
    }
    *chain = nullptr;
}

size_t memblk_block_size(const memblk* block) {
    return block ? block->capacity + kHeader : 0;
}
