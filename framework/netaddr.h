// Network interfaces: the interface list, the route toward a destination, and the choice of
// the local address to announce for a socket.
#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <string_view>

// Bits of the `what` argument of get_ifi_info.
enum : int {
    IFI_ALIASES = 1,    // include alias names (holding ':')
    IFI_LOOPBACK = 2,   // include loopback interfaces
    IFI_BROADCAST = 4,  // fill the broadcast address
    IFI_DSTADDR = 8,    // fill the point-to-point destination
    IFI_NETMASK = 16,   // fill the netmask
};

struct ifi_info {
    char name[IFNAMSIZ] = {};  // always terminated
    short flags = 0;           // IFF_UP, IFF_BROADCAST, IFF_LOOPBACK, IFF_POINTOPOINT, ...
    std::unique_ptr<sockaddr_in> addr;
    std::unique_ptr<sockaddr_in> netmask;
    std::unique_ptr<sockaddr_in> brdaddr;
    std::unique_ptr<sockaddr_in> dstaddr;
    ifi_info* next = nullptr;
};

// Up interfaces whose IPv4 address suits the address fd is bound to (any interface for a socket
// bound to the any-address or for fd < 0), in the system's order; null when none.
ifi_info* get_ifi_info(int fd, int what);
void free_ifi_info(ifi_info* list);
// Interface name of the route toward destination (network order) from /proc/net/route, in a
// static buffer; null when no route matches.
const char* findsaddr(in_addr destination);
// The same over the text of a route table; the name is written into out (32 bytes).
bool findsaddr_in(std::string_view table, in_addr destination, char out[32]);
// A record with the name and address of the interface that routes to destination.
ifi_info* ifi_select(int fd, const sockaddr* destination);
// IPv4 address of interface name into address (room *length, then the length copied); 0 or -1.
int getifaddr(const char* name, sockaddr* address, socklen_t* length);
// The local address to announce for socket fd (see USE_INTERFACE); 0 or -1.
int getsockifaddr(int fd, sockaddr* address, socklen_t* length);
bool ifaddr_match(const sockaddr* a, const sockaddr* b);
// True for 127.x, 10.x and 192.168.x (address in network order).
bool is_lan_addr(in_addr_t address);
int ifi_dest_match(const ifi_info* record, const sockaddr* destination);
void print_ifi_info(const ifi_info* record);
