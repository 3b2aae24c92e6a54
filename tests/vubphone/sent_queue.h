// What a phone under test has queued on its SIP socket: each datagram with the port it goes to.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "vub/core/ksock.h"

struct Sent {
    std::string text;
    int port = 0;
};

// Takes every datagram off the send queue of the socket fd.
inline std::vector<Sent> take_sent_datagrams(klist* socks, int fd) {
    std::vector<Sent> out;
    ksock* e = ksock_find(socks, fd);
    if (e == nullptr) return out;
    while (auto* b = static_cast<send_buf*>(klist_pop(&e->send_queue))) {
        Sent s;
        s.text.assign(b->data.begin(), b->data.end());
        if (b->addr.size() >= sizeof(sockaddr_in)) {
            sockaddr_in a{};
            std::memcpy(&a, b->addr.data(), sizeof a);
            s.port = ntohs(a.sin_port);
        }
        out.push_back(s);
        send_buf_destroy(b);
    }
    return out;
}
