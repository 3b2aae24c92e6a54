// The first byte picks a reader of outside input; the rest of the bytes are its input.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "framework/discovery.h"
#include "framework/netaddr.h"
#include "framework/sockutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::span<const uint8_t> rest(data + 1, size - 1);
    in_addr target{};
    target.s_addr = htonl(0x0a000001);
    switch (data[0] % 5) {
        case 0: {
            std::string text(rest.begin(), rest.end());
            sockaddr_storage out{};
            socklen_t length = sizeof(out);
            if (sock_aton(text.c_str(), reinterpret_cast<sockaddr*>(&out), &length) == 0)
                sock_ntop_host(reinterpret_cast<sockaddr*>(&out), length);
            break;
        }
        case 1: {
            char name[32];
            findsaddr_in(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()),
                         target, name);
            break;
        }
        case 2: {
            sockaddr_in out{};
            parse_echo_answer(rest, &out);
            break;
        }
        case 3:
            match_probe_reply(rest, target.s_addr, 0x8001, 20000);
            break;
        default: {
            in_addr_t result = 0;
            int index = rest.empty() ? 0 : rest[0] % 10;
            parse_record_route_reply(rest, 0x1234, index, &result);
            break;
        }
    }
    return 0;
}
