// vub's SIP socket through a relay server: the binding at start-up (the configured servers in
// turn, up to 5 attempts each), the phone's relay socket, its 30 s keepalive, and the SIP
// socket's send and receive through it.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>

#include "vub/core/cmdline.h"
#include "vub/core/ksock.h"

struct relay;

// Binds a relay socket for the record's relay server list. 0 with *out bound; -1 when no relay
// socket object can be made; when no server could be bound, "cannot bind relay socket!" and
// exit_fn(-1) (-2 is returned should exit_fn return).
int vub_relay_bind(const cmd_cfg& cfg, relay** out, void (*exit_fn)(int));

// The phone's relay socket (null without a relay).
relay* vub_relay();
// Whether fd is the relay socket's descriptor.
bool vub_relay_fd(int fd);

// Timer callback (every 30000 ms): one keepalive round; a failure ends the process with -1.
int vub_relay_keepalive(void* arg);
// ksock send callback of the SIP socket through the relay: one queued datagram, no scrambler.
int vub_relay_send(ksock* entry);
// One datagram from the relay: the payload length, or -1 with errno (EAGAIN for a keepalive).
ssize_t vub_relay_recvfrom(void* buf, size_t len, sockaddr_in* from);
