// SIP stack costs: parse + print of real messages against libosip2's own functions in the same
// run (the library is loaded a second time in a namespace of its own, so that its internal calls
// reach its own URI and body code), matching and the timer scan with many live transactions.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <osipparser2/osip_port.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vub/sipstack/message.h"
#include "vub/sipstack/osip.h"

namespace {

std::atomic<long> g_allocs{0};

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
// Counts every heap allocation of this namespace (our code and the library's, through malloc).
extern "C" void* malloc(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
#endif

namespace {

std::string load(const char* name) {
    std::ifstream in(std::string(SIPSTACK_FIXTURES) + "/corpus/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const char* const messages[] = {"register.sip", "invite_sdp.sip", "200_sdp.sip", "bye.sip"};

// libosip2's own parser and printer, in a link namespace of their own.
struct reference {
    using init_fn = int (*)(osip_message_t**);
    using parse_fn = int (*)(osip_message_t*, const char*, size_t);
    using print_fn = int (*)(osip_message_t*, char**, size_t*);
    using free_fn = void (*)(osip_message_t*);
    using raw_free_fn = void (*)(void*);
    using raw_malloc_fn = void* (*)(size_t);
    using raw_realloc_fn = void* (*)(void*, size_t);
    using allocators_fn = void (*)(void* (*)(size_t), void* (*)(void*, size_t), void (*)(void*));
    void* handle = nullptr;
    init_fn init = nullptr;
    parse_fn parse = nullptr;
    print_fn print = nullptr;
    free_fn free_message = nullptr;
    raw_free_fn raw_free = nullptr;
    static inline raw_malloc_fn raw_malloc = nullptr;
    static inline raw_realloc_fn raw_realloc = nullptr;
    static inline raw_free_fn raw_free_s = nullptr;
    static inline std::atomic<long> allocs{0};

    static void* count_malloc(size_t n) {
        allocs.fetch_add(1, std::memory_order_relaxed);
        return raw_malloc(n);
    }
    static void* count_realloc(void* p, size_t n) {
        allocs.fetch_add(1, std::memory_order_relaxed);
        return raw_realloc(p, n);
    }
    static void count_free(void* p) { raw_free_s(p); }

    reference() {
        handle = dlmopen(LM_ID_NEWLM, "libosipparser2.so.15", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        auto sym = [this](const char* n) { return dlsym(handle, n); };
        init = reinterpret_cast<init_fn>(sym("osip_message_init"));
        parse = reinterpret_cast<parse_fn>(sym("osip_message_parse"));
        print = reinterpret_cast<print_fn>(sym("osip_message_to_str"));
        free_message = reinterpret_cast<free_fn>(sym("osip_message_free"));
        raw_free = raw_free_s = reinterpret_cast<raw_free_fn>(sym("free"));
        raw_malloc = reinterpret_cast<raw_malloc_fn>(sym("malloc"));
        raw_realloc = reinterpret_cast<raw_realloc_fn>(sym("realloc"));
        reinterpret_cast<int (*)()>(sym("parser_init"))();
        auto set = reinterpret_cast<allocators_fn>(sym("osip_set_allocators"));
        if (set != nullptr && raw_malloc != nullptr)
            set(&count_malloc, &count_realloc, &count_free);
    }
    bool ok() const { return init && parse && print && free_message && raw_free; }
    void run(const std::string& text) {
        osip_message_t* m = nullptr;
        init(&m);
        parse(m, text.data(), text.size());
        char* out = nullptr;
        size_t len = 0;
        print(m, &out, &len);
        benchmark::DoNotOptimize(out);
        if (out != nullptr) count_free(out);
        free_message(m);
    }
};

reference& ref() {
    static reference r;
    return r;
}

void ours(const std::string& text) {
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    osip_message_parse(m, text.data(), text.size());
    char* out = nullptr;
    size_t len = 0;
    osip_message_to_str(m, &out, &len);
    benchmark::DoNotOptimize(out);
    osip_free(out);
    osip_message_free(m);
}

// Both parse + print in the same loop, timed separately; the ratio is ours over libosip2's.
void BM_ParsePrint(benchmark::State& state) {
    std::string text = load(messages[state.range(0)]);
    state.SetLabel(messages[state.range(0)]);
    sipstack::set_parse_log(nullptr);
    reference& r = ref();
    if (!r.ok()) {
        state.SkipWithError("libosip2 could not be loaded a second time");
        return;
    }
    using clock = std::chrono::steady_clock;
    std::chrono::nanoseconds t_ours{0}, t_ref{0};
    long a_ours = 0, a_ref = 0;
    for (auto _ : state) {
        long a0 = g_allocs.load();
        auto t0 = clock::now();
        ours(text);
        auto t1 = clock::now();
        long a1 = g_allocs.load();
        long r0 = reference::allocs.load();
        r.run(text);
        auto t2 = clock::now();
        t_ours += t1 - t0;
        t_ref += t2 - t1;
        a_ours += a1 - a0;
        a_ref += reference::allocs.load() - r0;
    }
    double n = static_cast<double>(state.iterations());
    state.counters["ours_ns"] = static_cast<double>(t_ours.count()) / n;
    state.counters["libosip2_ns"] = static_cast<double>(t_ref.count()) / n;
    state.counters["ratio"] =
        static_cast<double>(t_ours.count()) / static_cast<double>(t_ref.count());
    state.counters["ours_allocs"] = static_cast<double>(a_ours) / n;
    state.counters["libosip2_allocs"] = static_cast<double>(a_ref) / n;
}
BENCHMARK(BM_ParsePrint)->DenseRange(0, 3);

void no_send_cb(int, osip_transaction_t*, osip_message_t*) {}
int send_ok(osip_transaction_t*, osip_message_t*, char*, int, int) {
    return 0;
}

std::string request(int i) {
    return "OPTIONS sip:b@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK" +
           std::to_string(i) +
           "\r\nFrom: <sip:a@10.0.0.1>;tag=1\r\nTo: <sip:b@10.0.0.2>\r\nCall-ID: c" +
           std::to_string(i) + "\r\nCSeq: 1 OPTIONS\r\n\r\n";
}

struct stack_with {
    osip_t* osip = nullptr;
    explicit stack_with(int n) {
        sipstack::set_parse_log(nullptr);
        osip_init(&osip);
        osip_set_server_transaction_limit(osip, n + 1);
        osip_set_cb_send_message(osip, &send_ok);
        osip_set_message_callback(osip, OSIP_NIST_OPTIONS_RECEIVED, &no_send_cb);
        for (int i = 0; i < n; ++i) {
            osip_event_t* evt = osip_parse(request(i).c_str());
            osip_transaction_t* tr = osip_create_transaction(osip, evt);
            osip_transaction_add_event(tr, evt);
        }
        osip_nist_execute(osip);
    }
    ~stack_with() {
        while (!osip_list_eol(&osip->nist_transactions, 0))
            osip_transaction_free(
                static_cast<osip_transaction_t*>(osip_list_get(&osip->nist_transactions, 0)));
        osip_release(osip);
    }
};

// Matching a retransmission of the last request created and, in turn, a new request that
// matches none: the cost per message stays flat however many transactions are live.
void BM_Match(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    stack_with s(n);
    osip_event_t* again = osip_parse(request(n - 1).c_str());
    osip_event_t* fresh = osip_parse(request(n).c_str());
    for (auto _ : state) {
        benchmark::DoNotOptimize(osip_find_transaction(s.osip, again));
        benchmark::DoNotOptimize(osip_find_transaction(s.osip, fresh));
    }
    osip_event_free(again);
    osip_event_free(fresh);
    state.SetItemsProcessed(2 * static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Match)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// One pass of the loop's stack work with nothing queued and nothing due: drain, sleep time,
// timer scans (every live transaction waits for its reaping, 32 s away).
void BM_TimerScan(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    stack_with s(n);
    for (auto _ : state) {
        osip_nist_execute(s.osip);
        struct timeval tv;
        osip_timers_gettimeout(s.osip, &tv);
        osip_timers_ict_execute(s.osip);
        osip_timers_ist_execute(s.osip);
        osip_timers_nict_execute(s.osip);
        osip_timers_nist_execute(s.osip);
        benchmark::DoNotOptimize(tv);
    }
}
BENCHMARK(BM_TimerScan)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
