#include "tests/vubphone/exchange.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>

long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

message_ptr exchange(int fd, const sockaddr_in& to, const std::string& text, int cseq,
                     long wait_ms) {
    long deadline = now_ms() + wait_ms, resend = 0;
    while (now_ms() < deadline) {
        if (now_ms() >= resend) {
            sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
            resend = now_ms() + 500;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        if (n <= 0) continue;
        buf[n] = 0;
        osip_message_t* m = nullptr;
        osip_message_init(&m);
        if (osip_message_parse(m, buf) != 0 || !MSG_IS_RESPONSE(m) || !m->cseq ||
            !m->cseq->number || std::atoi(m->cseq->number) != cseq || m->status_code < 200) {
            osip_message_free(m);
            continue;
        }
        return message_ptr(m);
    }
    return nullptr;
}
