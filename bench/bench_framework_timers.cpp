// Arming one timer and firing it while N other timers wait.
#include <benchmark/benchmark.h>

#include <vector>

#include "framework/timer.h"

namespace {

timer_time g_now = 1'000'000'000;
timer_time fake_clock() {
    return g_now;
}
int g_fired = 0;
void on_fire(void*) {
    ++g_fired;
}

void BM_ArmAndFire(benchmark::State& state) {
    timer_set_clock(fake_clock);
    const int n = static_cast<int>(state.range(0));
    std::vector<unique_timer> waiting;
    for (int i = 0; i < n; ++i) {
        // Spread over the next hour so that insertion works on a deep sorted list.
        waiting.emplace_back(
            create_timer(3'600'000u - static_cast<uint32_t>(i % 3'600'000), nullptr, on_fire));
        start_timer(waiting.back().get(), 1);
    }
    unique_timer t(create_timer(0, nullptr, on_fire));
    g_fired = 0;
    for (auto _ : state) {
        start_timer(t.get(), 1);
        benchmark::DoNotOptimize(timer_check_timeout());
    }
    if (g_fired != static_cast<int>(state.iterations())) state.SkipWithError("timer did not fire");
    state.SetComplexityN(n);
    waiting.clear();
    timer_set_clock(nullptr);
}

}  // namespace

BENCHMARK(BM_ArmAndFire)->RangeMultiplier(10)->Range(10, 10000)->Complexity();
BENCHMARK_MAIN();
