// getsyscfg reuses one connection per process; the reference opens the database, looks the key
// up and closes it again, as a store without a kept connection would.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/syscfg/syscfg.h"

namespace {

std::string g_db;

void setup() {
    if (!g_db.empty()) return;
    char dir[] = "/tmp/bench-syscfg-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    g_db = std::string(dir) + "/syscfg.db";
    setenv("SYSCFG_DB", g_db.c_str(), 1);
    setenv("SYSCFG_DEFAULTS", (std::string(dir) + "/none").c_str(), 1);
    for (int i = 0; i < 500; ++i) setsyscfg("SIP_KEY" + std::to_string(i), "value");
}

void BM_get_hit(benchmark::State& st) {
    setup();
    for (auto _ : st) benchmark::DoNotOptimize(getsyscfg("SIP_KEY250"));
}
BENCHMARK(BM_get_hit);

void BM_get_missing(benchmark::State& st) {
    setup();
    for (auto _ : st) benchmark::DoNotOptimize(getsyscfg("NO_SUCH_KEY"));
}
BENCHMARK(BM_get_missing);

void BM_get_interface_ip(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(getsyscfg("@lo_ip"));
}
BENCHMARK(BM_get_interface_ip);

void BM_set(benchmark::State& st) {
    setup();
    int i = 0;
    for (auto _ : st) setsyscfg("BENCH_SET", std::to_string(i++));
}
BENCHMARK(BM_set);

void BM_reference_open_per_get(benchmark::State& st) {
    setup();
    for (auto _ : st) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(g_db.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "SELECT value FROM config WHERE key = ?1", -1, &s, nullptr);
        sqlite3_bind_text(s, 1, "SIP_KEY250", -1, SQLITE_STATIC);
        benchmark::DoNotOptimize(sqlite3_step(s));
        sqlite3_finalize(s);
        sqlite3_close(db);
    }
}
BENCHMARK(BM_reference_open_per_get);

}  // namespace

BENCHMARK_MAIN();
