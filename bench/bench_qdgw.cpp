// Gateway costs: a GET_INFO request and its reply through a session's socket callback, and the
// fan-out of one 20 ms A-law frame from a device unit to a gateway unit's RTP channel.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "framework/log.h"
#include "framework/options.h"
#include "qd/gw/gw.h"
#include "qd/rtp/transport.h"

namespace {

void setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    setenv("SYSCFG_DB", "/nonexistent/store.db", 1);
    app_options() = Options(qd_options);
    set_log_file("/dev/null");
    rtp_transport_init(0, 38);
}

void BM_GetInfoRoundTrip(benchmark::State& state) {
    setup_once();
    int sp[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sp);
    media_gw gw;
    media_group g;
    g.codec = qdproto::builtin_formats()[1];
    gw.info = media_control_group_build_info(g);
    media_session* s = create_media_session(&gw);
    s->fd = sp[0];
    const uint8_t req[] = {1, 0, 1};
    uint8_t reply[256];
    for (auto _ : state) {
        if (write(sp[1], req, sizeof(req)) != 3) state.SkipWithError("write");
        media_session_sock_callback(s, 1, sp[0]);
        ssize_t n = read(sp[1], reply, sizeof(reply));
        benchmark::DoNotOptimize(n);
    }
    close(sp[1]);
    media_session_close(s);
}
BENCHMARK(BM_GetInfoRoundTrip);

void BM_FrameToRtpChannel(benchmark::State& state) {
    setup_once();
    int sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = qdproto::make_sin(INADDR_LOOPBACK, 0);
    bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(sink, reinterpret_cast<sockaddr*>(&a), &l);
    auto mc = create_media_control();
    media_gw gw;
    media_session* s = create_media_session(&gw);
    qdproto::channel_info ci;
    ci.channel_id = 1;
    ci.direction = 3;
    ci.remote_rtp = a;
    media_channel* ch = media_channel_open(s, ci);
    if (!ch) {
        state.SkipWithError("no channel");
        return;
    }
    mc->units.push_back(std::make_unique<media_control_unit>());
    media_control_unit* u = mc->units.back().get();
    u->owner = mc.get();
    u->type = MCU_TYPE_SFCLI;
    u->gw = &gw;
    u->opt = MCU_OPT_WRITE;
    mc->groups[1].members.push_back(u);
    u->group = &mc->groups[1];
    std::vector<uint8_t> frame(172, 0xD5);
    uint8_t drain[512];
    for (auto _ : state) {
        media_control_group_do_write(&mc->groups[1], frame, MCU_DATA_DSP, nullptr);
        while (recv(sink, drain, sizeof(drain), MSG_DONTWAIT) > 0) {
        }
    }
    mc->groups[1].members.clear();
    mc.reset();
    close(sink);
}
BENCHMARK(BM_FrameToRtpChannel);

}  // namespace

BENCHMARK_MAIN();
