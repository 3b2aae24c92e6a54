// One cycle of the poll loop with N registered descriptors of which one is ready.
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "framework/app.h"
#include "framework/sockreg.h"

namespace {

int g_calls = 0;

void on_ready(void*, int, int) {
    ++g_calls;
}

void BM_LoopPass(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("not enough descriptors");
            break;
        }
        fds.push_back(fd);
        register_sock(fd, SOCK_EV_READ, &fds, on_ready);
    }
    if (static_cast<int>(fds.size()) == n) {
        uint64_t one = 1;  // the middle descriptor stays readable: it is never drained
        if (write(fds[static_cast<size_t>(n / 2)], &one, sizeof one) < 0)
            state.SkipWithError("write");
        g_calls = 0;
        for (auto _ : state) benchmark::DoNotOptimize(_app_schedule());
        state.counters["callbacks"] = g_calls;
        state.SetComplexityN(n);
    }
    for (int fd : fds) {
        unregister_sock(fd, &fds, on_ready);
        close(fd);
    }
    pfd_defragment();
}

}  // namespace

BENCHMARK(BM_LoopPass)->Arg(50)->Arg(200)->Arg(1000)->Complexity(benchmark::oN);
BENCHMARK_MAIN();
