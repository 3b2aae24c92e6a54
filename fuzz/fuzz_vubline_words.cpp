// One UI datagram of any bytes to a line of the real line tables. The first two bytes choose the
// operation mode, the UI style and the line's state; the rest is the datagram. The line must end
// in a state its table has an entry for.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vub/core/app.h"
#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/core/state.h"
#include "vub/core/ui.h"
#include "vub/line/line.h"
#include "vub/line/line_events.h"
#include "vub/line/line_tables.h"

namespace {
bool has_entry(const state_handle* h, int state) {
    for (const state_entry* e = h->entries; e->ops != nullptr; ++e)
        if (e->state == state) return true;
    return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int sv[2] = {-1, -1};
    static app fuzz_app;
    if (sv[0] < 0) {
        ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv);
        fuzz_app.type_name = "app";
        ksock_list_init(&fuzz_app.socks);
        ktimer_init(&fuzz_app.timers, &fuzz_app);
    }
    if (size < 2) return 0;
    settings_reset_defaults();
    gi_omode = data[0] % 6;
    gi_old_ui = (data[0] / 6) % 3;
    gi_cs_phone = (data[0] / 18) & 1;
    gi_dispatch = 1;
    line_tables_install();
    line l;
    line_init(&l, &fuzz_app);
    l.t38 = 1;
    l.ui_fd = -1;  // words for the peer are dropped
    int state = data[1] % LINE_STATE_COUNT;
    if (!has_entry(line_state_handle, state)) state = LS_IDLE;
    l.state = state;
    ksock entry;
    ksock_init(&entry, nullptr);
    entry.fd = sv[0];
    entry.arg = &l;
    if (::send(sv[1], data + 2, size - 2, 0) >= 0) ui_trans_recv(&entry);
    if (!has_entry(line_state_handle, l.state) || l.flash_index < 0 || l.flash_index > 4) abort();
    debug = 0;
    ksock_destroy(&entry);
    l.calls.clear();
    line_destroy(&l);
    return 0;
}
