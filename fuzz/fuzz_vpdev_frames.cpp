// Bytes as DSP records read from a line: the first byte picks the codec row, the rest (at most
// one record at a time) is fed to its read function as successive frames, and the whole input
// is also read as an RTP packet with telephone events.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qd/vp/frame.h"
#include "qd/vp/vpdsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::vector<const vpdsp_codec_row*> rows;
    for (auto* t : {&vpdsp_codec_table, &vpdsp_t38_table})
        for (const auto& r : (*t)())
            if (r.fmt) rows.push_back(&r);
    const vpdsp_codec_row& r = *rows[data[0] % rows.size()];
    vpdsp_line line;
    line.codec = data[0] & 0x80 ? 1 : 0;
    line.fpp = r.default_fpp;
    vpdsp_channel ch;
    ch.row = &r;
    if (r.open) r.open(ch);
    std::span<const uint8_t> in(data + 1, size - 1);
    // Records of varying length: each starts with a byte that gives its length.
    while (!in.empty()) {
        size_t n = std::min<size_t>(in.size() - 1, size_t(in[0]) % (vpframe::kRecord + 1));
        auto rec = in.subspan(1, n);
        int res = r.read(line, ch, rec);
        if (line.fill > kGatherBytes) __builtin_trap();
        if (res == VP_FRAME_DELIVER || line.frames >= line.fpp) line.empty_gather();
        vpframe::view v;
        if (vpframe::inspect(rec, v)) {
            uint8_t out[vpframe::kRecord];
            vpframe::payload(rec, v, v.payload_bytes, out);
        }
        vpframe::t38_fragment f;
        if (vpframe::t38_inspect(rec, f) && f.length > f.raw.size() + 1) __builtin_trap();
        in = in.subspan(1 + n);
    }
    if (r.close) r.close(ch);
    vpframe::rtp_view rv;
    if (vpframe::rtp_parse({data, size}, rv)) process_rfc2833_packet(line, rv.payload, rv.ts);
    return 0;
}
