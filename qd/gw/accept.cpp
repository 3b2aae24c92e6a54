#include "qd/gw/accept.h"

#include <sys/socket.h>

#include <cerrno>

#include "framework/log.h"
#include "framework/ratelimit.h"

namespace {

// A peer that opens connection after connection can cause these lines.
log_limiter g_accept_log(10, 60000);

bool for_want_of_resources(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

void listen_socket::bind(int fd, void* arg, sock_callback callback) {
    fd_ = fd;
    arg_ = arg;
    callback_ = callback;
}

bool listen_socket::paused() const {
    return resume_timer_ && timer_is_armed(resume_timer_.get());
}

int listen_socket::accept() {
    int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) return c;
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return -1;
    errno = err;
    DLOG_LIMITED(g_accept_log, 0, "accept on %d: %m", fd_);
    if (!for_want_of_resources(err)) return -1;
    if (!resume_timer_)
        resume_timer_.reset(_create_timer(kAcceptPauseMs, this, resume, "listen_socket_resume"));
    if (!resume_timer_) return -1;  // no memory for the timer: the socket stays polled
    unregister_sock(fd_, arg_, callback_);
    start_timer(resume_timer_.get(), 1);
    errno = err;
    return -1;
}

void listen_socket::resume(void* self) {
    auto* l = static_cast<listen_socket*>(self);
    if (register_sock(l->fd_, SOCK_EV_READ, l->arg_, l->callback_) < 0) {
        LOGFAIL(0);
        start_timer(l->resume_timer_.get(), 1);
    }
}
