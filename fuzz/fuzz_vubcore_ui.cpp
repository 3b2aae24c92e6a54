// One UI datagram of any bytes, through the receive callback of a line's UI socket.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "vub/core/qdcli.h"
#include "vub/core/settings.h"
#include "vub/core/state.h"
#include "vub/core/ui.h"

namespace {
int accept_all(void*) {
    return 0;
}
state_op ops[23];
state_entry table[] = {{2, ops}, {0, nullptr}};
state_handle handle{table, nullptr};

struct quiet_qd : qdcli {
    int set_session_attr(int, const char*, const char*) override { return 0; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int sv[2] = {-1, -1};
    if (sv[0] < 0) {
        ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv);
        for (int e = 0; e < 22; ++e) ops[e] = state_op{e, accept_all, 2};
        ops[22] = state_op{0, nullptr, 0};
        line_state_handle = &handle;
    }
    static quiet_qd qd;
    static int call;
    line l;
    l.client = &qd;
    l.current_call = size > 0 && (data[0] & 1) ? &call : nullptr;
    l.t38 = 1;
    gi_cs_phone = 1;
    gi_dispatch = 1;
    ksock entry;
    ksock_init(&entry, nullptr);
    entry.fd = sv[0];
    entry.arg = &l;
    if (size > 0 && ::send(sv[1], data, size, 0) >= 0) ui_trans_recv(&entry);
    ksock_destroy(&entry);
    return 0;
}
