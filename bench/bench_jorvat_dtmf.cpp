// The GSM channel's DTMF detector per sample (items/s = samples/s, and ns per sample): records
// as the DSP voice line delivers them (61 words, 122 A-law samples), on keyed audio (tones and
// gaps, the gap timer re-armed while a key is heard) and on speech-like noise; and the single
// detector step, which re-arms the gap timer on every sample that shows a key.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "jorvat/gsm/dtmf.h"
#include "platform/g711/g711.h"

namespace {

constexpr size_t kSamples = 8000;  // one second
constexpr size_t kRecordSamples = 2 * DTMF_FRAME_WORDS;

// One second of A-law: keys "1234#" of 100 ms each with 100 ms gaps, or noise.
std::vector<uint8_t> alaw_input(bool keys) {
    const int rows[] = {697, 697, 697, 770, 941};
    const int cols[] = {1209, 1336, 1477, 1209, 1477};
    std::vector<uint8_t> v(kSamples);
    uint32_t r = 12345;
    for (size_t n = 0; n < v.size(); ++n) {
        double s;
        if (keys) {
            const size_t key = n / 1600;
            const bool on = n % 1600 < 800;
            const double t = double(n) / 8000.0;
            s = on ? 8000 *
                         (std::sin(2 * M_PI * rows[key] * t) + std::sin(2 * M_PI * cols[key] * t))
                   : 0.0;
        } else {
            r = r * 1103515245 + 12345;
            s = 6000 * std::sin(double(n) * 0.09) + double(int16_t(r >> 16) / 4);
        }
        v[n] = g711::linear2alaw(static_cast<int16_t>(std::lround(s)));
    }
    return v;
}

std::vector<std::vector<uint8_t>> records_of(const std::vector<uint8_t>& alaw) {
    std::vector<std::vector<uint8_t>> recs;
    for (size_t at = 0; at + kRecordSamples <= alaw.size(); at += kRecordSamples) {
        std::vector<uint8_t> rec(DTMF_FRAME_READ, 0);
        rec[2] = DTMF_FRAME_WORDS;
        for (size_t j = 0; j < DTMF_FRAME_WORDS; ++j) {
            rec[6 + 2 * j + 1] = alaw[at + 2 * j];
            rec[6 + 2 * j] = alaw[at + 2 * j + 1];
        }
        recs.push_back(std::move(rec));
    }
    return recs;
}

void report_per_sample(benchmark::State& state, size_t samples) {
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(samples));
    state.counters["s_per_sample"] =
        benchmark::Counter(double(samples), benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
}

// One second of audio in voice-line records; arg 1: keyed audio, 0: noise.
void BM_DtmfRecords(benchmark::State& state) {
    const auto recs = records_of(alaw_input(state.range(0) != 0));
    dtmf_detector det;
    if (dtmf_detect_init(det, nullptr, 0) < 0) state.SkipWithError("no timers");
    for (auto _ : state) {
        for (const auto& rec : recs) dtmf_feed_frame(det, rec);
        benchmark::DoNotOptimize(det.hits);
    }
    report_per_sample(state, recs.size() * kRecordSamples);
}
BENCHMARK(BM_DtmfRecords)->Arg(1)->Arg(0);

// One second of a held key, one step per sample (the gap timer re-armed on each).
void BM_DtmfStepHeldKey(benchmark::State& state) {
    std::vector<int> pcm(kSamples);
    for (size_t n = 0; n < kSamples; ++n) {
        const double t = double(n) / 8000.0;
        pcm[n] =
            int(std::lround(8000 * (std::sin(2 * M_PI * 770 * t) + std::sin(2 * M_PI * 1336 * t))));
    }
    dtmf_detector det;
    if (dtmf_detect_init(det, nullptr, 0) < 0) state.SkipWithError("no timers");
    for (auto _ : state) {
        for (int s : pcm) dtmf_decode(det, s);
        benchmark::DoNotOptimize(det.hits);
    }
    report_per_sample(state, kSamples);
}
BENCHMARK(BM_DtmfStepHeldKey);

}  // namespace

BENCHMARK_MAIN();
