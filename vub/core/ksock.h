// The socket registry: every descriptor the main loop waits on, with its send, receive and error
// callbacks and its queue of datagrams to send. One poll pass per main-loop pass.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vub/core/object.h"

struct resolver;
struct ksock;
using ksock_fn = int (*)(ksock* entry);

struct ksock : obj_header {
    int fd = -1;  // -1: closed, removed by a later pass
    klist recv_list;
    klist send_queue;  // send_buf, in arrival order
    ksock_fn send_cb = nullptr;
    ksock_fn recv_cb = nullptr;
    ksock_fn error_cb = nullptr;
    void* arg = nullptr;
    pollfd* pfd = nullptr;  // meaningful only during a pass
    uint64_t serial = 0;    // unique per entry, so that late datagrams can find it again
    // A datagram the peer had no room for waits at the head of the queue until this time (us on
    // the agent's clock); 0: no wait. An unconnected datagram socket polls writable even while
    // the peer's queue is full, so the retry is timed instead of polled.
    int64_t send_retry_us = 0;
};

// Datagrams an entry keeps queued for a peer that takes none; beyond it the oldest is dropped.
inline constexpr int KSOCK_SEND_QUEUE_MAX = 512;
// Wait before a datagram the peer had no room for is tried again.
inline constexpr int KSOCK_SEND_RETRY_MS = 5;

// One queued datagram.
struct send_buf : obj_header {
    std::vector<uint8_t> data;
    std::vector<uint8_t> addr;  // empty for a connected socket
    // Where a datagram waiting for a name look-up goes once the address is known.
    klist* owner_list = nullptr;
    uint64_t owner_serial = 0;
};

struct recv_buf : obj_header {
    std::vector<uint8_t> data;
    std::vector<uint8_t> addr;
};

int ksock_init(ksock* entry, obj_header* parent);
ksock* ksock_create(obj_header* parent);
int ksock_destroy(ksock* entry);
int ksock_cmp(void* data, const void* key, klist_item* item);
// List callback: destroys a ksock.
int ksock_list_destroy(void* data, klist_item* next, klist_item* item);
// Prepares an empty socket list (ascending by descriptor).
int ksock_list_init(klist* list);

send_buf* send_buf_create(obj_header* parent);
int send_buf_destroy(send_buf* buf);
recv_buf* recv_buf_create(obj_header* parent);
int recv_buf_destroy(recv_buf* buf);

ksock* ksock_find(const klist* list, int fd);
int ksock_register(klist* list, int fd, ksock_fn send_cb, ksock_fn recv_cb, ksock_fn error_cb,
                   void* arg);
int ksock_unregister(klist* list, int fd);
int ksock_send(klist* list, int fd, const void* data, size_t len);
int ksock_sendto(klist* list, int fd, const void* data, size_t len, const sockaddr* addr,
                 socklen_t addrlen);
int ksock_dns_sendto(klist* list, int fd, const void* data, size_t len, const char* host,
                     uint16_t port, resolver* res);
int send_buf_resolv(int status, uint32_t address, void* send_buf);
// Takes the first queued datagram of the entry and sends it (the usual send callback body);
// 0, or -1 after "send error:%s" (the datagram is dropped). A peer without room for it keeps it
// queued for a later try.
int ksock_send_first(ksock* entry);
// Sends the datagram b taken from the entry's queue and destroys it; 0, or -1 after
// "send error:%s". When the peer has no room (EAGAIN, ENOBUFS) b goes back to the head of the
// queue and is tried again KSOCK_SEND_RETRY_MS later; 0.
int ksock_send_buf(ksock* entry, send_buf* b);
int ksock_run(klist* list, int timeout_ms);
