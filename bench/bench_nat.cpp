// Per-packet cost of qd's RTP transports over loopback: one 172-byte RTP packet sent by the
// transport and one received by it, through plain UDP (the reference), the relay transport
// (relay header, with and without the method-219 payload key) and the STUN transport. Each
// benchmark reports its time; BM_PlainUdp is the reference of the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "framework/log.h"
#include "qd/relay/relay.h"
#include "qd/relay/wire.h"
#include "qd/rtp/relaytp.h"
#include "qd/rtp/stuntp.h"

namespace {

int udp_loopback() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

sockaddr_in addr_of(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// One packet out (the far end takes it) and one in (the far end sends it).
void exchange(benchmark::State& state, rtp_transport& t, int far, const sockaddr_in& to_t,
              const std::vector<uint8_t>& inbound) {
    uint8_t pkt[172], in[2048];
    std::memset(pkt, 0, sizeof(pkt));
    pkt[0] = 0x80;
    pkt[1] = 8;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.send_rtp(pkt));
        benchmark::DoNotOptimize(recv(far, in, sizeof(in), 0));
        sendto(far, inbound.data(), inbound.size(), 0, reinterpret_cast<const sockaddr*>(&to_t),
               sizeof(to_t));
        sockaddr_in src{};
        benchmark::DoNotOptimize(t.recv_rtp(in, &src));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainUdp(benchmark::State& state) {
    set_debug_level(1000);
    rtp_transport t;
    t.open(0);
    int far = udp_loopback();
    sockaddr_in to = addr_of(far);
    t.set_remote_addr(&to, &to);
    sockaddr_in local{};
    socklen_t l = sizeof(local);
    getsockname(t.get_rtp_socket(), reinterpret_cast<sockaddr*>(&local), &l);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> inbound(172, 0);
    inbound[0] = 0x80;
    exchange(state, t, far, local, inbound);
    close(far);
}
BENCHMARK(BM_PlainUdp);

// A relay socket already established with a relay whose UDP endpoint is far.
relay* established(int far, bool key) {
    relay* r = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(relay_socket_no(r), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    r->state = 4;
    r->udp_endpoint = addr_of(far);
    r->bound = addr_of(relay_socket_no(r));
    if (key) {
        r->scrambling = 1;
        r->key = 0x5A5A5A5A;
    }
    return r;
}

void BM_Relay(benchmark::State& state) {
    set_debug_level(1000);
    bool key = state.range(0) != 0;
    int far = udp_loopback();
    rtprelay_session s;
    s.rtp = established(far, key);
    s.rtcp = established(far, key);
    s.state = 2;
    rtprelay_pool pool;
    pool.head = &s;
    rtprelay_session_manager = &pool;
    {
        rtp_relay_transport t;
        t.open(0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(5004);
        inet_aton("198.51.100.9", &peer.sin_addr);
        t.set_remote_addr(&peer, &peer);
        std::vector<uint8_t> inbound(RELAY_HEADER_LEN + 172, 0);
        inbound[3] = 1;
        std::memcpy(inbound.data() + 4, &peer.sin_addr, 4);
        std::memcpy(inbound.data() + 8, &peer.sin_port, 2);
        inbound[RELAY_HEADER_LEN] = 0x80;
        exchange(state, t, far, addr_of(relay_socket_no(s.rtp)), inbound);
    }
    relay_close(s.rtp);
    relay_close(s.rtcp);
    rtprelay_session_manager = nullptr;
    close(far);
}
BENCHMARK(BM_Relay)->Arg(0)->Arg(1)->ArgName("key");

void BM_Stun(benchmark::State& state) {
    set_debug_level(1000);
    rtpstun_session s;
    stun_handler_init(&s.rtp);
    stun_handler_init(&s.rtcp);
    s.rtp.udp = udp_loopback();
    s.rtcp.udp = udp_loopback();
    rtpstun_pool pool;
    pool.head = &s;
    rtpstun_session_manager = &pool;
    int far = udp_loopback();
    {
        rtp_stun_transport t;
        t.open(0);
        sockaddr_in to = addr_of(far);  // a loopback peer: no probing
        t.set_remote_addr(&to, &to);
        std::vector<uint8_t> inbound(172, 0);
        inbound[0] = 0x80;
        exchange(state, t, far, addr_of(s.rtp.udp), inbound);
    }
    rtpstun_session_manager = nullptr;
    close(s.rtp.udp);
    close(s.rtcp.udp);
    close(far);
}
BENCHMARK(BM_Stun);

}  // namespace

BENCHMARK_MAIN();
