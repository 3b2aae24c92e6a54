// DSP frame records through the voice device's own code: packing and unpacking one record, the
// read functions that gather frames into payloads (G.711 copies, GSM encodes), and T.38
// fragmentation and reassembly. Items per second are frames (or T.38 packets).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "platform/g711/g711.h"
#include "qd/vp/frame.h"
#include "qd/vp/vpdsp.h"

namespace {

using namespace vpframe;

const vpdsp_codec_row& row(const char* name) {
    for (auto* t : {&vpdsp_codec_table, &vpdsp_t38_table})
        for (const auto& r : (*t)())
            if (r.fmt && r.fmt->name == name) return r;
    std::abort();
}

std::vector<uint8_t> tone_ulaw(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = g711::linear2ulaw(int16_t(8000 * std::sin(2 * M_PI * 1000 * double(i) / 8000)));
    return out;
}

void BM_PackFrame(benchmark::State& st) {
    auto payload = tone_ulaw(80);
    record rec;
    uint8_t seq = 0;
    for (auto _ : st) {
        pack(rec, kPidUlaw, 40, seq, uint16_t(seq * 40), payload);
        ++seq;
        benchmark::DoNotOptimize(rec);
    }
    st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_PackFrame);

void BM_UnpackFrame(benchmark::State& st) {
    record rec;
    pack(rec, kPidUlaw, 40, 0, 0, tone_ulaw(80));
    uint8_t out[80];
    for (auto _ : st) {
        view v;
        bool ok = inspect(rec, v) && payload(rec, v, 80, out);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out);
    }
    st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_UnpackFrame);

// Frames of one codec gathered into packets as the read handler does, delivered at each full
// packet.
void BM_GatherFrames(benchmark::State& st, const char* codec, uint8_t pid, uint8_t words) {
    const auto& r = row(codec);
    vpdsp_line line;
    vpdsp_channel ch;
    ch.row = &r;
    if (r.open) r.open(ch);
    line.fpp = r.default_fpp;
    record rec;
    pack(rec, pid, words, 0, 0, tone_ulaw(size_t(words) * 2));
    for (auto _ : st) {
        r.read(line, ch, rec);
        if (line.frames >= line.fpp) line.empty_gather();
    }
    if (r.close) r.close(ch);
    st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK_CAPTURE(BM_GatherFrames, ulaw, "ulaw", kPidUlaw, 40);
BENCHMARK_CAPTURE(BM_GatherFrames, g729, "g729", kPidG729, 5);
BENCHMARK_CAPTURE(BM_GatherFrames, gsm, "gsm", kPidUlaw, 40);

void BM_T38SplitAndGather(benchmark::State& st) {
    std::vector<uint8_t> pkt(300);
    std::iota(pkt.begin(), pkt.end(), uint8_t(0));
    const auto& r = row("t38fax");
    vpdsp_line line;
    vpdsp_channel ch;
    for (auto _ : st) {
        auto recs = t38_fragments(pkt, 0);
        for (const auto& f : recs) r.read(line, ch, f);
        benchmark::DoNotOptimize(line.fill);
        line.empty_gather();
    }
    st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_T38SplitAndGather);

}  // namespace

BENCHMARK_MAIN();
