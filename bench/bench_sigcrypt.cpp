// Cost of each signalling scrambler on one 1 KB SIP message: scrambled for sending and
// unscrambled on receipt, the way vub's SIP transport does it. BM_Sigcrypt/none (no scheme on:
// one copy) is the reference of the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "framework/log.h"
#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/phone/sigcrypt.h"

namespace {

std::string message_1k() {
    std::string m =
        "INVITE sip:2002@example.org SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK1\r\n"
        "From: <sip:1001@example.org>;tag=a\r\nTo: <sip:2002@example.org>\r\nCall-ID: c1\r\n"
        "CSeq: 1 INVITE\r\nContent-Type: application/sdp\r\n";
    while (m.size() < 1000) m += "X-Pad: 0123456789abcdef0123456789abcdef\r\n";
    m += "\r\n";
    m.resize(1024, 'v');
    return m;
}

int* flag_of(int i) {
    int* flags[] = {nullptr,       &gi_fast_crypt, &gi_rc4_crypt, &gi_et263_crypt, &gi_vos_crypt,
                    &gi_avs_crypt, &gi_n2c_crypt,  &gi_ecm_crypt, &gi_xor_crypt};
    return flags[i];
}

void BM_Sigcrypt(benchmark::State& state) {
    static bool env = [] {
        setenv("SYSCFG_DB", "/tmp/bench_sigcrypt.db", 1);
        setenv("SYSCFG_DEFAULTS", "/tmp/bench_sigcrypt.none", 1);
        return true;
    }();
    (void)env;
    const char* names[] = {"none", "fast", "rc4", "et263", "vos", "avs", "n2c", "ecm", "xor"};
    state.SetLabel(names[state.range(0)]);
    sigcrypt_set_vos_lookup([](const std::string&) { return std::optional<std::string>("pw"); });
    int* flag = flag_of(static_cast<int>(state.range(0)));
    if (flag) *flag = 1;
    std::string m = message_1k();
    std::vector<uint8_t> plain(m.begin(), m.end());
    std::vector<uint8_t> buf(2048);
    for (auto _ : state) {
        std::vector<uint8_t> wire = sigcrypt_encode(plain);
        std::copy(wire.begin(), wire.end(), buf.begin());
        benchmark::DoNotOptimize(sigcrypt_decode(buf.data(), wire.size()));
    }
    if (flag) *flag = 0;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(plain.size()));
}
BENCHMARK(BM_Sigcrypt)->DenseRange(0, 8);

}  // namespace

BENCHMARK_MAIN();
