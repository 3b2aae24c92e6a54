#include "framework/netaddr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/log.h"
#include "framework/sockutil.h"

namespace {

bool is_ipv4(const sockaddr* a) {
    return a != nullptr && a->sa_family == AF_INET;
}
const sockaddr_in* as_in(const sockaddr* a) {
    return reinterpret_cast<const sockaddr_in*>(a);
}

std::unique_ptr<sockaddr_in> copy_in(const sockaddr& a) {
    auto out = std::make_unique<sockaddr_in>();
    memcpy(out.get(), &a, sizeof(sockaddr_in));
    out->sin_family = AF_INET;
    return out;
}

// The interface configuration, asked again with a larger buffer until two answers agree.
bool read_ifconf(int fd, std::vector<ifreq>* out) {
    size_t bytes = 3200;
    int last = -1;
    std::vector<char> buffer;
    for (;;) {
        buffer.assign(bytes, 0);
        ifconf conf{};
        conf.ifc_len = static_cast<int>(bytes);
        conf.ifc_buf = buffer.data();
        if (ioctl(fd, SIOCGIFCONF, &conf) < 0) {
            if (errno != EINVAL || last >= 0) {
                LOGSYSERR(0);
                return false;
            }
        } else {
            if (conf.ifc_len == last) {
                size_t n = static_cast<size_t>(conf.ifc_len) / sizeof(ifreq);
                out->resize(n);
                memcpy(out->data(), buffer.data(), n * sizeof(ifreq));
                return true;
            }
            last = conf.ifc_len;
        }
        bytes += 320;
        if (bytes > (1u << 20)) {
            DLOG(0, "interface list does not settle");
            return false;
        }
    }
}

}  // namespace

ifi_info* get_ifi_info(int fd, int what) {
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    int ctl = fd;
    int own = -1;
    if (fd >= 0) {
        sockaddr_storage ss{};
        socklen_t len = sizeof(ss);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
            LOGSYSERR(0);
            return nullptr;
        }
        if (ss.ss_family != AF_INET) return nullptr;
        memcpy(&bound, &ss, sizeof(bound));
    } else {
        own = ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (ctl < 0) {
            LOGSYSERR(0);
            return nullptr;
        }
    }
    std::vector<ifreq> entries;
    bool ok = read_ifconf(ctl, &entries);
    ifi_info* head = nullptr;
    ifi_info** tail = &head;
    for (size_t i = 0; ok && i < entries.size(); ++i) {
        ifreq& e = entries[i];
        if (e.ifr_addr.sa_family != AF_INET) continue;
        if (!ifaddr_match(reinterpret_cast<sockaddr*>(&bound), &e.ifr_addr)) continue;
        e.ifr_name[IFNAMSIZ - 1] = 0;
        if (!(what & IFI_ALIASES) && strchr(e.ifr_name, ':') != nullptr) continue;
        ifreq q{};
        memcpy(q.ifr_name, e.ifr_name, IFNAMSIZ);
        if (ioctl(ctl, SIOCGIFFLAGS, &q) < 0) continue;
        short flags = q.ifr_flags;
        if (!(flags & IFF_UP)) continue;
        if ((flags & IFF_LOOPBACK) && !(what & IFI_LOOPBACK)) continue;
        auto* r = new (std::nothrow) ifi_info;
        if (r == nullptr) break;
        memcpy(r->name, e.ifr_name, IFNAMSIZ);
        r->flags = flags;
        r->addr = copy_in(e.ifr_addr);
        r->addr->sin_port = bound.sin_port;
        if ((flags & IFF_BROADCAST) && (what & IFI_BROADCAST) &&
            ioctl(ctl, SIOCGIFBRDADDR, &q) == 0)
            r->brdaddr = copy_in(q.ifr_broadaddr);
        if ((flags & IFF_POINTOPOINT) && (what & IFI_DSTADDR) &&
            ioctl(ctl, SIOCGIFDSTADDR, &q) == 0)
            r->dstaddr = copy_in(q.ifr_dstaddr);
        if ((what & IFI_NETMASK) && ioctl(ctl, SIOCGIFNETMASK, &q) == 0)
            r->netmask = copy_in(q.ifr_netmask);
        *tail = r;
        tail = &r->next;
    }
    if (own >= 0) close(own);
    return head;
}

void free_ifi_info(ifi_info* list) {
    while (list != nullptr) {
        ifi_info* next = list->next;
        delete list;
        list = next;
    }
}

bool findsaddr_in(std::string_view table, in_addr destination, char out[32]) {
    bool found = false;
    uint32_t taken_mask = 0;
    uint32_t taken_gateway = 0xffffffffu;
    bool first_line = true;
    while (!table.empty()) {
        size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view{} : table.substr(end + 1);
        bool header = first_line && line.substr(0, 5) == "Iface";
        first_line = false;
        if (header) continue;
        char text[256];
        size_t n = line.size() < sizeof(text) - 1 ? line.size() : sizeof(text) - 1;
        memcpy(text, line.data(), n);
        text[n] = 0;
        char name[32];
        unsigned dest, gateway, mask;
        int flags, refs, use, metric;
        if (sscanf(text, "%31s %x %x %d %d %d %d %x", name, &dest, &gateway, &flags, &refs, &use,
                   &metric, &mask) != 8)
            continue;
        if ((destination.s_addr & mask) != dest) continue;
        if (!(taken_mask == 0 || mask > taken_mask)) continue;
        if (!(gateway < taken_gateway)) continue;
        taken_mask = mask;
        taken_gateway = gateway;
        memcpy(out, name, sizeof(name));
        found = true;
    }
    return found;
}

const char* findsaddr(in_addr destination) {
    static char name[32];
    static const char kPath[] = "/proc/net/route";
    FILE* f = fopen(kPath, "re");
    if (f == nullptr) {
        DLOG(0, "open %s: %s\n", kPath, strerror(errno));
        return nullptr;
    }
    std::string table;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0 && table.size() < (1u << 22))
        table.append(chunk, n);
    fclose(f);
    if (!findsaddr_in(table, destination, name)) {
        DLOG(0, "no matching route!");
        return nullptr;
    }
    return name;
}

ifi_info* ifi_select(int fd, const sockaddr* destination) {
    if (!is_ipv4(destination)) return nullptr;
    const char* route = findsaddr(as_in(destination)->sin_addr);
    if (route == nullptr) return nullptr;
    ifi_info* list = get_ifi_info(fd, IFI_LOOPBACK | IFI_NETMASK);
    ifi_info* picked = nullptr;
    for (ifi_info* i = list; i != nullptr; i = i->next) {
        if (strcmp(i->name, route) != 0) continue;
        picked = new (std::nothrow) ifi_info;
        if (picked != nullptr) {
            memcpy(picked->name, i->name, sizeof(picked->name));
            picked->flags = i->flags;
            picked->addr = std::move(i->addr);
        }
        break;
    }
    free_ifi_info(list);
    return picked;
}

int getifaddr(const char* name, sockaddr* address, socklen_t* length) {
    if (name == nullptr || address == nullptr || length == nullptr) {
        LOGFAIL(0);
        return -1;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        LOGSYSERR(0);
        return -1;
    }
    ifreq q{};
    strncpy(q.ifr_name, name, IFNAMSIZ - 1);
    int rc = ioctl(s, SIOCGIFADDR, &q);
    int saved = errno;
    close(s);
    if (rc < 0) {
        errno = saved;
        DLOG(0, "Bad device name: %s (%s)", q.ifr_name, strerror(saved));
        return -1;
    }
    if (*length < sizeof(sockaddr_in)) {
        LOGFAIL(0);
        return -1;
    }
    memcpy(address, &q.ifr_addr, sizeof(sockaddr_in));
    *length = sizeof(sockaddr_in);
    return 0;
}

int getsockifaddr(int fd, sockaddr* address, socklen_t* length) {
    if (address == nullptr || length == nullptr || *length < sizeof(sockaddr_in)) {
        LOGFAIL(0);
        return -1;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0 || ss.ss_family != AF_INET) {
        LOGFAIL(0);
        return -1;
    }
    sockaddr_in own;
    memcpy(&own, &ss, sizeof(own));
    if (own.sin_addr.s_addr != htonl(INADDR_ANY)) {
        memcpy(address, &own, sizeof(own));
        *length = sizeof(own);
        return 0;
    }
    const char* wanted = getenv("USE_INTERFACE");
    if (wanted != nullptr && *wanted != 0) {
        if (getifaddr(wanted, address, length) < 0) {
            DLOG(0, "USE_INTERFACE names no usable interface: %s", wanted);
            LOGFAIL(0);
            return -1;
        }
        if (own.sin_port == 0) {
            DLOG(0, "cannot get sockport: %s",
                 sock_ntop_host(reinterpret_cast<sockaddr*>(&own), len));
        } else {
            DLOG(0, "port=%d", ntohs(own.sin_port));
            reinterpret_cast<sockaddr_in*>(address)->sin_port = own.sin_port;
        }
        return 0;
    }
    if (address->sa_family != AF_INET) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        memcpy(address, &any, sizeof(any));
    }
    ifi_info* picked = ifi_select(fd, address);
    if (picked == nullptr || !picked->addr) {
        free_ifi_info(picked);
        LOGFAIL(0);
        return -1;
    }
    memcpy(address, picked->addr.get(), sizeof(sockaddr_in));
    *length = sizeof(sockaddr_in);
    free_ifi_info(picked);
    return 0;
}

bool ifaddr_match(const sockaddr* a, const sockaddr* b) {
    if (!is_ipv4(a) || !is_ipv4(b)) return false;
    in_addr_t x = as_in(a)->sin_addr.s_addr;
    return x == htonl(INADDR_ANY) || x == as_in(b)->sin_addr.s_addr;
}

bool is_lan_addr(in_addr_t address) {
    uint32_t h = ntohl(address);
    uint32_t first = h >> 24;
    return first == 127 || first == 10 || (h >> 16) == ((192u << 8) | 168u);
}

int ifi_dest_match(const ifi_info* record, const sockaddr* destination) {
    if (record == nullptr || !record->addr || destination == nullptr) return -1;
    const sockaddr_in* ia = record->addr.get();
    if (ia->sin_family != destination->sa_family) {
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &ia->sin_addr, text, sizeof(text));
        DLOG(0, "matching interface: %s(%d) not the same family(%d)\n", text, ia->sin_family,
             destination->sa_family);
        return -1;
    }
    if (!is_ipv4(destination)) return 0;
    uint32_t a = ntohl(ia->sin_addr.s_addr);
    uint32_t d = ntohl(as_in(destination)->sin_addr.s_addr);
    if (record->netmask) {
        uint32_t m = ntohl(record->netmask->sin_addr.s_addr);
        if ((a & m) == (d & m)) return 5;
    }
    int score = 0;
    for (int octets = 1; octets <= 3; ++octets) {
        uint32_t m = 0xffffffffu << (32 - 8 * octets);
        if ((a & m) != (d & m)) break;
        score = octets;
    }
    if (!is_lan_addr(ia->sin_addr.s_addr) && !is_lan_addr(as_in(destination)->sin_addr.s_addr))
        score += 2;
    return score;
}

void print_ifi_info(const ifi_info* record) {
    if (record == nullptr) return;
    printf("%s: < ", record->name);
    if (record->flags & IFF_UP) printf("UP ");
    if (record->flags & IFF_BROADCAST) printf("BCAST ");
    if (record->flags & IFF_MULTICAST) printf("MCAST ");
    if (record->flags & IFF_LOOPBACK) printf("LOOP ");
    if (record->flags & IFF_POINTOPOINT) printf("P2P ");
    printf(">\n");
    auto show = [](const char* label, const std::unique_ptr<sockaddr_in>& a) {
        if (!a) return;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
        printf(label, text);
    };
    show("\tIP addr: %s\n", record->addr);
    show("\tBroadcast addr: %s\n", record->brdaddr);
    show("\tDestination addr: %s\n", record->dstaddr);
    show("\tSubnet mask: %s\n", record->netmask);
}
