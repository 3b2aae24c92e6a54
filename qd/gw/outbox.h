// What a stream connection has to send and its peer has not taken yet. The owner of a
// connection with something waiting polls it for writability only: the peer's further requests
// stay in the socket until it takes what it was sent, so a peer that writes and never reads
// costs a bounded amount of memory. A peer that takes nothing for kStalledPeerMs is given up:
// the outbox calls its owner's stall callback.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "framework/timer.h"

inline constexpr uint32_t kStalledPeerMs = 30000;

class stream_outbox {
  public:
    enum class state {
        done,     // nothing waits
        waiting,  // the socket took part of it: the rest waits for writability
        failed,   // the connection is broken (errno tells)
    };

    // on_stall(owner) runs when a peer has taken nothing for kStalledPeerMs.
    stream_outbox(void* owner, timer_callback on_stall) : owner_(owner), on_stall_(on_stall) {}

    // Sends data after what waits already; what the socket does not take waits.
    state send(int fd, std::span<const uint8_t> data);
    // Sends what waits.
    state flush(int fd);
    bool empty() const { return sent_ == pending_.size(); }
    size_t waiting_bytes() const { return pending_.size() - sent_; }
    // Forgets what waits (the connection is closed).
    void clear();

  private:
    state settle();

    void* owner_;
    timer_callback on_stall_;
    std::vector<uint8_t> pending_;
    size_t sent_ = 0;
    unique_timer stall_timer_;
};
