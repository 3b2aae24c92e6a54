#include "vub/phone/srv.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/select.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "framework/log.h"
#include "vub/core/debug.h"

#define SRVLOG(...) kdebug(__VA_ARGS__)

namespace {

SrvEntry g_table[SRV_RECORD_MAX];
ares_channel g_channel = nullptr;

constexpr int kTypeA = 1;
constexpr int kTypeSrv = 33;
constexpr int kClassIn = 1;

int get16(const unsigned char* p) {
    return (p[0] << 8) | p[1];
}

// Passes over a (possibly compressed) name; null when it runs past the answer.
const unsigned char* skip_name(const unsigned char* pos, const unsigned char* answer, int length) {
    char* name = nullptr;
    long used = 0;
    if (pos < answer || pos >= answer + length) return nullptr;
    if (ares_expand_name(pos, answer, length, &name, &used) != ARES_SUCCESS) return nullptr;
    ares_free_string(name);
    return pos + used;
}

}  // namespace

SrvEntry* srv_table() {
    return g_table;
}

void srv_clear() {
    for (auto& e : g_table) e = SrvEntry{};
}

void add_srv_record(const char* name, int port, uint32_t address, int priority) {
    if (!name || !*name) return;
    for (auto& e : g_table) {
        if (!e.name.empty() && strcasecmp(e.name.c_str(), name) == 0) {
            if (port > 0) e.port = port;
            if (address != 0) e.address = address;
            if (priority >= 1) e.priority = priority;
            return;
        }
    }
    for (auto& e : g_table) {
        if (e.name.empty()) {
            e.name = name;
            if (port > 0) e.port = port;
            if (address != 0) e.address = address;
            if (priority >= 1) e.priority = priority;
            return;
        }
    }
}

void reorder_record() {
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (int i = 0; i + 1 < SRV_RECORD_MAX; i++) {
            SrvEntry& a = g_table[i];
            SrvEntry& b = g_table[i + 1];
            if (!a.name.empty() && !b.name.empty() && a.priority > b.priority) {
                std::swap(a, b);
                swapped = true;
            }
        }
    }
}

const unsigned char* dns_skip_question(const unsigned char* pos, const unsigned char* answer,
                                       int length) {
    pos = skip_name(pos, answer, length);
    if (!pos || answer + length - pos < 4) return nullptr;
    return pos + 4;
}

const unsigned char* dns_skip_rr(const unsigned char* pos, const unsigned char* answer,
                                 int length) {
    pos = skip_name(pos, answer, length);
    if (!pos || answer + length - pos < 10) return nullptr;
    int dlen = get16(pos + 8);
    pos += 10;
    if (answer + length - pos < dlen) return nullptr;
    return pos + dlen;
}

const unsigned char* parse_rr(const unsigned char* pos, const unsigned char* answer, int length) {
    if (pos < answer || pos >= answer + length) return nullptr;
    char* owner = nullptr;
    long used = 0;
    // A name that cannot be expanded ends the walk over this answer.
    if (ares_expand_name(pos, answer, length, &owner, &used) != ARES_SUCCESS) {
        SRVLOG("error: failed to expand query name");
        return nullptr;
    }
    std::string ownerName = owner;
    ares_free_string(owner);
    pos += used;
    if (answer + length - pos < 10) {
        SRVLOG("error: not enough data in DNS answer 1");
        return nullptr;
    }
    int type = get16(pos);
    int dnsclass = get16(pos + 2);
    int dlen = get16(pos + 8);
    pos += 10;
    if (answer + length - pos < dlen) {
        SRVLOG("error: not enough data in DNS answer 2");
        return nullptr;
    }
    if (dnsclass != kClassIn) {
        SRVLOG("error: unsupported dnsclass (%i) in DNS answer", dnsclass);
        return nullptr;
    }
    if (type == kTypeSrv) {
        if (dlen < 7) {
            SRVLOG("error: not enough data in DNS answer 2");
            return nullptr;
        }
        int priority = get16(pos);
        int port = get16(pos + 4);
        char* target = nullptr;
        long tused = 0;
        if (ares_expand_name(pos + 6, answer, length, &target, &tused) != ARES_SUCCESS) {
            SRVLOG("error: failed to expand SRV name");
            return nullptr;
        }
        add_srv_record(target, port, 0xFFFFFFFFu, priority);
        ares_free_string(target);
    } else if (type == kTypeA && dlen == 4) {
        uint32_t addr;
        std::memcpy(&addr, pos, 4);
        for (auto& e : g_table) {
            if (e.name.empty()) continue;
            if (strncasecmp(e.name.c_str(), ownerName.c_str(), e.name.size()) == 0) {
                std::string name = e.name;
                add_srv_record(name.c_str(), -1, addr, -1);
            }
        }
    }
    return pos + dlen;
}

void cares_callback(void* /*arg*/, int status, int /*timeouts*/, unsigned char* answer,
                    int length) {
    if (status != ARES_SUCCESS) {
        SRVLOG("ares failed: %s", ares_strerror(status));
        return;
    }
    if (!answer || length < 12) return;
    int ancount = get16(answer + 6);
    int nscount = get16(answer + 8);
    int arcount = get16(answer + 10);
    SRVLOG("ancount: %i, nscount: %i, arcount: %i", ancount, nscount, arcount);
    const unsigned char* pos = dns_skip_question(answer + 12, answer, length);
    for (int i = 0; pos && i < ancount; i++) pos = parse_rr(pos, answer, length);
    for (int i = 0; pos && i < nscount; i++) pos = dns_skip_rr(pos, answer, length);
    for (int i = 0; pos && i < arcount; i++) pos = parse_rr(pos, answer, length);
}

uint32_t srv_ares(const char* domain, int* port, const char* service) {
    srv_clear();
    std::string name = std::string(service ? service : "") + "." + (domain ? domain : "");
    if (g_channel) {
        ares_query(
            g_channel, name.c_str(), kClassIn, kTypeSrv,
            [](void* arg, int status, int timeouts, unsigned char* abuf, int alen) {
                cares_callback(arg, status, timeouts, abuf, alen);
            },
            nullptr);
        for (;;) {
            fd_set readers, writers;
            FD_ZERO(&readers);
            FD_ZERO(&writers);
            int nfds = ares_fds(g_channel, &readers, &writers);
            if (nfds == 0) break;
            timeval tv;
            timeval* tvp = ares_timeout(g_channel, nullptr, &tv);
            int n = select(nfds, &readers, &writers, nullptr, tvp);
            if (n < 0 && errno != EINVAL && errno != EINTR) {
                SRVLOG("ares select: %s", std::strerror(errno));
                ares_cancel(g_channel);
                break;
            }
            ares_process(g_channel, &readers, &writers);
        }
    }
    reorder_record();
    for (auto& e : g_table) {
        if (e.name.empty()) continue;
        in_addr a;
        a.s_addr = e.address;
        SRVLOG("%s %s:%d priority=%d", e.name.c_str(), inet_ntoa(a), e.port, e.priority);
    }
    if (port) *port = g_table[0].port;
    return g_table[0].address;
}

uint32_t getsrvaddress(const char* domain, int* port, const char* service) {
    return srv_ares(domain, port, service);
}

uint32_t getsrvadr(const char* domain, int* port, int* kind) {
    srv_clear();
    ares_options options{};
    options.flags = ARES_FLAG_NOCHECKRESP;
    if (ares_init_options(&g_channel, &options, ARES_OPT_FLAGS) != ARES_SUCCESS) {
        // Without a channel there is no server to give; the caller goes on without one.
        SRVLOG("error: failed to initialize ares");
        g_channel = nullptr;
        if (port) *port = 0;
        return 0;
    }
    const char* service = "_sip._udp";
    uint32_t address = getsrvaddress(domain, port, service);
    if (address != 0) {
        if (kind) *kind = 3;
        SRVLOG("using SRV record: %s.%s:%i", service, domain ? domain : "", port ? *port : 0);
    }
    ares_destroy(g_channel);
    g_channel = nullptr;
    return address;
}

int get_primary_server(uint32_t* address, int* port) {
    if (g_table[0].name.empty()) return -1;
    if (address) *address = g_table[0].address;
    if (port) *port = g_table[0].port;
    return 0;
}

int get_secondary_server(uint32_t* address, int* port) {
    if (g_table[1].name.empty()) return -1;
    if (address) *address = g_table[1].address;
    if (port) *port = g_table[1].port;
    return 0;
}

int is_ip(const char* text) {
    if (!text) return 0;
    int dots = 0, digits = 0;
    for (const char* p = text; *p; p++) {
        if (*p == '.') {
            if (++dots > 3) return 0;
            digits = 0;
        } else if (std::isdigit(static_cast<unsigned char>(*p))) {
            if (++digits > 3) return 0;
        } else {
            return 0;
        }
    }
    return dots == 3 && digits >= 1 ? 1 : 0;
}

uint32_t getaddress(const char* text) {
    if (!text) return 0;
    if (is_ip(text)) return inet_addr(text);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &res) != 0 || !res) {
        SRVLOG("'%s' is unresolveable", text);
        return 0;
    }
    uint32_t a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return a;
}
