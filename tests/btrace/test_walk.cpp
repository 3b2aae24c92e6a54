#include <gtest/gtest.h>
#include <signal.h>
#include <ucontext.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "framework/btrace/btrace.h"

// Functions with known names for the walk to find. Plain C names, never inlined, and with work
// after each call so that no call becomes a jump.
extern "C" {
__attribute__((noinline)) int bt_level3(const char** names, int max) {
    const int n = btrace_symbols(names, max);
    asm volatile("" ::: "memory");
    return n;
}
__attribute__((noinline)) int bt_level2(const char** names, int max) {
    const int n = bt_level3(names, max);
    asm volatile("" ::: "memory");
    return n;
}
__attribute__((noinline)) int bt_level1(const char** names, int max) {
    const int n = bt_level2(names, max);
    asm volatile("" ::: "memory");
    return n;
}
__attribute__((noinline)) int bt_addr_inner(void** out, int max, void** return_address) {
    *return_address = __builtin_return_address(0);
    const int n = btrace(out, max);
    asm volatile("" ::: "memory");
    return n;
}
__attribute__((noinline)) int bt_addr_outer(void** out, int max, void** return_address) {
    const int n = bt_addr_inner(out, max, return_address);
    asm volatile("" ::: "memory");
    return n;
}
}

namespace {

class WithSymbols : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(btrace_init(), 0); }
    void TearDown() override { btrace_unload(); }
};

TEST_F(WithSymbols, NamesTheCallers) {
    const char* names[3] = {};
    ASSERT_EQ(bt_level1(names, 3), 3);
    EXPECT_STREQ(names[0], "bt_level3");
    EXPECT_STREQ(names[1], "bt_level2");
    EXPECT_STREQ(names[2], "bt_level1");
}

TEST_F(WithSymbols, AddressesAreTheReturnAddresses) {
    void* out[2] = {};
    void* ret = nullptr;
    ASSERT_EQ(bt_addr_outer(out, 2, &ret), 2);
    EXPECT_EQ(out[1], ret) << "second address: the return into bt_addr_outer";
    EXPECT_STREQ(addr_to_name(out[0]), "bt_addr_inner");
    EXPECT_STREQ(addr_to_name(out[1]), "bt_addr_outer");
    EXPECT_STREQ(addr_to_name(reinterpret_cast<void*>(&bt_level1)), "bt_level1");
}

TEST_F(WithSymbols, InitTwiceKeepsOneTable) {
    ASSERT_EQ(btrace_init(), 0);
    EXPECT_STREQ(addr_to_name(reinterpret_cast<void*>(&bt_level2)), "bt_level2");
}

TEST(WithoutSymbols, EveryNameIsUnknown) {
    btrace_unload();
    const char* names[3] = {};
    ASSERT_EQ(bt_level1(names, 3), 3);
    for (const char* n : names) EXPECT_STREQ(n, "????");
    EXPECT_EQ(addr_to_name(reinterpret_cast<void*>(&bt_level1)), nullptr);
}

TEST(Walk, MaxZeroOrLessStoresNothing) {
    void* sentinel = reinterpret_cast<void*>(0x5a5a);
    void* out[1] = {sentinel};
    const char* names[1] = {"untouched"};
    for (int max : {0, -1}) {
        EXPECT_EQ(btrace(out, max), 0);
        EXPECT_EQ(btrace_symbols(names, max), 0);
        EXPECT_EQ(btrace_from(__builtin_frame_address(0), nullptr, out, max), 0);
    }
    EXPECT_EQ(out[0], sentinel);
    EXPECT_STREQ(names[0], "untouched");
}

// Frame records built by hand in a buffer, in this architecture's layout.
#if defined(__arm__)
constexpr std::size_t kRecordWords = 3, kRetWord = 2;
constexpr std::uintptr_t kRecordBelowFrame = 12;
#else
constexpr std::size_t kRecordWords = 2, kRetWord = 1;
constexpr std::uintptr_t kRecordBelowFrame = 0;
#endif
constexpr std::uintptr_t kMiB = 0x100000;

class FakeStack {
  public:
    FakeStack() : words_((kMiB + 4096) / sizeof(std::uintptr_t)) {}
    // The address of the record at word index i, and the frame pointer that designates it.
    std::uintptr_t record(std::size_t i) const {
        return reinterpret_cast<std::uintptr_t>(&words_[i]);
    }
    std::uintptr_t frame(std::size_t i) const { return record(i) + kRecordBelowFrame; }
    // Record i: return address ret, caller link next (a frame pointer, or any raw value).
    void put(std::size_t i, std::uintptr_t next, std::uintptr_t ret) {
        words_[i] = next;
        words_[i + kRetWord] = ret;
    }
    void* frame_ptr(std::size_t i) const { return reinterpret_cast<void*>(frame(i)); }
    void* at(std::size_t i) const { return reinterpret_cast<void*>(record(i)); }

  private:
    std::vector<std::uintptr_t> words_;
};

struct WalkCase {
    const char* name;
    // Builds the records; returns the frame to start from and the lower limit.
    std::function<std::pair<void*, void*>(FakeStack&)> setup;
    int max;
    std::vector<std::uintptr_t> expected;
};

TEST(Walk, FollowsAndStopsOnFakeRecords) {
    constexpr std::size_t W = kRecordWords;
    const std::size_t mib_words = kMiB / sizeof(std::uintptr_t);
    const std::vector<WalkCase> cases = {
        {"chain ends at a null link",
         [](FakeStack& s) {
             s.put(0, s.frame(4 * W), 0x10);
             s.put(4 * W, s.frame(9 * W), 0x20);
             s.put(9 * W, 0, 0x30);
             return std::pair{s.frame_ptr(0), s.at(0)};
         },
         19,
         {0x10, 0x20, 0x30}},
        {"max ends the walk",
         [](FakeStack& s) {
             s.put(0, s.frame(W), 0x10);
             s.put(W, s.frame(2 * W), 0x20);
             s.put(2 * W, 0, 0x30);
             return std::pair{s.frame_ptr(0), s.at(0)};
         },
         2,
         {0x10, 0x20}},
        {"link below the record",
         [](FakeStack& s) {
             s.put(4 * W, s.frame(8 * W), 0x10);
             s.put(8 * W, s.record(2 * W), 0x20);
             s.put(2 * W, 0, 0x99);
             return std::pair{s.frame_ptr(4 * W), s.at(0)};
         },
         19,
         {0x10, 0x20}},
        {"link back to the same record",
         [](FakeStack& s) {
             s.put(0, s.frame(0), 0x10);
             return std::pair{s.frame_ptr(0), s.at(0)};
         },
         19,
         {0x10}},
        {"link more than 1 MiB above",
         [](FakeStack& s) {
             s.put(0, s.frame(W), 0x10);
             s.put(W, s.record(W) + kMiB + sizeof(std::uintptr_t), 0x20);
             return std::pair{s.frame_ptr(0), s.at(0)};
         },
         19,
         {0x10, 0x20}},
        {"link exactly 1 MiB above is followed",
         [mib_words](FakeStack& s) {
             s.put(0, s.record(0) + kMiB, 0x10);
             s.put(mib_words - kRecordBelowFrame / sizeof(std::uintptr_t), 0, 0x20);
             return std::pair{s.frame_ptr(0), s.at(0)};
         },
         19,
         {0x10, 0x20}},
        {"first record below the limit",
         [](FakeStack& s) {
             s.put(0, 0, 0x10);
             return std::pair{s.frame_ptr(0), s.at(W)};
         },
         19,
         {}},
        {"record exactly at the limit",
         [](FakeStack& s) {
             s.put(4 * W, s.frame(8 * W), 0x10);
             s.put(8 * W, 0, 0x20);
             return std::pair{s.frame_ptr(4 * W), s.at(4 * W)};
         },
         19,
         {0x10, 0x20}},
        {"misaligned link",
         [](FakeStack& s) {
             s.put(0, s.frame(W) + 1, 0x10);
             return std::pair{s.frame_ptr(0), s.at(0)};
         },
         19,
         {0x10}},
        {"null frame",
         [](FakeStack&) {
             return std::pair<void*, void*>{nullptr, nullptr};
         },
         19,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStack stack;
        const auto [frame, limit] = c.setup(stack);
        std::vector<void*> out(32, nullptr);
        const int n = btrace_from(frame, limit, out.data(), c.max);
        std::vector<std::uintptr_t> got;
        for (int i = 0; i < n; ++i) got.push_back(reinterpret_cast<std::uintptr_t>(out[i]));
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(out[static_cast<std::size_t>(n)], nullptr) << "nothing stored past the count";
    }
}

#if defined(__x86_64__)
// The crash handler's use: walk from the interrupted frame inside a signal handler.
sigjmp_buf g_jump;
void* g_pc;
void* g_addresses[19];
const char* g_names[19];
int g_count;
volatile int g_trap = 1;

void on_trap(int, siginfo_t*, void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    g_pc = reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
    g_count = btrace_from(reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RBP]),
                          reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RSP]), g_addresses, 2);
    for (int i = 0; i < g_count; ++i) g_names[i] = addr_to_name(g_addresses[i]);
    siglongjmp(g_jump, 1);
}
}  // namespace

extern "C" {
__attribute__((noinline)) void bt_opaque() {
    asm volatile("" ::: "memory");
}
__attribute__((noinline)) void bt_trap_inner() {
    bt_opaque();  // a call first, so that the frame is set up when the trap comes
    if (g_trap) __builtin_trap();
    asm volatile("" ::: "memory");
}
__attribute__((noinline)) void bt_trap_outer() {
    bt_trap_inner();
    asm volatile("" ::: "memory");
}
__attribute__((noinline)) void bt_trap_top() {
    bt_trap_outer();
    asm volatile("" ::: "memory");
}
}

namespace {
TEST_F(WithSymbols, WalkFromASignalHandler) {
    struct sigaction sa {
    }, old{};
    sa.sa_sigaction = on_trap;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGILL, &sa, &old), 0);
    if (sigsetjmp(g_jump, 1) == 0) bt_trap_top();
    sigaction(SIGILL, &old, nullptr);
    // The trap may sit in a separate cold part of the function ("bt_trap_inner.cold").
    const char* where = addr_to_name(g_pc);
    ASSERT_NE(where, nullptr);
    EXPECT_EQ(std::string(where).rfind("bt_trap_inner", 0), 0u) << where;
    ASSERT_EQ(g_count, 2);
    EXPECT_STREQ(g_names[0], "bt_trap_outer");
    EXPECT_STREQ(g_names[1], "bt_trap_top");
}
#endif

}  // namespace
