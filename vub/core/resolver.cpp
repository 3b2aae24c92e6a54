#include "vub/core/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <vector>

#include "vub/core/clock.h"
#include "vub/core/debug.h"
#include "vub/core/krandom.h"
#include "vub/core/scratch.h"

namespace {
int lookup_destroy_cb(void* data, klist_item*, klist_item*) {
    delete static_cast<lookup_item*>(data);
    return 0;
}
int wait_destroy_cb(void* data, klist_item*, klist_item*) {
    delete static_cast<wait_item*>(data);
    return 0;
}
int header_destroy(obj_header* o) {
    return resolver_destroy(static_cast<resolver*>(o));
}

// Adds or renews the entry of name in list (one entry per name). A full list first loses the
// expiring entry nearest its end (entries that never expire are not counted and stay).
void list_put(resolver* r, klist* list, int max, const std::string& name, uint32_t addr,
              long expiry) {
    lookup_item key;
    key.name = name;
    if (auto* found = static_cast<lookup_item*>(klist_search(list, &key))) {
        found->addr = addr;
        if (found->expiry != 0) found->expiry = expiry;
        return;
    }
    int expiring = 0;
    lookup_item* soonest = nullptr;
    for (klist_item* it = list->head; it != nullptr; it = it->next) {
        auto* e = static_cast<lookup_item*>(it->data);
        if (e->expiry == 0) continue;
        ++expiring;
        if (soonest == nullptr || e->expiry < soonest->expiry) soonest = e;
    }
    if (expiry != 0 && expiring >= max && soonest != nullptr)
        klist_delete_ex(list, soonest,
                        [](void* d, const void* k, klist_item*) { return d == k ? 0 : 1; });
    auto* item = new (std::nothrow) lookup_item;
    if (item == nullptr) return;
    item->type_name = "lookup_item";
    item->parent = r;
    item->magic = OBJ_MAGIC_ALLOC;
    item->name = name;
    item->addr = addr;
    item->expiry = expiry;
    if (klist_insert(list, item) != 0) delete item;
}

void cache_add(resolver* r, const std::string& name, uint32_t addr, long expiry) {
    list_put(r, &r->cache, RESOLVER_MAX_CACHE, name, addr, expiry);
}

void failed_add(resolver* r, const std::string& name) {
    list_put(r, &r->failed, RESOLVER_MAX_FAILED, name, 0,
             kclock_seconds() + RESOLVER_FAILED_SECONDS);
}

// Takes every waiting look-up of name off the list and calls it back with status (1: failed).
void fail_waiting(resolver* r, const std::string& name) {
    while (auto* w = static_cast<wait_item*>(
               klist_remove_get(&r->waiting, name.c_str(), [](void* d, const void* k, klist_item*) {
                   return strcasecmp(static_cast<wait_item*>(d)->name.c_str(),
                                     static_cast<const char*>(k)) == 0
                              ? 0
                              : 1;
               }))) {
        if (w->cb != nullptr) w->cb(1, 0, w->arg);
        delete w;
    }
}

// The waiting look-up of name whose query is out, or null.
wait_item* outstanding(const resolver* r, const std::string& name) {
    for (klist_item* it = r->waiting.head; it != nullptr; it = it->next) {
        auto* w = static_cast<wait_item*>(it->data);
        if (w->sent != 0 && w->name == name) return w;
    }
    return nullptr;
}

// Reads the lines of a file; lines of 100 characters or more (newline counted) are reported
// through too_long and passed over.
template <typename F>
int for_lines(const char* path, const char* what, const char* too_long, F&& fn) {
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        kdebug("open %s file error:%s", what, std::strerror(errno));
        return -1;
    }
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) >= 0) {
        if (n >= 100) {
            kdebug("%s", too_long);
            continue;
        }
        std::istringstream words(line);
        std::string first, second;
        words >> first >> second;
        if (!fn(line, first, second)) break;
    }
    std::free(line);
    std::fclose(f);
    return 0;
}

int server_count(const resolver* r) {
    int n = 0;
    while (n < RESOLVER_MAX_SERVERS && r->servers[n].sin_addr.s_addr != 0) ++n;
    return n;
}

bool from_server(const resolver* r, const sockaddr_in& src) {
    if (src.sin_family != AF_INET) return false;
    for (int i = 0; i < server_count(r); ++i)
        if (r->servers[i].sin_addr.s_addr == src.sin_addr.s_addr &&
            r->servers[i].sin_port == src.sin_port)
            return true;
    return false;
}

// A decoded A answer: first address, host name and aliases.
struct a_answer {
    uint32_t addr = 0;
    std::vector<std::string> names;
};

bool decode_a(const unsigned char* buf, size_t len, a_answer& out) {
    hostent* host = nullptr;
    if (len > static_cast<size_t>(INT32_MAX)) return false;
    if (ares_parse_a_reply(buf, static_cast<int>(len), &host, nullptr, nullptr) != ARES_SUCCESS ||
        host == nullptr)
        return false;
    bool ok = host->h_addrtype == AF_INET && host->h_length == 4 && host->h_addr_list != nullptr &&
              host->h_addr_list[0] != nullptr;
    if (ok) {
        std::memcpy(&out.addr, host->h_addr_list[0], 4);
        if (host->h_name != nullptr) out.names.emplace_back(host->h_name);
        for (char** a = host->h_aliases; a != nullptr && *a != nullptr; ++a)
            out.names.emplace_back(*a);
    }
    ares_free_hostent(host);
    return ok;
}

bool names_hold(const a_answer& a, const std::string& name) {
    for (const auto& n : a.names)
        if (n == name) return true;
    return false;
}

// Builds the A query for name with id; empty when it cannot be built.
std::vector<unsigned char> make_query(const std::string& name, uint16_t id) {
    unsigned char* q = nullptr;
    int qlen = 0;
    std::vector<unsigned char> out;
    if (ares_mkquery(name.c_str(), ns_c_in, ns_t_a, id, 1, &q, &qlen) == ARES_SUCCESS &&
        q != nullptr) {
        out.assign(q, q + qlen);
    }
    if (q != nullptr) ares_free_string(q);
    return out;
}

uint16_t next_query_id() {
    return static_cast<uint16_t>(krandom32());
}
}  // namespace

bool dns_answer_matches(const unsigned char* buf, size_t len, uint16_t id, const char* name) {
    if (buf == nullptr || name == nullptr || len < NS_HFIXEDSZ) return false;
    const uint16_t rid = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
    if (rid != id || (buf[2] & 0x80) == 0) return false;
    const int qdcount = buf[4] << 8 | buf[5];
    if (qdcount != 1) return false;
    char* qname = nullptr;
    long enclen = 0;
    if (ares_expand_name(buf + NS_HFIXEDSZ, buf, static_cast<int>(len), &qname, &enclen) !=
        ARES_SUCCESS)
        return false;
    bool ok = strcasecmp(qname, name) == 0;
    ares_free_string(qname);
    const size_t qend = NS_HFIXEDSZ + static_cast<size_t>(enclen) + 4;
    if (!ok || qend > len) return false;
    const unsigned char* t = buf + NS_HFIXEDSZ + enclen;
    return (t[0] << 8 | t[1]) == ns_t_a && (t[2] << 8 | t[3]) == ns_c_in;
}

int lookup_item_cmp(void* data, const void* key, klist_item*) {
    auto* a = static_cast<const lookup_item*>(data);
    auto* b = static_cast<const lookup_item*>(key);
    const int c = a->name.compare(b->name);
    return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

// Key: pointer to the current clock seconds.
int lookup_item_timeout_cmp(void* data, const void* key, klist_item*) {
    auto* a = static_cast<const lookup_item*>(data);
    const long now = *static_cast<const long*>(key);
    return (a->expiry != 0 && a->expiry < now) ? 0 : 1;
}

// Key: a name text.
int wait_item_search_cmp(void* data, const void* key, klist_item*) {
    return static_cast<const wait_item*>(data)->name == static_cast<const char*>(key) ? 0 : 1;
}

int wait_item_timeout_cmp(void* data, const void* key, klist_item*) {
    const long now = *static_cast<const long*>(key);
    return static_cast<const wait_item*>(data)->deadline < now ? 0 : 1;
}

int resolver_init(resolver* r, obj_header* parent) {
    if (r == nullptr) return -1;
    r->type_name = "resolver";
    r->parent = parent;
    r->magic = OBJ_MAGIC_ALLOC;
    r->destroy = header_destroy;
    r->fd = -1;
    for (auto& s : r->servers) s = sockaddr_in{};
    if (klist_init(&r->cache, KLIST_ASCENDING, lookup_destroy_cb, lookup_item_cmp) != 0 ||
        klist_init(&r->failed, KLIST_ASCENDING, lookup_destroy_cb, lookup_item_cmp) != 0 ||
        klist_init(&r->waiting, KLIST_UNSORTED, wait_destroy_cb, wait_item_search_cmp) != 0)
        return -1;
    return 0;
}

resolver* resolver_create(obj_header* parent) {
    auto* r = new (std::nothrow) resolver;
    if (r == nullptr) return nullptr;
    resolver_init(r, parent);
    return r;
}

int resolver_destroy(resolver* r) {
    if (r == nullptr) return -1;
    klist_destroy(&r->cache);
    klist_destroy(&r->failed);
    klist_destroy(&r->waiting);
    return 0;
}

int resolver_start(resolver* r, const char* conf_path, const char* hosts_path) {
    if (r == nullptr || conf_path == nullptr) return -1;
    int n = server_count(r);
    int rc = for_lines(conf_path, "config", "the config line is too long!",
                       [&](const char*, const std::string& w1, const std::string& w2) {
                           in_addr a{};
                           if (strcasecmp(w1.c_str(), "nameserver") == 0 &&
                               inet_aton(w2.c_str(), &a) != 0 && a.s_addr != 0) {
                               r->servers[n].sin_family = AF_INET;
                               r->servers[n].sin_port = htons(53);
                               r->servers[n].sin_addr = a;
                               ++n;
                           }
                           return n < RESOLVER_MAX_SERVERS;
                       });
    if (rc != 0) return -1;
    if (hosts_path == nullptr) return 0;
    rc = for_lines(hosts_path, "hosts", "hosts file line too long!",
                   [&](const char* line, const std::string& w1, const std::string& w2) {
                       in_addr a{};
                       if (line[0] != '#' && !w2.empty() && inet_aton(w1.c_str(), &a) != 0)
                           cache_add(r, w2, a.s_addr, 0);
                       return true;
                   });
    if (rc != 0) return -1;
    r->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (r->fd < 0) {
        kdebug("create resolver socket error!");
        return -1;
    }
    return 0;
}

uint32_t resolver_lookup(const resolver* r, const char* name) {
    if (r == nullptr || name == nullptr) return 0;
    lookup_item key;
    key.name = name;
    auto* item = static_cast<lookup_item*>(klist_search(&r->cache, &key));
    return item != nullptr ? item->addr : 0;
}

bool resolver_failed(const resolver* r, const char* name) {
    if (r == nullptr || name == nullptr) return false;
    lookup_item key;
    key.name = name;
    auto* item = static_cast<lookup_item*>(klist_search(&r->failed, &key));
    return item != nullptr && item->expiry >= kclock_seconds();
}

int resolver_go(resolver* r, const char* name, void* arg, resolver_cb cb) {
    if (r == nullptr || name == nullptr) return -1;
    if (resolver_failed(r, name)) return -1;
    if (r->waiting.count >= RESOLVER_MAX_WAITING) {
        kdebug("too many look-ups waiting: %s refused", name);
        return -1;
    }
    int same = 0;
    for (klist_item* it = r->waiting.head; it != nullptr; it = it->next)
        if (static_cast<wait_item*>(it->data)->name == name) ++same;
    if (same >= RESOLVER_MAX_WAITING_PER_NAME) return -1;
    auto* w = new (std::nothrow) wait_item;
    if (w == nullptr) return -1;
    w->type_name = "wait_item";
    w->parent = r;
    w->magic = OBJ_MAGIC_ALLOC;
    w->deadline = kclock_seconds() + RESOLVER_WAIT_SECONDS;
    w->name = name;
    w->arg = arg;
    w->cb = cb;
    if (klist_push_back(&r->waiting, w) != 0) {
        delete w;
        return -1;
    }
    return 0;
}

int resolver_run(resolver* r) {
    if (r == nullptr) return 0;
    long now = kclock_seconds();
    klist_delete_ex(&r->cache, &now, lookup_item_timeout_cmp);
    klist_delete_ex(&r->failed, &now, lookup_item_timeout_cmp);
    while (auto* w = static_cast<wait_item*>(
               klist_remove_get(&r->waiting, &now, wait_item_timeout_cmp))) {
        // Unanswered: the name fails at once for a while (and its query may be sent again after).
        if (w->sent != 0) failed_add(r, w->name);
        if (w->cb != nullptr) w->cb(1, 0, w->arg);
        delete w;
    }
    const int ns = server_count(r);
    for (klist_item* it = r->waiting.head; it != nullptr; it = it->next) {
        auto* w = static_cast<wait_item*>(it->data);
        if (w->sent != 0) continue;
        // A query for the name is out already: this look-up waits for its answer, and for no
        // longer than it.
        if (wait_item* first = outstanding(r, w->name)) {
            w->sent = 1;
            w->query_id = first->query_id;
            if (first->deadline < w->deadline) w->deadline = first->deadline;
            continue;
        }
        w->sent = 1;
        w->query_id = next_query_id();
        std::vector<unsigned char> q = make_query(w->name, w->query_id);
        if (q.empty()) continue;
        for (int i = 0; i < ns; ++i)
            ksock_sendto(r->socks, r->fd, q.data(), q.size(),
                         reinterpret_cast<const sockaddr*>(&r->servers[i]), sizeof r->servers[i]);
    }
    return 0;
}

int resolv_send(ksock* entry) {
    return ksock_send_first(entry);
}

int resolv_error(ksock*) {
    return 0;
}

int resolv_recv(ksock* entry) {
    auto* r = static_cast<resolver*>(entry->arg);
    if (gs_buffer_init() != 0) return -1;
    sockaddr_in src{};
    socklen_t slen = sizeof src;
    ssize_t n;
    do {
        slen = sizeof src;
        n = ::recvfrom(entry->fd, gs_buffer, GS_BUFFER_SIZE, MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&src), &slen);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        kdebug("recv error:%s", std::strerror(errno));
        return -1;
    }
    if (n == 0) {
        kdebug("recv 0 byte!");
        return -1;
    }
    return resolver_take_answer(r, gs_buffer, static_cast<size_t>(n), src);
}

int resolver_take_answer(resolver* r, const unsigned char* buf, size_t len,
                         const sockaddr_in& src) {
    // Only an answer from one of our name servers to a question we asked counts.
    if (!from_server(r, src)) return 0;
    bool asked = false;
    for (klist_item* it = r->waiting.head; it != nullptr && !asked; it = it->next) {
        auto* w = static_cast<wait_item*>(it->data);
        asked = w->sent != 0 && dns_answer_matches(buf, len, w->query_id, w->name.c_str());
    }
    if (!asked) return 0;
    a_answer a;
    if (!decode_a(buf, len, a)) {
        // The name does not exist, or has no address. Once every name server asked has said so,
        // every look-up of it fails now, and for a while every new one at once; while one of
        // them may still answer, the look-ups wait on. (A server failure or refusal says nothing
        // about the name: the others or the time-out decide.)
        const int rcode = buf[3] & 0x0f;
        const int ancount = buf[6] << 8 | buf[7];
        if (rcode != 3 && !(rcode == 0 && ancount == 0)) return 0;
        wait_item* first = nullptr;
        for (klist_item* it = r->waiting.head; it != nullptr && first == nullptr; it = it->next) {
            auto* w = static_cast<wait_item*>(it->data);
            if (w->sent != 0 && dns_answer_matches(buf, len, w->query_id, w->name.c_str()))
                first = w;
        }
        const int ns = server_count(r);
        for (int i = 0; i < ns; ++i)
            if (r->servers[i].sin_addr.s_addr == src.sin_addr.s_addr &&
                r->servers[i].sin_port == src.sin_port)
                first->said_no = static_cast<uint16_t>(first->said_no | 1u << i);
        if (first->said_no != (1u << ns) - 1) return 0;
        const std::string name = first->name;
        kdebug("no address for %s", name.c_str());
        failed_add(r, name);
        fail_waiting(r, name);
        return 0;
    }
    const long now = kclock_seconds();
    for (;;) {
        wait_item* found = nullptr;
        for (klist_item* it = r->waiting.head; it != nullptr && found == nullptr; it = it->next) {
            auto* w = static_cast<wait_item*>(it->data);
            if (names_hold(a, w->name)) found = w;
        }
        if (found == nullptr) break;
        klist_remove_get(&r->waiting, found,
                         [](void* d, const void* k, klist_item*) { return d == k ? 0 : 1; });
        if (found->cb != nullptr) found->cb(0, a.addr, found->arg);
        cache_add(r, found->name, a.addr, now + RESOLVER_CACHE_SECONDS);
        delete found;
    }
    return 0;
}

int resolver_instant_go(resolver* r, const char* name, uint32_t* address, int timeout_s,
                        int cache_flag) {
    if (r == nullptr || name == nullptr || address == nullptr) return -1;
    if (cache_flag != 0) {
        if (uint32_t a = resolver_lookup(r, name); a != 0) {
            *address = a;
            return 0;
        }
    }
    if (gs_buffer_init() != 0) return -1;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        kdebug("socket create error:%s", std::strerror(errno));
        kfatal_location();
        std::exit(-1);
    }
    const uint16_t id = next_query_id();
    std::vector<unsigned char> q = make_query(name, id);
    if (!q.empty())
        for (int i = 0; i < server_count(r); ++i)
            ::sendto(fd, q.data(), q.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&r->servers[i]), sizeof r->servers[i]);
    const timeval start = kclock_now();
    const int64_t limit_ms = static_cast<int64_t>(timeout_s) * 1000;
    for (;;) {
        const timeval now = kclock_now();
        const int64_t spent = (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000 +
                              (static_cast<int64_t>(now.tv_usec) - start.tv_usec) / 1000;
        int64_t left = limit_ms - spent;
        if (left < 0) left = 0;
        pollfd p{fd, POLLIN, 0};
        const int pr = ::poll(&p, 1, left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
        if (pr < 0) {
            if (errno == EINTR) continue;
            kdebug("poll error:%s", std::strerror(errno));
            ::close(fd);
            return -1;
        }
        if (pr == 0) {
            kdebug(" resolve timeout");
            ::close(fd);
            return 1;
        }
        sockaddr_in src{};
        socklen_t slen = sizeof src;
        const ssize_t n =
            ::recvfrom(fd, gs_buffer, GS_BUFFER_SIZE, 0, reinterpret_cast<sockaddr*>(&src), &slen);
        if (n < 0) {
            if (errno == EINTR) continue;
            kdebug("recv error:%s", std::strerror(errno));
            ::close(fd);
            return -1;
        }
        const size_t len = static_cast<size_t>(n);
        a_answer a;
        if (!from_server(r, src) || !dns_answer_matches(gs_buffer, len, id, name) ||
            !decode_a(gs_buffer, len, a) || !names_hold(a, name))
            continue;
        *address = a.addr;
        ::close(fd);
        cache_add(r, name, a.addr, kclock_seconds() + RESOLVER_CACHE_SECONDS);
        return 0;
    }
}
