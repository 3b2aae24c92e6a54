// System values: answered from the running system, never stored.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "platform/syscfg/store.h"

#ifndef SYSCFG_VERSION_TEXT
#define SYSCFG_VERSION_TEXT "voicegw unknown"
#endif

namespace syscfg {
namespace {

// The IPv4 address of an interface in dotted form; the first one when it has several.
std::optional<std::string> interface_ipv4(std::string_view name) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
        if (name != a->ifa_name) continue;
        sockaddr_in sin;
        std::memcpy(&sin, a->ifa_addr, sizeof sin);
        char text[INET_ADDRSTRLEN];
        if (!::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text)) return std::nullopt;
        return std::string(text);
    }
    return std::nullopt;
}

}  // namespace

std::string_view version_text() {
    return SYSCFG_VERSION_TEXT;
}

std::optional<std::string> system_value(std::string_view key) {
    if (key.size() < 2 || key.front() != '@') return std::nullopt;
    key.remove_prefix(1);
    if (key == "version") return std::string(version_text());
    constexpr std::string_view suffix = "_ip";
    if (key.size() > suffix.size() && key.ends_with(suffix)) {
        const std::string_view ifname = key.substr(0, key.size() - suffix.size());
        if (ifname.find('\0') != std::string_view::npos) return std::nullopt;
        return interface_ipv4(ifname);
    }
    return std::nullopt;
}

}  // namespace syscfg
