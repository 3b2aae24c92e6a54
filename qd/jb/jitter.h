// Jitter buffer: reorders received RTP voice frames by sequence number, holds them for an
// adaptive playout delay and hands them out one at a time when the playout clock reaches their
// timestamp. Timestamps are in 8000 Hz units; the clock is read in milliseconds.
//
// The caller writes the next frame into spare() and calls insert_current(); load() makes the
// next due frame available as last_loaded() until the following load. All slots are allocated
// at creation; inserting and loading only move slot pointers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

struct jb_slot {
    uint8_t in_use = 0;
    uint8_t flags = 0;  // JB_LATE
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t arrival = 0;  // ms, set by the insert
    uint16_t length = 0;
    uint16_t capacity = 0;
    std::vector<uint8_t> bytes;  // capacity bytes

    std::span<uint8_t> frame() { return {bytes.data(), length}; }
};

inline constexpr uint8_t JB_LATE = 1;  // the frame came too late: skip it, do not play it

class jitter_buffer {
  public:
    static constexpr int kRing = 64;
    using clock_fn = std::function<uint32_t()>;  // milliseconds

    // Fills the buffer; -1 when a slot cannot be allocated. Without a clock the timer clock
    // of the main loop is read.
    int init(int min_ms, int max_ms, int capacity, clock_fn clock = {});
    void flush();

    // The slot the caller fills (seq, timestamp, length, bytes) before insert_current(). A
    // length above the slot's capacity makes the insert drop the frame.
    jb_slot& spare() { return *spare_; }
    void insert_current();
    // 1 when a frame is ready (last_loaded()), 0 when nothing is to be played now.
    int load(uint32_t playout_ts);
    jb_slot* last_loaded() const { return last_; }

    int target_delay() const { return target_; }
    int min_delay() const { return min_; }
    int max_delay() const { return max_; }
    int64_t jitter16() const { return jitter16_; }
    bool resyncing() const { return resync_; }
    uint16_t oldest() const { return oldest_; }
    uint16_t newest() const { return newest_; }

  private:
    jb_slot* at(uint16_t seq) const { return ring_[seq % kRing].get(); }
    // Swaps the spare into the ring at its index; the slot that comes out becomes the spare.
    void enter_ring();
    jb_slot* first_in_use() const;
    int deliver(jb_slot* s, uint32_t now);

    int min_ = 0, max_ = 0, target_ = 0;
    bool resync_ = true;
    uint32_t ref_arrival_ = 0, ref_ts_ = 0;
    int64_t jitter16_ = 0;
    uint16_t oldest_ = 0, newest_ = 0;
    std::unique_ptr<jb_slot> spare_;
    jb_slot* last_ = nullptr;
    std::unique_ptr<jb_slot> ring_[kRing];
    clock_fn clock_;
};

// The buffer, or null when memory runs out.
std::unique_ptr<jitter_buffer> jitter_buffer_create(int min_ms, int max_ms, int capacity,
                                                    jitter_buffer::clock_fn clock = {});
inline void jitter_buffer_destroy(std::unique_ptr<jitter_buffer>& jb) {
    jb.reset();
}
inline int jitter_buffer_init(jitter_buffer& jb, int min_ms, int max_ms, int capacity,
                              jitter_buffer::clock_fn clock = {}) {
    return jb.init(min_ms, max_ms, capacity, std::move(clock));
}
inline void jitter_buffer_flush(jitter_buffer& jb) {
    jb.flush();
}
inline void jitter_buffer_insert_current(jitter_buffer& jb) {
    jb.insert_current();
}
inline int jitter_buffer_load(jitter_buffer& jb, uint32_t playout_ts) {
    return jb.load(playout_ts);
}
