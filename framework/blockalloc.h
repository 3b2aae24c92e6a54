// Block allocator: a chain of memory blocks from which a container takes its nodes. Memory
// handed out is zero when first given and is released only with the whole chain.
#pragma once

#include <cstddef>
#include <cstdint>

struct memblk {
    memblk* next;       // older block
    uint32_t capacity;  // bytes usable after the header
    uint32_t free;      // bytes not yet handed out
};

// Largest request accepted; a larger one is a programming error and aborts the process.
inline constexpr size_t MEMBLK_MAX_REQUEST = 65528;
// Smallest block taken from the system.
inline constexpr size_t MEMBLK_MIN_BLOCK = 4096;
// Requests are rounded up to this many bytes (pointer alignment of the platform).
inline constexpr size_t MEMBLK_ALIGN = alignof(void*) > 4 ? alignof(void*) : 4;

// Memory of `size` bytes from the chain whose newest block `*chain` points to; null when chain
// is null or the system has no memory.
void* memblk_alloc(memblk** chain, size_t size);
// Frees every block of the chain and sets *chain to null.
void memblk_free(memblk** chain);
// Size in bytes a block of the chain occupies in the system heap (header included).
size_t memblk_block_size(const memblk* block);
