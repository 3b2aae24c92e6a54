// The crash path: a walk of 19 frame records and the name look-up of each address in the
// symbol table of this program.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "framework/btrace/btrace.h"

namespace {

#if defined(__arm__)
constexpr std::size_t kWords = 3, kRet = 2;
constexpr std::uintptr_t kBelow = 12;
#else
constexpr std::size_t kWords = 2, kRet = 1;
constexpr std::uintptr_t kBelow = 0;
#endif

void BM_walk_19_records(benchmark::State& st) {
    std::vector<std::uintptr_t> words(20 * kWords);
    for (std::size_t i = 0; i < 20; ++i) {
        words[i * kWords] = reinterpret_cast<std::uintptr_t>(&words[(i + 1) * kWords]) + kBelow;
        words[i * kWords + kRet] = 0x1000 + i;
    }
    words[19 * kWords] = 0;
    void* out[19];
    void* frame = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(words.data()) + kBelow);
    for (auto _ : st) benchmark::DoNotOptimize(btrace_from(frame, words.data(), out, 19));
}
BENCHMARK(BM_walk_19_records);

void BM_addr_to_name(benchmark::State& st) {
    btrace_init();
    const void* a = reinterpret_cast<const void*>(&BM_walk_19_records);
    for (auto _ : st) benchmark::DoNotOptimize(addr_to_name(a));
}
BENCHMARK(BM_addr_to_name);

}  // namespace

BENCHMARK_MAIN();
