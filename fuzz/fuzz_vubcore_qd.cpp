// Any bytes as what qd sends to the media client: the first reply is taken as the answer to the
// client's gateway-information request; the rest is read frame by frame.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "vub/core/qdcli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int big = 1 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (size > 0 && ::send(sv[0], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        ::close(sv[0]);
        ::close(sv[1]);
        return 0;
    }
    ::shutdown(sv[0], SHUT_WR);  // the reply ends where the input ends, never a hang
    const int dup_fd = ::dup(sv[1]);
    if (qdcli* c = create_qdcli_on(sv[1], "/nonexistent/qd")) {
        (void)c->getinfo();
        c->release();
    }
    uint8_t buf[256];
    if (dup_fd >= 0) {
        while (qdcli_recv_packet(dup_fd, buf) > 0) {
        }
        ::close(dup_fd);
    }
    ::close(sv[0]);
    return 0;
}
