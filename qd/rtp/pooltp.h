// What the pooled RTP transports (relay and STUN) share: a pool of sessions made at start-up,
// each holding a ready pair of sockets, and a transport that takes one session for its call.
#pragma once

#include <errno.h>

#include <new>

#include "qd/rtp/transport.h"

// A pool: the head of its list of sessions, newest first.
template <class Session>
struct rtp_session_pool {
    Session* head = nullptr;
};

// Allocates the empty pool into *pool, then puts count sessions from make() at the head of its
// list one after the other. 0, or -1 when the pool or a session (make() gives null) cannot be
// made; the sessions made so far stay on the list.
template <class Session, class Make>
int rtp_session_pool_fill(rtp_session_pool<Session>** pool, int count, Make make) {
    *pool = new (std::nothrow) rtp_session_pool<Session>;
    if (*pool == nullptr) return -1;
    for (int i = 0; i < count; ++i) {
        Session* s = make();
        if (s == nullptr) return -1;
        s->next = (*pool)->head;
        (*pool)->head = s;
    }
    return 0;
}

// A transport whose sockets belong to a session taken from a pool.
template <class Session>
class rtp_pooled_transport : public rtp_transport {
  public:
    Session* session() const { return session_; }

  protected:
    using pool_type = rtp_session_pool<Session>;
    // Takes a session with alloc and holds it: 0, -EAGAIN when there is no pool (the transport
    // was not chosen at start-up), -EBUSY when the pool has no session to give.
    int take_session(pool_type* pool, Session* (*alloc)(pool_type*)) {
        if (pool == nullptr) return -EAGAIN;
        Session* s = alloc(pool);
        if (s == nullptr) return -EBUSY;
        session_ = s;
        return 0;
    }
    Session* session_ = nullptr;
};
