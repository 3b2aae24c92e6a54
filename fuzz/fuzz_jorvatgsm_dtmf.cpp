// The call's audio as the DSP voice line hands it to the GSM channel's DTMF detector: records of
// any length and content (the first input byte picks the record length, 1-128 bytes), each fed
// as read, with the gap timer's report run after every record whose second input byte bit says
// so. Whatever the bytes, the detector's counters stay within their ranges and a reported key is
// one of the keypad's.
#include <cstddef>
#include <cstdint>
#include <span>

#include "framework/timer.h"
#include "jorvat/gsm/dtmf.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

class checking_port : public dtmf_port {
  public:
    void dtmf_encode_detect(int) override {}
    void dtmf_key(int code) override {
        check((code >= 0 && code <= 11) || (code >= 17 && code <= 20));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t record = data[0] % DTMF_FRAME_READ + 1;
    const uint8_t emit_bits = data[1];
    std::span<const uint8_t> stream(data + 2, size - 2);
    checking_port port;
    dtmf_detector det;
    det.owner = &port;
    det.gap_timer.reset(_create_timer(DTMF_DEFAULT_GAP, &det, dtmf_emit, "dtmf_emit"));
    det.repeat_timer.reset(_create_timer(
        DTMF_REPEAT_MS, &det, [](void*) {}, "dtmf_repeat"));
    size_t n = 0;
    for (size_t off = 0; off < stream.size(); off += record, ++n) {
        dtmf_feed_frame(det, stream.subspan(off, std::min(record, stream.size() - off)));
        check(det.hits >= 0 && det.hold >= 0 && det.hold <= DTMF_HOLD);
        check(det.last_mask >= 0 && det.last_mask <= 0xFF);
        check(det.detected_mask >= 0 && det.detected_mask <= 0xFF);
        if (emit_bits & (1u << (n % 8))) dtmf_emit(&det);
    }
    return 0;
}
