// Taking the connections of a listening socket. When accept fails for want of descriptors (or
// kernel memory), the connection stays queued and the socket stays readable; polled again at
// once, it would make the loop spin. Such a socket leaves the poll set for a moment and is tried
// again afterwards, until a descriptor is free.
#pragma once

#include <cstdint>

#include "framework/sockreg.h"
#include "framework/timer.h"

// How long a listening socket rests after accept found no descriptor.
inline constexpr uint32_t kAcceptPauseMs = 100;

class listen_socket {
  public:
    // The listening descriptor and its registry entry for read events (registered by the
    // owner, who also closes the descriptor).
    void bind(int fd, void* arg, sock_callback callback);
    // A new connection (non-blocking, close-on-exec), or -1 when there is none: nothing is
    // waiting, or accept failed (logged, at a limited rate; a want of descriptors or memory
    // takes the socket out of the poll set for kAcceptPauseMs).
    int accept();
    bool paused() const;

  private:
    static void resume(void* self);

    int fd_ = -1;
    void* arg_ = nullptr;
    sock_callback callback_ = nullptr;
    unique_timer resume_timer_;
};
