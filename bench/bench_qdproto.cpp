// Cost of encoding and decoding each record of the qd control protocol, and of reading frames.
#include <benchmark/benchmark.h>

#include <vector>

#include "qd/proto/qdproto.h"

using namespace qdproto;

namespace {

media_fmt fmt() {
    return builtin_formats()[0];
}

channel_info chan(bool with_format) {
    channel_info ci;
    ci.channel_id = 1;
    ci.rtp_session_id = 1;
    ci.direction = 3;
    ci.local_rtp = make_sin(0x7f000001, 4000);
    ci.local_rtcp = make_sin(0x7f000001, 4001);
    ci.remote_rtp = make_sin(0x7f000002, 5000);
    ci.remote_rtcp = make_sin(0x7f000002, 5001);
    if (with_format) ci.format = fmt();
    return ci;
}

device_info device(size_t formats) {
    device_info d{"audio", "vpdsp", {}};
    for (size_t i = 0; i < formats; ++i) d.formats.push_back(builtin_formats()[i % 6]);
    return d;
}

media_gateway_info gateway() {
    return {"qd0", 0, {device(6), device(2), {"input", "kbd", {}}}};
}

template <typename Rec, typename Enc>
void encode_loop(benchmark::State& state, const Rec& r, Enc enc) {
    std::vector<uint8_t> buf(kMaxPayload);
    for (auto _ : state) {
        int n = enc(r, std::span<uint8_t>(buf));
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
}

template <typename Rec, typename Enc, typename Dec>
void decode_loop(benchmark::State& state, const Rec& r, Enc enc, Dec dec) {
    std::vector<uint8_t> buf(kMaxPayload);
    int n = enc(r, std::span<uint8_t>(buf));
    if (n < 0) {
        state.SkipWithError("encode failed");
        return;
    }
    std::span<const uint8_t> wire(buf.data(), static_cast<size_t>(n));
    Rec out;
    for (auto _ : state) {
        int m = dec(wire, out);
        benchmark::DoNotOptimize(m);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_EncodeMediaFmt(benchmark::State& s) {
    encode_loop(s, fmt(), encode_media_fmt);
}
void BM_DecodeMediaFmt(benchmark::State& s) {
    decode_loop(s, fmt(), encode_media_fmt, decode_media_fmt);
}
void BM_EncodeChannelInfo(benchmark::State& s) {
    encode_loop(s, chan(s.range(0) != 0), encode_channel_info);
}
void BM_DecodeChannelInfo(benchmark::State& s) {
    decode_loop(s, chan(s.range(0) != 0), encode_channel_info, decode_channel_info);
}
void BM_EncodeDeviceInfo(benchmark::State& s) {
    encode_loop(s, device(static_cast<size_t>(s.range(0))), encode_device_info);
}
void BM_DecodeDeviceInfo(benchmark::State& s) {
    decode_loop(
        s, device(static_cast<size_t>(s.range(0))), encode_device_info,
        [](std::span<const uint8_t> b, device_info& d) { return decode_device_info(b, d); });
}
void BM_EncodeGatewayInfo(benchmark::State& s) {
    encode_loop(s, gateway(), encode_media_gateway_info);
}
void BM_DecodeGatewayInfo(benchmark::State& s) {
    decode_loop(s, gateway(), encode_media_gateway_info,
                [](std::span<const uint8_t> b, media_gateway_info& g) {
                    return decode_media_gateway_info(b, g);
                });
}

void BM_EncodeSin(benchmark::State& s) {
    std::optional<sockaddr_in> a = make_sin(0x7f000001, 4000);
    uint8_t buf[kSinBytes];
    for (auto _ : s) {
        benchmark::DoNotOptimize(encode_sin(a, buf));
        benchmark::ClobberMemory();
    }
}
void BM_DecodeSin(benchmark::State& s) {
    const uint8_t buf[kSinBytes] = {127, 0, 0, 1, 0x0f, 0xa0};
    for (auto _ : s) benchmark::DoNotOptimize(decode_sin(buf));
}

// A whole request: decode of an OPEN_CHANNEL payload with its format.
void BM_DecodeOpenChannelRequest(benchmark::State& s) {
    auto p = *encode_open_channel(chan(true));
    for (auto _ : s) benchmark::DoNotOptimize(decode_request(p));
}
void BM_EncodeOpenChannelReply(benchmark::State& s) {
    auto ci = chan(false);
    for (auto _ : s) benchmark::DoNotOptimize(encode_open_channel_reply(ci));
}

// Frames of one stream read in pieces of range(0) bytes.
void BM_FrameReader(benchmark::State& s) {
    std::vector<uint8_t> stream;
    for (int i = 0; i < 64; ++i) {
        auto f = *encode_frame(*encode_open_channel(chan(i % 2 == 0)));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    size_t chunk = static_cast<size_t>(s.range(0));
    frame_reader rd;
    for (auto _ : s) {
        size_t frames = 0;
        for (size_t off = 0; off < stream.size(); off += chunk) {
            std::span<const uint8_t> in(stream.data() + off, std::min(chunk, stream.size() - off));
            while (true) {
                auto r = rd.feed(in);
                in = in.subspan(r.consumed);
                if (r.st == frame_reader::status::incomplete) break;
                ++frames;
            }
        }
        benchmark::DoNotOptimize(frames);
    }
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * stream.size()));
}

}  // namespace

BENCHMARK(BM_EncodeMediaFmt);
BENCHMARK(BM_DecodeMediaFmt);
BENCHMARK(BM_EncodeSin);
BENCHMARK(BM_DecodeSin);
BENCHMARK(BM_EncodeChannelInfo)->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeChannelInfo)->Arg(0)->Arg(1);
BENCHMARK(BM_EncodeDeviceInfo)->Arg(2)->Arg(16);
BENCHMARK(BM_DecodeDeviceInfo)->Arg(2)->Arg(16);
BENCHMARK(BM_EncodeGatewayInfo);
BENCHMARK(BM_DecodeGatewayInfo);
BENCHMARK(BM_DecodeOpenChannelRequest);
BENCHMARK(BM_EncodeOpenChannelReply);
BENCHMARK(BM_FrameReader)->Arg(1)->Arg(64)->Arg(4096);

BENCHMARK_MAIN();
