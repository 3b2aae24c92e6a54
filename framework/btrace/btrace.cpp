// Frame-pointer walk and function symbol table.
//
// The walk reads only the frame records and the table; it allocates nothing and calls nothing,
// so the crash handler may use btrace_from and addr_to_name from a signal handler.
#include "framework/btrace/btrace.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/btrace/symtab.h"

namespace {

// The frame record kept by every function with a frame, and where it lies relative to the frame
// pointer. The programs are built with frame pointers (-fno-omit-frame-pointer).
#if defined(__arm__)
// ARM procedure call standard with frame pointers: the record lies 12 bytes below the frame
// pointer and holds the caller's frame pointer, the stack pointer and the return address.
struct FrameRecord {
    std::uintptr_t next;
    std::uintptr_t sp;
    std::uintptr_t ret;
};
constexpr std::uintptr_t kRecordBelowFrame = 12;
#elif defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
// The record lies at the frame pointer: the caller's frame pointer, then the return address.
struct FrameRecord {
    std::uintptr_t next;
    std::uintptr_t ret;
};
constexpr std::uintptr_t kRecordBelowFrame = 0;
#else
#error "frame record layout of this architecture is not known"
#endif

constexpr std::uintptr_t kMaxFrameStep = 0x100000;  // 1 MiB

// The frame of the function that calls this, and the limit below which the walk never reads:
// the record of that frame itself (the stack grows downwards, callers lie above).
#define BTRACE_HERE                                  \
    void* const frame_ = __builtin_frame_address(0); \
    void* const limit_ =                             \
        reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(frame_) - kRecordBelowFrame)

}  // namespace

__attribute__((no_sanitize("address"))) int btrace_from(void* frame, void* limit, void** addresses,
                                                        int max) {
    if (!frame || max <= 0) return 0;
    const auto lower = reinterpret_cast<std::uintptr_t>(limit);
    std::uintptr_t rec = reinterpret_cast<std::uintptr_t>(frame) - kRecordBelowFrame;
    int count = 0;
    while (count < max && rec >= lower) {
        if (rec % alignof(FrameRecord) != 0) break;
        const auto* r = reinterpret_cast<const FrameRecord*>(rec);
        addresses[count++] = reinterpret_cast<void*>(r->ret);
        const std::uintptr_t next = r->next;
        if (next == 0 || next < rec || next - rec > kMaxFrameStep) break;
        // A link back to this record (or to one below it) would walk in circles.
        if (next - kRecordBelowFrame <= rec) break;
        rec = next - kRecordBelowFrame;
    }
    return count;
}

// The walk from the frame of the function that calls this one; must stay a real call so that
// its own frame exists (never inlined, never a tail call).
__attribute__((noinline)) int btrace(void** addresses, int max) {
    BTRACE_HERE;
    const int n = btrace_from(frame_, limit_, addresses, max);
    asm volatile("" ::: "memory");
    return n;
}

__attribute__((noinline)) int btrace_symbols(const char** names, int max) {
    if (max <= 0) return 0;
    constexpr int kOnStack = 64;
    void* small[kOnStack];
    std::vector<void*> big;
    void** addresses = small;
    if (max > kOnStack) {
        big.resize(static_cast<std::size_t>(max));
        addresses = big.data();
    }
    BTRACE_HERE;
    const int n = btrace_from(frame_, limit_, addresses, max);
    asm volatile("" ::: "memory");
    for (int i = 0; i < n; ++i) {
        const char* name = addr_to_name(addresses[i]);
        names[i] = name ? name : "????";
    }
    return n;
}

const char* addr_to_name(const void* address) {
#ifdef BTRACE_NO_SYMBOLS
    (void)address;
    return nullptr;  // the framework's programs name no functions
#else
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    const auto& t = btrace_detail::g_table;
    for (const auto& s : t.symbols)
        if (s.start <= a && a < s.end) return t.names.c_str() + s.name;
    return nullptr;
#endif
}
