#include "tests/vubphone/exchange.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

sockaddr_in ipv4_address(const char* dotted, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_aton(dotted, &a.sin_addr);
    return a;
}

int bind_udp_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in local = ipv4_address("127.0.0.1", port);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bind UDP socket");
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

std::string message_text(osip_message_t* msg) {
    char* text = nullptr;
    size_t len = 0;
    if (osip_message_to_str_route_len(msg, &text, &len, 0) != 0 || text == nullptr) return {};
    std::string s(text, len);
    osip_free(text);
    return s;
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
