// The real-time scheduling request shared by the EP7211 and file devices.
#include <sched.h>

#include "framework/log.h"
#include "qd/dev/device.h"

namespace {

int sched_rr_80() {
    sched_param p{};
    p.sched_priority = 80;
    return sched_setscheduler(0, SCHED_RR, &p);
}

realtime_request g_realtime = sched_rr_80;

}  // namespace

void set_realtime_request(realtime_request req) {
    g_realtime = req ? req : sched_rr_80;
}

void audio_set_realtime() {
    if (g_realtime() < 0) {
        DLOG(0, "set_scheduler");
        LOGSYSERR(0);
    }
}
