// The back-trace as the framework's programs (qd) have it: linked through the framework, its
// btrace_init loads nothing and addr_to_name names nothing, while the walk still gives the
// return addresses for the crash report.
#include <gtest/gtest.h>

#include "framework/btrace/btrace.h"

extern "C" {
__attribute__((noinline)) int bt_frame_inner(void** out, int max, void** return_address) {
    *return_address = __builtin_return_address(0);
    const int n = btrace(out, max);
    asm volatile("" ::: "memory");
    return n;
}
__attribute__((noinline)) int bt_frame_outer(void** out, int max, void** return_address) {
    const int n = bt_frame_inner(out, max, return_address);
    asm volatile("" ::: "memory");
    return n;
}
__attribute__((noinline)) int bt_frame_names(const char** names, int max) {
    const int n = btrace_symbols(names, max);
    asm volatile("" ::: "memory");
    return n;
}
}

namespace {

TEST(FrameworkBtrace, InitLoadsNothingAndNoAddressHasAName) {
    EXPECT_EQ(btrace_init(), 0);
    for (const void* code : {reinterpret_cast<const void*>(&bt_frame_inner),
                             reinterpret_cast<const void*>(&bt_frame_names),
                             reinterpret_cast<const void*>(&btrace_init)})
        EXPECT_EQ(addr_to_name(code), nullptr);
    const char* names[4] = {};
    const int n = bt_frame_names(names, 4);
    ASSERT_GE(n, 2);
    for (int i = 0; i < n; ++i) EXPECT_STREQ(names[i], "????");
}

TEST(FrameworkBtrace, TheWalkStillGivesTheReturnAddresses) {
    EXPECT_EQ(btrace_init(), 0);
    void* out[4] = {};
    void* into_outer = nullptr;
    ASSERT_GE(bt_frame_outer(out, 4, &into_outer), 2);
    EXPECT_EQ(out[1], into_outer);  // the second: the return into bt_frame_outer
}

}  // namespace
