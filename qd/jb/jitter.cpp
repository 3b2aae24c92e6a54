#include "qd/jb/jitter.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "framework/log.h"
#include "framework/timer.h"

namespace {

std::unique_ptr<jb_slot> make_slot(int capacity) {
    std::unique_ptr<jb_slot> s(new (std::nothrow) jb_slot);
    if (!s) return nullptr;
    try {
        s->bytes.resize(static_cast<size_t>(capacity));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    s->capacity = static_cast<uint16_t>(capacity);
    return s;
}

}  // namespace

int jitter_buffer::init(int min_ms, int max_ms, int capacity, clock_fn clock) {
    if (capacity < 0 || capacity > 0xFFFF) return -1;
    min_ = min_ms;
    max_ = max_ms;
    target_ = min_ms <= 60 ? 60 : min_ms * 3 / 2;
    jitter16_ = int64_t{target_} * 128;
    resync_ = true;
    ref_arrival_ = ref_ts_ = 0;
    oldest_ = newest_ = 0;
    last_ = nullptr;
    clock_ = clock ? std::move(clock)
                   : clock_fn([] { return static_cast<uint32_t>(timer_now() / 1000); });
    for (auto& r : ring_) {
        r = make_slot(capacity);
        if (!r) return -1;
    }
    spare_ = make_slot(capacity);
    if (!spare_) return -1;
    spare_->in_use = 1;
    return 0;
}

void jitter_buffer::flush() {
    oldest_ = newest_ = 0;
    for (auto& r : ring_) r->in_use = 0;
    last_ = nullptr;
    resync_ = true;
}

void jitter_buffer::enter_ring() {
    auto& slot = ring_[spare_->seq % kRing];
    if (slot.get() == last_) last_ = nullptr;  // the consumer's slot is about to be reused
    slot.swap(spare_);
    spare_->in_use = 1;
    spare_->flags = 0;
}

void jitter_buffer::insert_current() {
    jb_slot* f = spare_.get();
    f->arrival = clock_();
    f->in_use = 1;
    uint16_t s = f->seq;
    if (f->length > f->capacity) {  // the caller wrote past the slot: nothing of it is trusted
        DLOG(0, "frame seq=%d of %d bytes does not fit %d", s, f->length, f->capacity);
        return;
    }

    if (oldest_ == newest_ && !at(oldest_)->in_use) {
        ref_arrival_ = f->arrival;
        ref_ts_ = f->timestamp;
        enter_ring();
        oldest_ = newest_ = s;
        DLOG(1, "restart");
        return;
    }

    int16_t d = static_cast<int16_t>(s - oldest_);
    if (d < 0) {
        if (static_cast<uint16_t>(newest_ - s) > kRing) {
            DLOG(1, "very old frame seq=%d/newest=%d", s, newest_);
            return;
        }
        enter_ring();
        oldest_ = s;
    } else if (static_cast<int16_t>(s - newest_) <= 0) {
        enter_ring();
    } else {
        if (d > kRing) {
            DLOG(1, "very new frame seq=%d/oldest=%d", s, oldest_);
            flush();
            return;
        }
        enter_ring();
        newest_ = s;
    }

    // The frame now sits in the ring at its index.
    const jb_slot* in = at(s);
    int64_t D = (int64_t{static_cast<int32_t>(in->arrival - ref_arrival_)}) * 8 -
                int64_t{static_cast<int32_t>(in->timestamp - ref_ts_)};
    jitter16_ += std::llabs(D) - ((jitter16_ + 8) >> 4);
    int64_t estimate = jitter16_ / 16 / 8;
    int64_t diff = estimate - target_;
    if (diff < -10) {
        if (target_ > min_) target_ = std::max(min_, target_ - 2);
    } else if (diff > 8) {
        if (target_ < max_) target_ = std::min(max_, target_ + 4);
    }
    ref_arrival_ = in->arrival;
    ref_ts_ = in->timestamp;
}

jb_slot* jitter_buffer::first_in_use() const {
    for (uint16_t i = oldest_;; ++i) {
        jb_slot* s = at(i);
        if (s->in_use && s->seq == i) return s;
        if (i == newest_ || static_cast<uint16_t>(i - oldest_) >= kRing) return nullptr;
    }
}

int jitter_buffer::deliver(jb_slot* s, uint32_t now) {
    oldest_ = s->seq;
    last_ = s;
    if (static_cast<int32_t>(now - s->arrival) - target_ > 160) s->flags |= JB_LATE;
    return 1;
}

int jitter_buffer::load(uint32_t playout_ts) {
    if (last_) {
        last_->in_use = 0;
        last_ = nullptr;
    }
    if (!at(newest_)->in_use) {
        resync_ = true;
        return 0;
    }
    uint32_t now = clock_();
    jb_slot* f = nullptr;
    if (!resync_) {
        f = first_in_use();
        if (!f) {
            resync_ = true;
            return 0;
        }
        int32_t t = static_cast<int32_t>(f->timestamp - playout_ts);
        if (std::abs(static_cast<int64_t>(t)) > 65536) {
            resync_ = true;
        } else {
            if (t > 32) return 0;
            return deliver(f, now);
        }
    }
    f = first_in_use();
    if (!f) return 0;
    int32_t span_ms = static_cast<int32_t>(at(newest_)->timestamp - f->timestamp) / 8;
    int32_t waited = static_cast<int32_t>(now - f->arrival);
    if (span_ms < target_ && waited < target_) return 0;
    resync_ = false;
    return deliver(f, now);
}

std::unique_ptr<jitter_buffer> jitter_buffer_create(int min_ms, int max_ms, int capacity,
                                                    jitter_buffer::clock_fn clock) {
    std::unique_ptr<jitter_buffer> jb(new (std::nothrow) jitter_buffer);
    if (!jb || jb->init(min_ms, max_ms, capacity, std::move(clock)) < 0) return nullptr;
    return jb;
}
