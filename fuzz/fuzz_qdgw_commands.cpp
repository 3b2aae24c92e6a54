// Bytes from a client into a media control unit: the length-prefixed text reader and every
// command, on a unit bound to nothing but the groups of its media control object.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "framework/log.h"
#include "framework/options.h"
#include "qd/gw/gw.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("SYSCFG_DB", "/nonexistent/store.db", 1);
    app_options() = Options(qd_options);
    set_log_file("/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sp) < 0) return 0;
    auto mc = create_media_control();
    mc->units.push_back(std::make_unique<media_control_unit>());
    media_control_unit* u = mc->units.back().get();
    u->owner = mc.get();
    u->name = "fuzz";
    u->fd = sp[0];
    size_t at = 0;
    while (at < size && u->fd >= 0) {
        size_t n = std::min<size_t>(size - at, 2048);
        if (write(sp[1], data + at, n) != ssize_t(n)) break;
        at += n;
        media_control_unit_sock_callback(u, 1, sp[0]);
    }
    close(sp[1]);
    mc.reset();  // the unit closes its connection
    return 0;
}
