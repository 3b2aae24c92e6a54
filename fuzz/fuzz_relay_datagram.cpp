// Any bytes as a relay reply, as a datagram header, and as a datagram that the relay sends to an
// established relay socket (keepalives answered, payload unscrambled, header refused).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "qd/relay/relay.h"
#include "qd/relay/wire.h"

namespace {

struct Pair {
    relay* r = nullptr;
    int server = -1;
    sockaddr_in client{};
    Pair() {
        server = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(server, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        r = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        relay_use_caller_keepalive(r, false, false, false);
        bind(relay_socket_no(r), reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t l = sizeof(client);
        getsockname(relay_socket_no(r), reinterpret_cast<sockaddr*>(&client), &l);
        l = sizeof(r->udp_endpoint);
        getsockname(server, reinterpret_cast<sockaddr*>(&r->udp_endpoint), &l);
        r->state = 4;
        r->scrambling = 1;
        r->key = 0x5A5A5A5A;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Pair p;
    std::span<const uint8_t> in(data, size);
    sockaddr_in a{};
    int k = -1;
    relay_parse_reply(in, &a);
    relay_parse_datagram(in, &a, &k);
    relay_keepalive_kind(in);
    if (size > 65000) return 0;
    sendto(p.server, data, size, 0, reinterpret_cast<sockaddr*>(&p.client), sizeof(p.client));
    uint8_t buf[70000];
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    int n = relay_recvfrom(p.r, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n > static_cast<int>(size)) std::abort();
    // Drain a keepalive answer the request may have caused.
    uint8_t junk[16];
    while (recv(p.server, junk, sizeof(junk), MSG_DONTWAIT) > 0) {
    }
    return 0;
}
