// One TCP connection that carries datagrams of a relay socket (command 5): frames go out on it
// and frames that arrive are handed to the relay socket's own UDP socket through a loopback
// injection socket, so that one receive path reads both.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "framework/timer.h"

struct relay;

struct udpconn {
    relay* owner = nullptr;
    int tcp = -1;
    int inject = -1;
    sockaddr_in target{};          // the owner's local socket, as loopback
    sockaddr_in inject_addr{};     // where injected frames come from
    std::vector<uint8_t> pending;  // frame being sent
    size_t pending_done = 0;
    std::vector<uint8_t> frame;  // frame being received
    size_t frame_len = 0;        // 0 while its length bytes are being read
    size_t frame_done = 0;       // bytes of it received, the length bytes included
    uint8_t len_bytes[2] = {0, 0};
    // A connection is made again at most once a second, so that an endpoint that refuses or
    // drops it at once does not keep the loop busy.
    timer_time started = 0;
    timer* retry = nullptr;
    udpconn* next = nullptr;
};

// 0, or -1 when a socket cannot be made.
int udpconn_init(udpconn* c, relay* owner);
// Whether from is the injection socket of one of the owner's connections.
bool udpconn_is_injector(const relay* r, const sockaddr_in& from);
// Sends a frame on the first connection that can take it; see relay_sendto.
int udpconn_send_frame(relay* r, std::vector<uint8_t>&& frame);
