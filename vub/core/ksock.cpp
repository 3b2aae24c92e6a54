#include "vub/core/ksock.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "vub/core/clock.h"
#include "vub/core/debug.h"
#include "vub/core/debuglimit.h"
#include "vub/core/resolver.h"

namespace {
uint64_t g_next_serial = 1;

int send_buf_list_destroy(void* data, klist_item*, klist_item*) {
    return send_buf_destroy(static_cast<send_buf*>(data));
}
int recv_buf_list_destroy(void* data, klist_item*, klist_item*) {
    return recv_buf_destroy(static_cast<recv_buf*>(data));
}
int header_destroy(obj_header* o) {
    return ksock_destroy(static_cast<ksock*>(o));
}
int header_destroy_send(obj_header* o) {
    return send_buf_destroy(static_cast<send_buf*>(o));
}
int header_destroy_recv(obj_header* o) {
    return recv_buf_destroy(static_cast<recv_buf*>(o));
}

send_buf* make_buf(ksock* entry, const void* data, size_t len, const void* addr,
                   socklen_t addrlen) {
    send_buf* b = send_buf_create(entry);
    if (b == nullptr) return nullptr;
    auto* p = static_cast<const uint8_t*>(data);
    if (len > 0) b->data.assign(p, p + len);
    if (addr != nullptr && addrlen > 0) {
        auto* a = static_cast<const uint8_t*>(addr);
        b->addr.assign(a, a + addrlen);
    }
    return b;
}
}  // namespace

int ksock_init(ksock* entry, obj_header* parent) {
    if (entry == nullptr) return -1;
    entry->type_name = "ksock";
    entry->parent = parent;
    entry->magic = OBJ_MAGIC_INIT;
    entry->destroy = header_destroy;
    entry->fd = -1;
    entry->serial = g_next_serial++;
    if (klist_init(&entry->recv_list, KLIST_UNSORTED, recv_buf_list_destroy, nullptr) != 0 ||
        klist_init(&entry->send_queue, KLIST_UNSORTED, send_buf_list_destroy, nullptr) != 0)
        return -1;
    return 0;
}

ksock* ksock_create(obj_header* parent) {
    auto* e = new (std::nothrow) ksock;
    if (e == nullptr) {
        kdebug("malloc error!");
        return nullptr;
    }
    ksock_init(e, parent);
    e->magic = OBJ_MAGIC_ALLOC;
    return e;
}

int ksock_destroy(ksock* entry) {
    if (entry == nullptr) return -1;
    klist_destroy(&entry->send_queue);
    klist_destroy(&entry->recv_list);
    if (entry->magic == OBJ_MAGIC_ALLOC) delete entry;
    return 0;
}

int ksock_cmp(void* data, const void* key, klist_item*) {
    auto* a = static_cast<const ksock*>(data);
    auto* b = static_cast<const ksock*>(key);
    if (a->fd > b->fd) return 1;
    if (a->fd < b->fd) return -1;
    return 0;
}

int ksock_list_destroy(void* data, klist_item*, klist_item*) {
    return ksock_destroy(static_cast<ksock*>(data));
}

int ksock_list_init(klist* list) {
    return klist_init(list, KLIST_ASCENDING, ksock_list_destroy, ksock_cmp);
}

send_buf* send_buf_create(obj_header* parent) {
    auto* b = new (std::nothrow) send_buf;
    if (b == nullptr) return nullptr;
    b->type_name = "send_buf";
    b->parent = parent;
    b->magic = OBJ_MAGIC_ALLOC;
    b->destroy = header_destroy_send;
    return b;
}

int send_buf_destroy(send_buf* buf) {
    if (buf == nullptr) return -1;
    buf->data.clear();
    buf->addr.clear();
    if (buf->magic == OBJ_MAGIC_ALLOC) delete buf;
    return 0;
}

recv_buf* recv_buf_create(obj_header* parent) {
    auto* b = new (std::nothrow) recv_buf;
    if (b == nullptr) return nullptr;
    b->type_name = "recv_buf";
    b->parent = parent;
    b->magic = OBJ_MAGIC_ALLOC;
    b->destroy = header_destroy_recv;
    return b;
}

int recv_buf_destroy(recv_buf* buf) {
    if (buf == nullptr) return -1;
    if (buf->magic == OBJ_MAGIC_ALLOC) delete buf;
    return 0;
}

ksock* ksock_find(const klist* list, int fd) {
    ksock key;
    key.fd = fd;
    return static_cast<ksock*>(klist_search(list, &key));
}

int ksock_register(klist* list, int fd, ksock_fn send_cb, ksock_fn recv_cb, ksock_fn error_cb,
                   void* arg) {
    ksock* e = ksock_create(nullptr);
    if (e == nullptr) return 0;
    e->fd = fd;
    e->send_cb = send_cb;
    e->recv_cb = recv_cb;
    e->error_cb = error_cb;
    e->arg = arg;
    if (klist_insert(list, e) != 0) {
        kdebug("insert error!");
        ksock_destroy(e);
    }
    return 0;
}

int ksock_unregister(klist* list, int fd) {
    ksock key;
    key.fd = fd;
    klist_delete(list, &key);
    return 0;
}

namespace {

log_limiter g_queue_full_log(5, 10000);

int64_t now_us() {
    const timeval t = kclock_now();
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

// Appends b to the entry's queue; a queue at its bound loses its oldest datagram.
int queue_buf(ksock* e, send_buf* b) {
    if (e->send_queue.count >= KSOCK_SEND_QUEUE_MAX) {
        send_buf_destroy(static_cast<send_buf*>(klist_pop(&e->send_queue)));
        kdebug_limited(g_queue_full_log, "send queue of socket=%d full, oldest datagram dropped",
                       e->fd);
    }
    return klist_push_back(&e->send_queue, b);
}

}  // namespace

int ksock_send(klist* list, int fd, const void* data, size_t len) {
    ksock* e = ksock_find(list, fd);
    if (e == nullptr || fd < 0) {
        kdebug("sock %d not found!", fd);
        return -1;
    }
    send_buf* b = make_buf(e, data, len, nullptr, 0);
    if (b == nullptr || queue_buf(e, b) != 0) {
        send_buf_destroy(b);
        return -1;
    }
    return 0;
}

int ksock_sendto(klist* list, int fd, const void* data, size_t len, const sockaddr* addr,
                 socklen_t addrlen) {
    ksock* e = ksock_find(list, fd);
    if (e == nullptr || fd < 0) {
        kdebug("not found!");
        return -1;
    }
    send_buf* b = make_buf(e, data, len, addr, addrlen);
    if (b == nullptr || queue_buf(e, b) != 0) {
        send_buf_destroy(b);
        return -1;
    }
    return 0;
}

int ksock_dns_sendto(klist* list, int fd, const void* data, size_t len, const char* host,
                     uint16_t port, resolver* res) {
    ksock* e = ksock_find(list, fd);
    if (e == nullptr || fd < 0) {
        kdebug("sock = %d not found!", fd);
        return -1;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    const uint32_t cached = resolver_lookup(res, host);
    if (cached != 0) {
        sin.sin_addr.s_addr = cached;
        ksock_sendto(list, fd, data, len, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        return 0;
    }
    send_buf* b = make_buf(e, data, len, &sin, sizeof sin);
    if (b == nullptr) return 0;
    b->owner_list = list;
    b->owner_serial = e->serial;
    if (resolver_go(res, host, b, send_buf_resolv) != 0) send_buf_destroy(b);
    return 0;
}

int send_buf_resolv(int status, uint32_t address, void* arg) {
    auto* b = static_cast<send_buf*>(arg);
    if (status != 0) {
        send_buf_destroy(b);
        return 0;
    }
    // The entry may have been closed and removed while the look-up ran: find it again by its
    // serial instead of trusting the parent pointer.
    ksock* owner = nullptr;
    if (b->owner_list != nullptr) {
        for (klist_item* it = b->owner_list->head; it != nullptr; it = it->next) {
            auto* e = static_cast<ksock*>(it->data);
            if (e->serial == b->owner_serial && e->fd >= 0) {
                owner = e;
                break;
            }
        }
    }
    if (owner == nullptr || b->addr.size() < sizeof(sockaddr_in)) {
        send_buf_destroy(b);
        return 0;
    }
    sockaddr_in sin{};
    std::memcpy(&sin, b->addr.data(), sizeof sin);
    sin.sin_addr.s_addr = address;
    std::memcpy(b->addr.data(), &sin, sizeof sin);
    b->parent = owner;
    if (queue_buf(owner, b) != 0) send_buf_destroy(b);
    return 0;
}

int ksock_send_first(ksock* entry) {
    auto* b = static_cast<send_buf*>(klist_pop(&entry->send_queue));
    if (b == nullptr) return 0;
    return ksock_send_buf(entry, b);
}

int ksock_send_buf(ksock* entry, send_buf* b) {
    ssize_t n;
    do {
        n = ::sendto(entry->fd, b->data.data(), b->data.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                     b->addr.empty() ? nullptr : reinterpret_cast<const sockaddr*>(b->addr.data()),
                     static_cast<socklen_t>(b->addr.size()));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) &&
        klist_push(&entry->send_queue, b) == 0) {
        // The peer has no room now: the datagram keeps its place for a later try.
        entry->send_retry_us = now_us() + KSOCK_SEND_RETRY_MS * 1000;
        return 0;
    }
    entry->send_retry_us = 0;
    send_buf_destroy(b);
    if (n < 0) {
        kdebug("send error:%s", std::strerror(errno));
        return -1;
    }
    return 0;
}

int ksock_run(klist* list, int timeout_ms) {
    if (list == nullptr) return -1;
    const int count = list->count;
    std::vector<pollfd> fds(static_cast<size_t>(count));
    // The entries of this pass, so that entries added by callbacks wait for the next pass.
    std::vector<ksock*> entries;
    entries.reserve(static_cast<size_t>(count));
    const int64_t now = now_us();
    int i = 0;
    for (klist_item* it = list->head; it != nullptr && i < count; it = it->next, ++i) {
        auto* e = static_cast<ksock*>(it->data);
        fds[i].fd = e->fd;
        fds[i].events = POLLIN;
        if (e->send_queue.count > 0) {
            if (e->send_retry_us > now) {
                // Wait out the retry time of a peer that had no room, without spinning.
                const int wait_ms = static_cast<int>((e->send_retry_us - now + 999) / 1000);
                if (timeout_ms < 0 || wait_ms < timeout_ms) timeout_ms = wait_ms;
            } else {
                fds[i].events |= POLLOUT;
            }
        }
        e->pfd = &fds[i];
        entries.push_back(e);
    }
    int r;
    do {
        r = ::poll(fds.data(), static_cast<nfds_t>(count), timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    for (size_t k = 0; k < entries.size(); ++k) {
        ksock* e = entries[k];
        const short ev = fds[k].revents;
        // An entry closed earlier in this pass (by its own callback or another's) gets no more
        // calls: its descriptor may already stand for something else.
        if (fds[k].fd < 0 || e->fd != fds[k].fd) continue;
        if ((ev & POLLIN) && e->recv_cb != nullptr) e->recv_cb(e);
        if ((ev & POLLOUT) && e->fd >= 0 && e->send_cb != nullptr) e->send_cb(e);
        if ((ev & (POLLERR | POLLHUP)) && e->fd >= 0 && e->error_cb != nullptr) e->error_cb(e);
    }
    for (ksock* e : entries) e->pfd = nullptr;
    ksock key;
    key.fd = -1;
    klist_delete(list, &key);
    return 0;
}
