// Audio path costs: each sample converter in ns per sample (items/s = samples/s), GSM encoding
// through our codec against libgsm's own frame loop (what toast runs) and against the toast
// program itself, and jitter-buffer insert + load per packet.
#include <benchmark/benchmark.h>
#include <gsm/gsm.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "platform/g711/g711.h"
#include "qd/codec/conv/codec.h"
#include "qd/jb/jitter.h"

namespace {

constexpr size_t kSamples = 8000;  // one second

std::vector<int16_t> pcm_input() {
    std::vector<int16_t> v(kSamples);
    uint32_t r = 12345;
    for (size_t i = 0; i < v.size(); ++i) {
        r = r * 1103515245 + 12345;
        v[i] = static_cast<int16_t>(12000 * std::sin(i * 0.05) + static_cast<int16_t>(r >> 20));
    }
    return v;
}

std::vector<uint8_t> code_input() {
    std::vector<uint8_t> v(kSamples);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 37);
    return v;
}

// One second of input through one sample converter, in ns per sample.
template <typename In, typename Out>
void convert_second(benchmark::State& state, const std::vector<In>& in,
                    size_t (*convert)(std::span<const In>, std::span<Out>)) {
    std::vector<Out> out(kSamples);
    for (auto _ : state) {
        convert(in, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSamples));
}

std::vector<uint8_t> le16_input() {
    auto pcm = pcm_input();
    std::vector<uint8_t> v(2 * kSamples);
    for (size_t i = 0; i < kSamples; ++i) g711::store_le16(&v[2 * i], pcm[i]);
    return v;
}

void BM_linear2alaw(benchmark::State& s) {
    convert_second(s, pcm_input(), g711::pcm_to_alaw);
}
void BM_linear2ulaw(benchmark::State& s) {
    convert_second(s, pcm_input(), g711::pcm_to_ulaw);
}
void BM_alaw2linear(benchmark::State& s) {
    convert_second(s, code_input(), g711::alaw_to_pcm);
}
void BM_ulaw2linear(benchmark::State& s) {
    convert_second(s, code_input(), g711::ulaw_to_pcm);
}
void BM_alaw2ulaw(benchmark::State& s) {
    convert_second(s, code_input(), g711::alaw_to_ulaw);
}
void BM_ulaw2alaw(benchmark::State& s) {
    convert_second(s, code_input(), g711::ulaw_to_alaw);
}
void BM_linear_le16_to_alaw(benchmark::State& s) {
    convert_second(s, le16_input(), g711::linear_to_alaw);
}

// Our GSM encoder, one 160-sample frame per packet on a linear device.
void BM_gsm_encode_codec(benchmark::State& s) {
    auto pcm = pcm_input();
    auto codec = create_gsm_codec();
    media_fmt f = codec->format();
    auto enc = codec->create_encoder(f, KIND_LINEAR);
    codec_channel ch;
    ch.capture_size = 320;
    ch.capture_buf.resize(320);
    std::vector<uint8_t> buf(12 + 33, 0);
    size_t frame = 0;
    for (auto _ : s) {
        for (size_t i = 0; i < 160; ++i)
            g711::store_le16(&ch.capture_buf[2 * i], pcm[(frame * 160 + i) % kSamples]);
        buf[0] = 0x80;
        benchmark::DoNotOptimize(enc->convert(ch, buf));
        ++frame;
    }
    s.SetItemsProcessed(s.iterations() * 160);
}

// libgsm's own frame loop on the same samples: the reference.
void BM_gsm_encode_libgsm(benchmark::State& s) {
    auto pcm = pcm_input();
    gsm g = gsm_create();
    gsm_signal block[160];
    gsm_byte out[33];
    size_t frame = 0;
    for (auto _ : s) {
        for (size_t i = 0; i < 160; ++i) block[i] = pcm[(frame * 160 + i) % kSamples];
        gsm_encode(g, block, out);
        benchmark::DoNotOptimize(out);
        ++frame;
    }
    gsm_destroy(g);
    s.SetItemsProcessed(s.iterations() * 160);
}

// The toast program over 10 s of the same samples, process start included (manual time).
void BM_gsm_encode_toast_10s(benchmark::State& s) {
    if (std::system("command -v toast >/dev/null 2>&1") != 0) {
        s.SkipWithError("toast not installed");
        return;
    }
    auto pcm = pcm_input();
    char path[] = "/tmp/bench_qdaudio_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        s.SkipWithError("no temporary file");
        return;
    }
    FILE* f = fdopen(fd, "wb");
    for (int rep = 0; rep < 10; ++rep) fwrite(pcm.data(), 2, pcm.size(), f);
    fclose(f);
    std::string cmd = std::string("toast -l -c ") + path + " > /dev/null";
    for (auto _ : s) {
        auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) s.SkipWithError("toast failed");
        s.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::remove(path);
    s.SetItemsProcessed(s.iterations() * 10 * static_cast<int64_t>(kSamples));
}

// One packet inserted and one loaded, in order, with the playout clock in step.
void BM_jitter_insert_load(benchmark::State& s) {
    uint32_t now = 0;
    auto jb = jitter_buffer_create(30, 250, 1000, [&now] { return now; });
    uint16_t seq = 0;
    uint32_t ts = 0;
    auto insert_next = [&] {
        jb_slot& sl = jb->spare();
        sl.seq = seq++;
        sl.timestamp = ts;
        ts += 160;
        sl.length = 160;
        jb->insert_current();
        now += 20;
    };
    for (int i = 0; i < 4; ++i) insert_next();  // fill the target delay
    uint32_t playout = 0;
    for (auto _ : s) {
        insert_next();
        benchmark::DoNotOptimize(jb->load(playout));
        playout += 160;
    }
    s.SetItemsProcessed(s.iterations());
}

}  // namespace

BENCHMARK(BM_linear2alaw);
BENCHMARK(BM_linear2ulaw);
BENCHMARK(BM_alaw2linear);
BENCHMARK(BM_ulaw2linear);
BENCHMARK(BM_alaw2ulaw);
BENCHMARK(BM_ulaw2alaw);
BENCHMARK(BM_linear_le16_to_alaw);
BENCHMARK(BM_gsm_encode_codec);
BENCHMARK(BM_gsm_encode_libgsm);
BENCHMARK(BM_gsm_encode_toast_10s)->UseManualTime()->Iterations(5);
BENCHMARK(BM_jitter_insert_load);
BENCHMARK_MAIN();
