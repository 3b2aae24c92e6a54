#include "framework/sockreg.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "framework/btrace/btrace.h"
#include "framework/log.h"
#include "framework/loop.h"
#include "framework/sched.h"

namespace {

struct sock_entry {
    void* arg = nullptr;
    sock_callback callback = nullptr;
    const char* name = nullptr;  // the callback's symbol name, when known
};

constexpr std::size_t kGrowth = 16;

// Slot 0 of the poll records is the loop's wake pipe; entry i lives in slot i + 1.
//
// The records are waited on through an epoll set that mirrors them, so that a wait costs what
// is ready rather than what is registered (qd keeps some sixty descriptors, most of them quiet
// listeners). The set is brought up to date before each wait for the descriptors whose entries
// changed; what epoll reports is written back into the records' returned events, so that the
// dispatch sees exactly what poll would have given. A descriptor that epoll refuses (a regular
// file) makes the waits use poll itself while it is registered.
struct Registry {
    std::vector<pollfd> fds{pollfd{-1, POLLIN, 0}};
    std::vector<sock_entry> entries;
    std::size_t capacity = 0;
    int pending_removals = 0;
    int epfd = -2;  // -2 not yet made, -1 unusable
    int wake_in_set = -1;
    std::unordered_set<int> touched;           // descriptors whose entries changed
    std::unordered_map<int, uint32_t> in_set;  // descriptor -> events it is in the set for
    std::unordered_set<int> refused;           // registered descriptors epoll refuses
    std::unordered_set<int> invalid;           // descriptors found closed at the update
    bool rebuild = false;  // the set reported what no record asks for: make it anew
    // Records by descriptor (first slot, then the next slot of the same descriptor), remade
    // after the records change; and the slots the last epoll wait made ready, in order.
    std::vector<int> first_of_fd;
    std::vector<int> next_of_slot;
    bool index_stale = true;
    std::vector<std::size_t> marked;
    bool marked_valid = false;  // the last wait was an epoll wait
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

void touch(Registry& r, int fd) {
    r.index_stale = true;
    try {
        r.touched.insert(fd);
    } catch (const std::bad_alloc&) {
        r.epfd = -1;  // the set can no longer be trusted: poll from now on
    }
}

void mark_removed(Registry& r, std::size_t i) {
    touch(r, r.fds[i + 1].fd);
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
        touch(r, fd);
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
    touch(r, fd);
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
    r.index_stale = true;
    r.marked_valid = false;
}

namespace {

// A forked child has the parent's set: it makes its own (every registered descriptor again).
void start_again(Registry& r) {
    if (r.epfd >= 0) ::close(r.epfd);
    r.epfd = -2;
    r.wake_in_set = -1;
    r.in_set.clear();
    r.rebuild = false;
    for (std::size_t i = 1; i < r.fds.size(); ++i)
        if (r.fds[i].fd >= 0) r.touched.insert(r.fds[i].fd);
}

void forked_child() {
    Registry& r = reg();
    if (r.epfd >= 0) start_again(r);
}

// Brings the epoll set up to date with the records of the touched descriptors. False when the
// waits must use poll.
bool update_set(Registry& r) {
    if (r.rebuild) start_again(r);
    if (r.epfd == -2) {
        r.epfd = ::epoll_create1(EPOLL_CLOEXEC);
        static bool hooked = ::pthread_atfork(nullptr, nullptr, forked_child) == 0;
        if (!hooked && r.epfd >= 0) {
            ::close(r.epfd);
            r.epfd = -1;
        }
    }
    if (r.epfd < 0) return false;
    int wake = loop_wake_fd();
    if (wake != r.wake_in_set) {
        if (r.wake_in_set >= 0) ::epoll_ctl(r.epfd, EPOLL_CTL_DEL, r.wake_in_set, nullptr);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake;
        r.wake_in_set =
            (wake >= 0 && ::epoll_ctl(r.epfd, EPOLL_CTL_ADD, wake, &ev) == 0) ? wake : -1;
    }
    if (!r.touched.empty()) {
        std::unordered_map<int, uint32_t> wanted;
        for (int fd : r.touched) wanted[fd] = 0;
        for (std::size_t i = 1; i < r.fds.size(); ++i) {
            auto it = wanted.find(r.fds[i].fd);
            if (it != wanted.end()) it->second |= static_cast<uint16_t>(r.fds[i].events);
        }
        for (auto [fd, events] : wanted) {
            // Removed and added again: the descriptor may now be another file.
            if (r.in_set.erase(fd) != 0) ::epoll_ctl(r.epfd, EPOLL_CTL_DEL, fd, nullptr);
            r.refused.erase(fd);
            r.invalid.erase(fd);
            if (events == 0) continue;
            epoll_event ev{};
            ev.events = events;
            ev.data.fd = fd;
            if (::epoll_ctl(r.epfd, EPOLL_CTL_ADD, fd, &ev) == 0) {
                r.in_set[fd] = events;
            } else if (errno == EBADF) {
                r.invalid.insert(fd);
            } else {
                r.refused.insert(fd);
            }
        }
        r.touched.clear();
    }
    return r.refused.empty();
}

void build_index(Registry& r) {
    r.first_of_fd.assign(r.first_of_fd.size(), -1);
    r.next_of_slot.assign(r.entries.size(), -1);
    for (std::size_t i = r.entries.size(); i-- > 0;) {
        int fd = r.fds[i + 1].fd;
        if (fd < 0) continue;
        if (static_cast<std::size_t>(fd) >= r.first_of_fd.size())
            r.first_of_fd.resize(static_cast<std::size_t>(fd) + 1, -1);
        r.next_of_slot[i] = r.first_of_fd[static_cast<std::size_t>(fd)];
        r.first_of_fd[static_cast<std::size_t>(fd)] = static_cast<int>(i);
    }
    r.index_stale = false;
}

// Sets the returned events of every live record of fd; the records that became ready.
int mark_ready(Registry& r, int fd, short events) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= r.first_of_fd.size()) return 0;
    int n = 0;
    for (int i = r.first_of_fd[static_cast<std::size_t>(fd)]; i >= 0;
         i = r.next_of_slot[static_cast<std::size_t>(i)]) {
        pollfd& p = r.fds[static_cast<std::size_t>(i) + 1];
        short rev = static_cast<short>(events & (p.events | POLLERR | POLLHUP | POLLNVAL));
        if (rev != 0 && p.revents == 0) {
            ++n;
            r.marked.push_back(static_cast<std::size_t>(i));
        }
        p.revents = static_cast<short>(p.revents | rev);
    }
    return n;
}

int plain_poll(Registry& r, int timeout_ms) {
    r.marked_valid = false;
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

}  // namespace

int sockreg_poll(int timeout_ms) {
    Registry& r = reg();
    bool use_set = false;
    try {
        use_set = update_set(r);
    } catch (const std::bad_alloc&) {
        r.epfd = -1;
    }
    if (!use_set) return plain_poll(r, timeout_ms);
    if (r.marked_valid) {
        for (std::size_t i : r.marked)
            if (i + 1 < r.fds.size()) r.fds[i + 1].revents = 0;
    } else {
        for (std::size_t i = 1; i < r.fds.size(); ++i) r.fds[i].revents = 0;
    }
    r.marked.clear();
    r.marked_valid = true;
    if (r.index_stale) build_index(r);
    int n = 0;
    // Descriptors already closed when they were registered are reported at once, as poll does.
    for (int fd : r.invalid) n += mark_ready(r, fd, POLLNVAL);
    constexpr int kEvents = 64;
    epoll_event ev[kEvents];
    int got = ::epoll_wait(r.epfd, ev, kEvents, n > 0 ? 0 : timeout_ms);
    if (got < 0) return n > 0 ? n : -1;
    for (int k = 0; k < got; ++k) {
        int fd = ev[k].data.fd;
        if (fd == r.wake_in_set) {
            loop_wake_drain();
            continue;
        }
        int m = mark_ready(r, fd, static_cast<short>(ev[k].events));
        // An item of a file that is no longer registered under that number (closed while a
        // duplicate of it lives on) would be reported for ever: the set is made anew.
        if (m == 0 && r.in_set.count(fd) == 0) r.rebuild = true;
        n += m;
    }
    // The dispatch goes through the ready records in registry order, as after poll.
    if (r.marked.size() > 1) std::sort(r.marked.begin(), r.marked.end());
    return n;
}

namespace {

void dispatch_slot(Registry& r, std::size_t i, int* handled) {
    pollfd& p = r.fds[i + 1];
    short rev = p.revents;
    if (rev == 0) return;
    if (p.fd < 0) {  // removed during this pass
        p.revents = 0;
        ++*handled;
        return;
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
    ++*handled;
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

}  // namespace

void dispatch_sock_events(int ready) {
    Registry& r = reg();
    int handled = 0;
    if (r.marked_valid) {
        // Slots do not move during a dispatch; the list is taken first, as a callback may wait.
        std::vector<std::size_t> slots;
        slots.swap(r.marked);
        std::size_t k = 0;
        for (; handled < ready && k < slots.size(); ++k)
            if (slots[k] < r.entries.size()) dispatch_slot(r, slots[k], &handled);
        // Records left undispatched are cleared by the next wait.
        for (; k < slots.size(); ++k) r.marked.push_back(slots[k]);
        slots.clear();
        // Every record dispatched has its returned events cleared again, so the next wait has
        // nothing to clear but what a wait inside a callback may have left marked.
        if (r.marked.empty()) r.marked.swap(slots);  // keeps its room for the next wait
        return;
    }
    for (std::size_t i = 0; handled < ready && i < r.entries.size(); ++i)
        dispatch_slot(r, i, &handled);
}
