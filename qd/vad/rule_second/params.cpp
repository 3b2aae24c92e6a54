// Parameter rule of qd's second build: the options are the window, threshold and expiry as they
// are.
#include <cstdint>

#include "qd/vad/vad.h"

vad_params vad_params_setting() {
    vad_params p{130, 2457600, 3000};
    if (auto v = vad_option("vad_win_size", 1, 65536)) p.window = *v;
    if (auto v = vad_option("vad_thr_p", 0, 0x7FFFFFFF)) p.threshold = *v;
    if (auto v = vad_option("vad_active_exp", 0, 0x7FFFFFFF)) p.expiry_ms = *v;
    return p;
}
