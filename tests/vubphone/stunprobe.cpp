// STUN probe driver for the wire tests: builds one Binding Request, prints its id as
// "ID <hex>", waits for a line on standard input, takes in whatever datagrams already arrived
// (printing "IGNORED <source port>" for each the filter refuses), then sends the request to
// the server and prints "MAPPED <public address> first=<0|1>" for the answer, or "TIMEOUT".
// Usage: vubphone_stunprobe server-ip server-port local-port
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/vubphone/exchange.h"
#include "vub/phone/transport.h"

namespace {

// Reads one datagram within timeout_ms through the filter; 1 when consumed, 0 refused, -1 none.
int take(int fd, StunProbe& probe, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    char buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) return -1;
    bool first = false;
    if (probe.filter(buf, static_cast<size_t>(n), from, &first) == 0) {
        std::printf("MAPPED %s first=%d\n", probe.public_addr().c_str(), first ? 1 : 0);
        return 1;
    }
    std::printf("IGNORED %d\n", ntohs(from.sin_port));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s server-ip server-port local-port\n", argv[0]);
        return 2;
    }
    const sockaddr_in server = ipv4_address(argv[1], std::atoi(argv[2]));
    int fd = bind_udp_loopback(std::atoi(argv[3]));
    if (fd < 0) return 1;
    StunProbe probe;
    probe.set_server(server);
    char req[64];
    size_t n = probe.build_request(req, sizeof req);
    std::printf("ID ");
    for (int i = 4; i < 20; i++) std::printf("%02x", static_cast<unsigned char>(req[i]));
    std::printf("\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    while (take(fd, probe, 200) >= 0) std::fflush(stdout);
    sendto(fd, req, n, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    int r = -1;
    for (int i = 0; i < 20 && r != 1; i++) r = take(fd, probe, 200);
    if (r != 1) std::printf("TIMEOUT\n");
    std::fflush(stdout);
    close(fd);
    return 0;
}
