#include "qd/gw/outbox.h"

#include <sys/socket.h>

#include <cerrno>

namespace {

// Sends as much of data as the socket takes now: the bytes taken, or -1 (errno tells).
ssize_t send_now(int fd, std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

stream_outbox::state stream_outbox::send(int fd, std::span<const uint8_t> data) {
    if (!empty()) {
        pending_.insert(pending_.end(), data.begin(), data.end());
        return flush(fd);
    }
    ssize_t n = send_now(fd, data);
    if (n < 0) return state::failed;
    if (static_cast<size_t>(n) == data.size()) return state::done;
    pending_.assign(data.begin() + n, data.end());
    sent_ = 0;
    return settle();
}

stream_outbox::state stream_outbox::flush(int fd) {
    if (empty()) return state::done;
    ssize_t n = send_now(fd, std::span<const uint8_t>(pending_).subspan(sent_));
    if (n < 0) return state::failed;
    sent_ += static_cast<size_t>(n);
    if (empty()) {
        clear();
        return state::done;
    }
    // The peer's time runs from its last progress.
    if (n > 0 || !stall_timer_ || !timer_is_armed(stall_timer_.get())) return settle();
    return state::waiting;
}

stream_outbox::state stream_outbox::settle() {
    if (!stall_timer_)
        stall_timer_.reset(
            _create_timer(kStalledPeerMs, owner_, on_stall_, "stream_outbox_stalled"));
    if (stall_timer_) start_timer(stall_timer_.get(), 1);
    // Take back the room of what went already, once it is the larger part.
    if (sent_ > 4096 && sent_ * 2 > pending_.size()) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent_));
        sent_ = 0;
    }
    return state::waiting;
}

void stream_outbox::clear() {
    pending_.clear();
    if (pending_.capacity() > 65536) pending_.shrink_to_fit();
    sent_ = 0;
    if (stall_timer_) stop_timer(stall_timer_.get());
}
