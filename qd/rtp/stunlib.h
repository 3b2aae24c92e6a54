// STUN client driver: one handler per socket whose public (NAT) address is wanted. It sends
// RFC 3489 Binding Requests to the STUN server, takes Binding Responses into the handler's
// public address and sends the short low-TTL probes toward a new peer. The requests carry no
// credentials (the RFC 3489 shared-secret exchange is never used). The message codec is the one
// vub uses (framework/stun/stun.h). Only answers from the configured server, to one of the
// handler's outstanding requests, that parse whole, are taken.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "framework/stun/stun.h"

struct stun_handler {
    int udp = -1;
    sockaddr_in server{};
    sockaddr_in public_addr{};
    // Transaction ids of the requests still waiting for their answer (the last few).
    std::deque<std::array<unsigned char, 16>> outstanding;
};

inline constexpr size_t STUN_OUTSTANDING = 4;

void stun_handler_init(stun_handler* h);
void set_udp_socket(stun_handler* h, int fd);
void set_stun_servaddr(stun_handler* h, const sockaddr_in* addr, socklen_t* len);
void stun_getNatAddress(const stun_handler* h, sockaddr_in* out, socklen_t* len);

// One Binding Request from the UDP socket (made and bound to an ephemeral port when -1) to the
// server: the bytes sent, or -1.
int send_bindingreq(stun_handler* h);
// Also the binding timer's callback.
void send_bindingreq_cb(void* h);
// Reads one datagram: its length when it was the server's answer to an outstanding request
// (the public address is then updated), 0 for any other datagram, -1 on failure.
int recv_bindingresp(stun_handler* h);
// Takes a datagram already read: as recv_bindingresp.
int stun_take_binding_response(stun_handler* h, std::span<const uint8_t> datagram,
                               const sockaddr_in& from);

int sendmessage(int fd, const void* buf, int len, const sockaddr_in* addr);
void printaddr(const sockaddr_in* addr);
// count probes: the 2-byte datagram "ha" with IP TTL ttl + 1; the TTL is 255 afterwards.
void stun_trysend(int fd, int ttl, const sockaddr_in* addr, int len, int count);
