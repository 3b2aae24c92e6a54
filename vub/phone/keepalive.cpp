#include "vub/phone/keepalive.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool split_host_port(const std::string& text, int default_port, std::string* host, int* port) {
    size_t colon = text.find(':');
    std::string h = text.substr(0, colon);
    int p = default_port;
    if (colon != std::string::npos) {
        std::string digits = text.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        p = std::stoi(digits);
    }
    if (h.empty() || p < 1 || p > 65535) return false;
    *host = h;
    *port = p;
    return true;
}

std::string phone_server_text(const std::string& outbound_proxy, const std::string& server,
                              const std::vector<std::string>& account_servers) {
    if (!outbound_proxy.empty()) return outbound_proxy;
    if (!server.empty()) return server;
    for (const auto& s : account_servers)
        if (!s.empty()) return s;
    return {};
}

int find_local_address(const sockaddr_in& server, in_addr* local, std::string* error) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto fail = [&](const char* what) {
        if (error) *error = std::string(what) + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    };
    if (fd < 0) return fail("socket create error:");
    int prio = 7;
    setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof prio);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
        return fail("connect error:");
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) != 0)
        return fail("get sock error:");
    *local = me.sin_addr;
    close(fd);
    return 0;
}
