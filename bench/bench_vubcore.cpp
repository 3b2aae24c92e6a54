#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vub/core/clock.h"
#include "vub/core/ksock.h"
#include "vub/core/ktimer.h"
#include "vub/core/resolver.h"

namespace {
int nop(ksock*) {
    return 0;
}

struct socket_set {
    std::vector<int> fds;
    explicit socket_set(int n) {
        for (int i = 0; i < n; ++i) {
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) break;
            fds.push_back(sv[0]);
            fds.push_back(sv[1]);
        }
    }
    ~socket_set() {
        for (int fd : fds) ::close(fd);
    }
};

// One pass over n idle sockets (nothing ready, no wait).
void BM_KsockRun(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    socket_set s(n);
    klist list;
    ksock_list_init(&list);
    for (size_t i = 0; i < s.fds.size(); i += 2)
        ksock_register(&list, s.fds[i], nop, nop, nop, nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(ksock_run(&list, 0));
    klist_destroy(&list);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_KsockRun)->Arg(10)->Arg(100)->Arg(1000);

// Reference: a bare poll on the same descriptors with a prepared array.
void BM_BarePoll(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    socket_set s(n);
    std::vector<pollfd> p;
    for (size_t i = 0; i < s.fds.size(); i += 2) p.push_back(pollfd{s.fds[i], POLLIN, 0});
    for (auto _ : state) benchmark::DoNotOptimize(::poll(p.data(), p.size(), 0));
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BarePoll)->Arg(10)->Arg(100)->Arg(1000);

timeval g_now{1000, 0};
timeval fake_now() {
    return g_now;
}
int fire(void*) {
    return 0;
}

// Arming one item among n pending ones, and firing it.
void BM_KtimerSetRun(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    kclock_set(fake_now);
    g_now = timeval{1000, 0};
    ktimer t;
    ktimer_init(&t, nullptr);
    for (int i = 0; i < n; ++i) ktimer_set(&t, 1000000 + i, fire, nullptr);
    for (auto _ : state) {
        ktimer_set(&t, 0, fire, nullptr);
        g_now.tv_usec = 1;
        ktimer_run(&t);
        g_now.tv_usec = 0;
    }
    ktimer_destroy(&t);
    kclock_set(nullptr);
}
BENCHMARK(BM_KtimerSetRun)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

int mid(void*) {
    return 0;
}

// Arming an item in the middle of n pending ones (the sorted walk) and cancelling it.
void BM_KtimerSetResetMiddle(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    kclock_set(fake_now);
    ktimer t;
    ktimer_init(&t, nullptr);
    for (int i = 0; i < n; ++i) ktimer_set(&t, 1000 + i, fire, nullptr);
    for (auto _ : state) {
        ktimer_set(&t, 1000 + n / 2, mid, nullptr);
        ktimer_reset(&t, mid, nullptr);
    }
    ktimer_destroy(&t);
    kclock_set(nullptr);
}
BENCHMARK(BM_KtimerSetResetMiddle)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

void BM_ResolverCacheHit(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    resolver r;
    resolver_init(&r, nullptr);
    std::string conf = "/tmp/bench-vubcore-resolv.conf", hosts = "/tmp/bench-vubcore-hosts";
    FILE* f = std::fopen(conf.c_str(), "w");
    std::fputs("nameserver 127.0.0.1\n", f);
    std::fclose(f);
    f = std::fopen(hosts.c_str(), "w");
    for (int i = 0; i < n; ++i) std::fprintf(f, "10.0.%d.%d host%05d.test\n", i / 250, i % 250, i);
    std::fclose(f);
    resolver_start(&r, conf.c_str(), hosts.c_str());
    const std::string name = "host" + std::to_string(10000 + n / 2).substr(1) + ".test";
    for (auto _ : state) benchmark::DoNotOptimize(resolver_lookup(&r, name.c_str()));
    ::close(r.fd);
    resolver_destroy(&r);
    std::remove(conf.c_str());
    std::remove(hosts.c_str());
}
BENCHMARK(BM_ResolverCacheHit)->Arg(10)->Arg(100)->Arg(1000);
}  // namespace

BENCHMARK_MAIN();
