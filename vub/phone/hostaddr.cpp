#include "vub/phone/hostaddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "vub/core/resolver.h"

std::string dotted_address(resolver* res, const std::string& host) {
    if (host.empty()) return {};
    in_addr addr{};
    // An address is taken as it is written.
    if (inet_aton(host.c_str(), &addr) != 0) return host;
    if (res != nullptr) {
        uint32_t found = 0;
        if (resolver_instant_go(res, host.c_str(), &found, 10, 1) != 0 || found == 0) return {};
        addr.s_addr = found;
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* list = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return {};
        addr = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
        freeaddrinfo(list);
    }
    char text[INET_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET, &addr, text, sizeof text) != nullptr ? text : std::string();
}

std::string resolve_domain(resolver* res, const std::string& text) {
    const size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    std::string work = text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1).substr(0, 43);
    const size_t colon = work.find(':');
    const std::string address = dotted_address(res, work.substr(0, colon));
    if (address.empty()) return {};
    std::string out = colon == std::string::npos ? address : address + ":" + work.substr(colon + 1);
    return out.substr(0, 31);
}
