// Container churn (append one, remove the oldest) on a datalist whose nodes are recycled from its
// block chain, against std::list, which allocates every node; MD5 and the Internet checksum over
// packet-sized buffers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <list>
#include <vector>

#include "framework/checksum.h"
#include "framework/datalist.h"
#include "framework/dataset.h"
#include "framework/md5.h"

namespace {

void BM_DatalistChurn(benchmark::State& state) {
    datalist* list = create_datalist();
    const auto n = static_cast<uintptr_t>(state.range(0));
    for (uintptr_t i = 0; i < n; ++i) datalist_append(list, reinterpret_cast<void*>(i + 1));
    uintptr_t next = n + 1;
    for (auto _ : state) {
        datalist_remove(list, 0);
        datalist_append(list, reinterpret_cast<void*>(next++));
    }
    datalist_free(list);
}
BENCHMARK(BM_DatalistChurn)->Arg(16)->Arg(256);

void BM_StdListChurnReference(benchmark::State& state) {
    std::list<void*> list;
    const auto n = static_cast<uintptr_t>(state.range(0));
    for (uintptr_t i = 0; i < n; ++i) list.push_back(reinterpret_cast<void*>(i + 1));
    uintptr_t next = n + 1;
    for (auto _ : state) {
        list.pop_front();
        list.push_back(reinterpret_cast<void*>(next++));
        benchmark::DoNotOptimize(list.back());
    }
}
BENCHMARK(BM_StdListChurnReference)->Arg(16)->Arg(256);

void BM_DatasetLookup(benchmark::State& state) {
    static const char* names[] = {"codec",    "rate",    "ptime", "vad",
                                  "channels", "payload", "dtmf",  "crypt"};
    dataset* set = create_dataset();
    for (const char* n : names) dataset_insert_value(set, n, const_cast<char*>(n));
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(dataset_get(set, names[i++ % 8]));
    dataset_free(set);
}
BENCHMARK(BM_DatasetLookup);

void BM_Md5(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
    unsigned char digest[16];
    for (auto _ : state) {
        MD5(data.data(), data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(64)->Arg(1500)->Arg(65536);

void BM_InChecksum(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0xa5);
    for (auto _ : state) benchmark::DoNotOptimize(in_chksum(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_InChecksum)->Arg(56)->Arg(1500);

}  // namespace

BENCHMARK_MAIN();
