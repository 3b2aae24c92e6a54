#include "framework/sockreg.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <cstddef>
#include <new>
#include <vector>

#include "framework/log.h"
#include "framework/loop.h"
#include "framework/sched.h"
#include "framework/btrace/btrace.h"

namespace {

struct sock_entry {
    void* arg = nullptr;
    sock_callback callback = nullptr;
    const char* name = nullptr;  // the callback's symbol name, when known
};

constexpr std::size_t kGrowth = 16;

// Slot 0 of the poll records is the loop's wake pipe; entry i lives in slot i + 1.
struct Registry {
    std::vector<pollfd> fds{pollfd{-1, POLLIN, 0}};
    std::vector<sock_entry> entries;
    std::size_t capacity = 0;
    int pending_removals = 0;
};

Registry& reg() {
    static Registry r;
    return r;
}

int find_entry(const Registry& r, int fd, void* arg, sock_callback cb) {
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
        if (r.fds[i + 1].fd == fd && r.entries[i].arg == arg && r.entries[i].callback == cb)
            return static_cast<int>(i);
    }
    return -1;
}

void mark_removed(Registry& r, std::size_t i) {
    r.fds[i + 1].fd = -1;
    r.fds[i + 1].events = 0;
    ++r.pending_removals;
}

// Whether unread bytes wait on fd (a hung-up link may still hold its peer's last data).
bool bytes_left(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

// Readers also learn when the peer has ended its stream.
short poll_events(int events) {
    if (events & SOCK_EV_READ) events |= POLLRDHUP;
    return static_cast<short>(events);
}

const char* name_or_unknown(const char* name) {
    return name ? name : "(unknown)";
}

}  // namespace

int register_sock(int fd, int events, void* arg, sock_callback callback) {
    Registry& r = reg();
    if (fd < 0) return -1;
    short wanted = poll_events(events);
    int at = find_entry(r, fd, arg, callback);
    if (at >= 0) {
        r.fds[static_cast<std::size_t>(at) + 1].events = wanted;
        return at;
    }
    try {
        if (r.entries.size() == r.capacity) {
            r.fds.reserve(r.capacity + kGrowth + 1);
            r.entries.reserve(r.capacity + kGrowth);
            r.capacity += kGrowth;
        }
        r.fds.push_back(pollfd{fd, wanted, 0});
        r.entries.push_back(sock_entry{arg, callback, addr_to_name(code_address(callback))});
    } catch (const std::bad_alloc&) {
        if (r.fds.size() > r.entries.size() + 1) r.fds.pop_back();
        return -1;
    }
    return static_cast<int>(r.entries.size());
}

int unregister_sock(int fd, void* arg, sock_callback callback) {
    Registry& r = reg();
    if (fd < 0) return -1;
    int at = find_entry(r, fd, arg, callback);
    if (at < 0) return -1;
    mark_removed(r, static_cast<std::size_t>(at));
    return 0;
}

void unregister_object(void* arg) {
    Registry& r = reg();
    for (std::size_t i = 0; i < r.entries.size(); ++i)
        if (r.entries[i].arg == arg && r.fds[i + 1].fd >= 0) mark_removed(r, i);
    scheduler_delete_all(&__app_thread_scheduler, arg);
}

int sock_registry_size() {
    return static_cast<int>(reg().entries.size());
}

bool sock_is_registered(int fd, void* arg, sock_callback callback) {
    return fd >= 0 && find_entry(reg(), fd, arg, callback) >= 0;
}

void pfd_defragment() {
    Registry& r = reg();
    if (r.pending_removals == 0) return;
    std::size_t keep = 0;
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
        if (r.fds[i + 1].fd < 0) continue;
        if (keep != i) {
            r.fds[keep + 1] = r.fds[i + 1];
            r.entries[keep] = r.entries[i];
        }
        ++keep;
    }
    r.entries.resize(keep);
    r.fds.resize(keep + 1);
    r.pending_removals = 0;
}

int sockreg_poll(int timeout_ms) {
    Registry& r = reg();
    r.fds[0].fd = loop_wake_fd();
    r.fds[0].revents = 0;
    int n = ::poll(r.fds.data(), r.fds.size(), timeout_ms);
    if (n <= 0) return n;
    if (r.fds[0].revents != 0) {
        loop_wake_drain();
        r.fds[0].revents = 0;
        --n;
    }
    return n;
}

void dispatch_sock_events(int ready) {
    Registry& r = reg();
    int handled = 0;
    for (std::size_t i = 0; handled < ready && i < r.entries.size(); ++i) {
        pollfd& p = r.fds[i + 1];
        short rev = p.revents;
        if (rev == 0) continue;
        if (p.fd < 0) {  // removed during this pass
            p.revents = 0;
            ++handled;
            continue;
        }
        int fd = p.fd;
        sock_entry e = r.entries[i];
        int flags = 0;
        if (rev & (POLLIN | POLLPRI)) flags |= SOCK_EV_READ;
        if (rev & POLLOUT) flags |= SOCK_EV_WRITE;
        const void* addr = code_address(e.callback);
        if (rev & POLLERR) {
            flags |= SOCK_EV_ERROR;
            dlog(0, __func__, __FILE_NAME__, __LINE__, "Error: %d callback=%s:[%p]", fd,
                 name_or_unknown(e.name), addr);
        }
        if (rev & POLLHUP) {
            flags |= SOCK_EV_ERROR;
            dlog(0, __func__, __FILE_NAME__, __LINE__, "Hang up: %d callback=%s:[%p]", fd,
                 name_or_unknown(e.name), addr);
        }
        if (rev & POLLNVAL) {
            flags |= SOCK_EV_ERROR;
            dlog(0, __func__, __FILE_NAME__, __LINE__, "Invalid: %d callback=%s:[%p]", fd,
                 name_or_unknown(e.name), addr);
        }
        if (flags != 0 && e.callback != nullptr && log_function_enter(addr) != 0) {
            e.callback(e.arg, flags, fd);
            log_function_exit(addr);
        }
        // Positions do not move during a dispatch, so slot i is still this entry.
        r.fds[i + 1].revents = 0;
        ++handled;
        // A hung-up or invalid descriptor, or a stream whose peer has closed, stays ready for
        // ever: when its callback kept the entry although nothing is left to read, it is taken
        // out so that poll does not spin on it.
        bool closed = (rev & (POLLHUP | POLLRDHUP)) != 0;
        if (r.fds[i + 1].fd >= 0 && ((rev & POLLNVAL) || (closed && !bytes_left(fd)))) {
            dlog(0, __func__, __FILE_NAME__, __LINE__, "unregistered %d callback=%s:[%p]", fd,
                 name_or_unknown(e.name), addr);
            mark_removed(r, i);
        }
    }
}
