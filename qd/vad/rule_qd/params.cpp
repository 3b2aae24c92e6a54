// Parameter rule of qd's first build: the window option counts 8-sample steps and the threshold
// option is a per-sample level, scaled by the window.
#include <algorithm>
#include <cstdint>

#include "qd/vad/vad.h"

vad_params vad_params_setting() {
    vad_params p{16, 18905, 300};
    if (auto v = vad_option("vad_win_size", 1, 8192)) p.window = *v * 8;
    if (auto v = vad_option("vad_thr_p", 0, 0x7FFFFFFF))
        p.threshold =
            static_cast<uint32_t>(std::min<uint64_t>(uint64_t{*v} * p.window, UINT32_MAX));
    if (auto v = vad_option("vad_active_exp", 0, 0x7FFFFFFF)) p.expiry_ms = *v;
    return p;
}
