// Socket helpers: TCP, UDP and local stream sockets in one call each, descriptor passing,
// waiting on one socket, and IPv4 socket-address helpers. Every failure is logged where it
// happens and reported as -1 (or null).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>

// In tcp_connect, tcp_bind, tcp_listen, udp_connect and udp_bind a descriptor above 0 is used
// as it is; otherwise the function opens its own socket. unix_listen and unix_connect use any
// descriptor from 0. A socket a function opened is closed when it fails; a descriptor passed in
// is never closed. Each returns the descriptor, or -1.
int tcp_connect(int fd, const sockaddr* address, socklen_t length);
int tcp_bind(int fd, const sockaddr* address, socklen_t length);
int tcp_listen(int fd, const sockaddr* address, socklen_t length);
int udp_connect(int fd, const sockaddr* address, socklen_t length);
// Binds a UDP socket: a multicast group is joined on the any-address; port 0 picks a random port
// from 5000 to 65535 (retried while it is in use) and leaves it in *address.
int udp_bind(int fd, sockaddr* address, socklen_t length);
// Paths longer than a local address holds (107 characters) are refused.
int unix_listen(int fd, const char* path);
int unix_connect(int fd, const char* path);

inline constexpr size_t CTLMSG_NAME_MAX = 32;
inline constexpr size_t CTLMSG_MAX = 4096;

// A message of a name, a payload and attached descriptors.
struct ctlmsg {
    char name[CTLMSG_NAME_MAX];  // sent with its terminator
    int* fds;                    // descriptor array
    int fd_count;                // entries of that array (on receipt: room, then the count got)
    void* data;
    size_t data_length;  // payload length; on receipt the room on entry, the length on return
};

// Bytes sent, or -1.
int send_ctlmsg(int fd, const ctlmsg* message);
// Bytes received, or -1. Descriptors beyond the room given are closed.
int recv_ctlmsg(int fd, ctlmsg* message);

// Sends the buffer to the broadcast address of every interface at port (host order); the result
// of the last send, or -1.
int broadcast(int fd, const void* buffer, size_t length, int flags, int port);
// Poll events that came within timeout milliseconds, 0 on time-out, -1 on error.
int wait_socket(int fd, short events, int timeout);
// Pending socket error, or -1.
int getsockerr(int fd);
// Host name in a static buffer, or null.
const char* get_hostname();
// First IPv4 address of name (the own host name when null) into *address, port unchanged.
int gethostaddr(const char* name, sockaddr* address);

// Address helpers.
socklen_t socklen(const sockaddr* address);
int getsockport(const sockaddr* address);
int setsockport(sockaddr* address, int port);
int sockcmp(const sockaddr* a, const sockaddr* b);
int sockcpy(sockaddr* destination, const sockaddr* source);
int sockncpy(sockaddr* destination, size_t size, const sockaddr* source, socklen_t length);
// "a.b.c.d" or "a.b.c.d:port" of an IPv4 address in a static buffer; null for another family.
const char* sock_ntop_host(const sockaddr* address, socklen_t length);
// A port number of a configuration text: decimal digits only, 1 to 65535; -1 for anything else.
int parse_port(const char* text);
// Parses "a.b.c.d[:port]" into 16 bytes at address (*length must be at least 16); 0 or -1.
int sock_aton(const char* text, sockaddr* address, socklen_t* length);
bool is_valid_addr(const sockaddr* address, socklen_t length);
int is_multicast_addr(const sockaddr* address, socklen_t length);
