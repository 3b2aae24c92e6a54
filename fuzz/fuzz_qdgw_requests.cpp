// Bytes from a client into a media session: the stream reader and every request handler.
// Channels open only inside a private network namespace, so that no datagram a request asks
// for can leave the machine; elsewhere channel requests fail and the rest is still exercised.
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "framework/log.h"
#include "framework/options.h"
#include "qd/gw/gw.h"
#include "qd/rtp/transport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("SYSCFG_DB", "/nonexistent/store.db", 1);
    app_options() = Options(qd_options);
    set_log_file("/dev/null");
    if (unshare(CLONE_NEWNET) == 0) rtp_transport_init(0, 38);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sp) < 0) return 0;
    media_gw gw;
    media_session* s = create_media_session(&gw);
    s->fd = sp[0];
    size_t at = 0;
    while (at < size && !gw.sessions.empty()) {
        size_t n = std::min<size_t>(size - at, 1500);
        if (write(sp[1], data + at, n) != ssize_t(n)) break;
        at += n;
        media_session_sock_callback(s, 1, sp[0]);
        uint8_t sink[65536];
        while (read(sp[1], sink, sizeof(sink)) > 0) {
        }
    }
    close(sp[1]);
    if (!gw.sessions.empty()) media_session_close(s);  // closes sp[0]
    return 0;
}
