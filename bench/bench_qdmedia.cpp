// Per-packet costs of the media paths: an RTP packet sent by one session and read by another over
// loopback, each scrambler's encode and decode of a 172-byte packet, the RC4 transform of the
// transport, and the voice activity detector on one 172-byte frame.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "framework/log.h"
#include "framework/options.h"
#include "qd/crypt/crypt.h"
#include "qd/crypt/rc4.h"
#include "qd/rtp/session.h"
#include "qd/vad/vad.h"

namespace {

sockaddr_in loopback_of(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void BM_RtpSendReceive(benchmark::State& state) {
    set_debug_level(1000);
    rtp_transport_init(0, 0);
    rtp_session_ptr a = rtp_session_create(1, 0, 0), b = rtp_session_create(2, 0, 0);
    rtp_session_open(a.get(), 0);
    rtp_session_open(b.get(), 0);
    sockaddr_in to = loopback_of(rtp_session_get_rtp_socket(b.get()));
    rtp_session_set_remote_addr(a.get(), &to, nullptr);
    uint8_t pkt[172], in[2048];
    uint32_t ts = 0;
    for (auto _ : state) {
        rtp_header_init(a.get(), pkt, sizeof(pkt));
        pkt[1] = 8;
        pkt[4] = static_cast<uint8_t>(ts >> 24);
        pkt[7] = static_cast<uint8_t>(ts);
        ts += 160;
        rtp_send(a.get(), pkt);
        benchmark::DoNotOptimize(rtp_recv(b.get(), in));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtpSendReceive);

class NoPeer : public crypt_peer {
  public:
    int crypt_get_remote_rtp(sockaddr_in* out) override {
        *out = sockaddr_in{};
        return 0;
    }
    int crypt_set_remote_rtp(const sockaddr_in&) override { return 0; }
};

const app_option kEt263[] = {
    {"et263-crypt-type", 0, nullptr, OPT_NUMBER, ""},
    {"et263-crypt-depth", 0, nullptr, OPT_NUMBER, ""},
    {nullptr, 0, nullptr, OPT_FLAG, nullptr},
};

crypt_ptr make(int kind, NoPeer* peer) {
    switch (kind) {
        case 0:
            return create_fast_crypt();
        case 1: {
            app_options() = Options(kEt263);
            app_options().store(kEt263[0], "1");
            app_options().store(kEt263[1], "40");
            return create_et263_crypt();
        }
        case 2:
            return create_vos2000_crypt(0x1234);
        case 3:
            return create_avs_crypt(peer, 0);
        case 4:
            return create_n2c_crypt(1, 1);
        default:
            return nullptr;
    }
}

void BM_Scrambler(benchmark::State& state) {
    set_debug_level(1000);
    NoPeer peer;
    crypt_ptr c = make(static_cast<int>(state.range(0)), &peer);
    if (!c) {
        state.SkipWithError("no scrambler");
        return;
    }
    static const char* kNames[] = {"fast", "et263", "vos2000", "avs", "n2c"};
    state.SetLabel(kNames[state.range(0)]);
    std::vector<uint8_t> pkt(172, 0xD5), wire(256);
    pkt[0] = 0x80;
    int saved = dup(2);  // the fast decoder reports each packet on standard error
    freopen("/dev/null", "w", stderr);
    for (auto _ : state) {
        std::vector<uint8_t> work = pkt;
        std::span<uint8_t> p(work);
        int n = c->encrypt(p);
        std::memcpy(wire.data(), p.data(), static_cast<size_t>(n));
        benchmark::DoNotOptimize(
            c->decrypt(std::span<uint8_t>(wire.data(), static_cast<size_t>(n))));
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Scrambler)->DenseRange(0, 4);

void BM_EcmScrambler(benchmark::State& state) {
    std::string key = ecm_key_from_text("bench key");
    std::vector<uint8_t> pkt(172, 0xD5), out(172);
    for (auto _ : state) {
        ecm_scramble(pkt, out.data(), key);
        ecm_unscramble(out, key);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EcmScrambler);

void BM_Rc4Packet(benchmark::State& state) {
    const char* key = "media key";
    std::vector<uint8_t> pkt(172, 0xD5);
    for (auto _ : state) {
        rc4_state st;  // a fresh key schedule per packet, as the transport does
        rc4_setup(&st, reinterpret_cast<const uint8_t*>(key), strlen(key));
        rc4_crypt(&st, pkt.data(), pkt.size());
        benchmark::DoNotOptimize(pkt.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rc4Packet);

struct QuietUnit : vad_unit {
    void process_vad(int) override {}
    bool vad_reading() const override { return true; }
};

void BM_VadFrame(benchmark::State& state) {
    set_debug_level(1000);
    app_options() = Options();
    QuietUnit unit;
    vad_ptr d = create_vad(&unit);
    std::vector<uint8_t> frame(512, 0xD5);
    for (auto _ : state) {
        int len = 172;
        benchmark::DoNotOptimize(vad_detect(d.get(), frame, &len));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VadFrame);

}  // namespace

BENCHMARK_MAIN();
