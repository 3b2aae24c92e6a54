// DSP frame records: packing and unpacking (with G.711 coding of the payload); the simulator's
// CPU while four lines carry two calls, frames read from each line and played on its partner.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include "platform/g711/g711.h"
#include "platform/vpdsp/vpdsp.h"
#include "platform/vpsim/frame.h"

namespace {

using namespace vpsim;

std::vector<int16_t> tone(size_t n) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = int16_t(9000 * std::sin(2 * M_PI * 1000 * i / 8000.0));
    return s;
}

void BM_PackFrame(benchmark::State& st) {
    auto pcm = tone(80);
    uint8_t payload[80];
    uint8_t rec[VPDSP_FRAME_SIZE];
    uint8_t seq = 0;
    for (auto _ : st) {
        for (int i = 0; i < 80; ++i) payload[i] = g711::linear2ulaw(pcm[size_t(i)]);
        pack_frame(rec, kPidUlaw, seq, uint16_t(seq * 40), payload);
        ++seq;
        benchmark::DoNotOptimize(rec);
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_PackFrame);

void BM_UnpackFrame(benchmark::State& st) {
    auto pcm = tone(80);
    uint8_t payload[80];
    for (int i = 0; i < 80; ++i) payload[i] = g711::linear2ulaw(pcm[size_t(i)]);
    uint8_t rec[VPDSP_FRAME_SIZE];
    pack_frame(rec, kPidUlaw, 1, 40, payload);
    Frame f;
    int16_t out[80];
    for (auto _ : st) {
        unpack_frame(rec, f);
        for (int i = 0; i < 80; ++i) out[i] = g711::ulaw2linear(f.payload[size_t(i)]);
        benchmark::DoNotOptimize(out);
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_UnpackFrame);

// The codec work a G.729 line costs the simulator per 10 ms frame, for comparison with the
// whole simulator's share below.
void BM_G729EncodeDecodeFrame(benchmark::State& st) {
    auto pcm = tone(80);
    auto* enc = initBcg729EncoderChannel(0);
    auto* dec = initBcg729DecoderChannel();
    uint8_t bits[10];
    uint8_t len = 0;
    int16_t out[80];
    for (auto _ : st) {
        bcg729Encoder(enc, pcm.data(), bits, &len);
        bcg729Decoder(dec, bits, len, 0, 0, 0, out);
        benchmark::DoNotOptimize(out);
    }
    closeBcg729EncoderChannel(enc);
    closeBcg729DecoderChannel(dec);
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_G729EncodeDecodeFrame);

bool ctl(const std::string& dir, const std::string& cmd) {
    std::string c = "python3 " + std::filesystem::path(VPSIM_PATH).parent_path().string() +
                    "/vpsim-ctl " + dir + " " + cmd + " >/dev/null";
    return std::system(c.c_str()) == 0;
}

// Four lines: 0 and 2 hear a tone from their handsets, 1 and 3 hear nothing; every frame read
// from a line is written to its partner (0 <-> 1, 2 <-> 3), as a gateway carrying two calls
// through the DSP would. The simulator's user + system time over the wall time is its share of
// one core.
void BM_SimulatorCpuFourLinesInACall(benchmark::State& st) {
    uint32_t codec = uint32_t(st.range(0));
    const double seconds = 5.0;
    for (auto _ : st) {
        char tmpl[] = "/tmp/vpsimbench.XXXXXX";
        std::string dir = mkdtemp(tmpl);
        pid_t pid = fork();
        if (pid == 0) {
            execl(VPSIM_PATH, VPSIM_PATH, "--dir", dir.c_str(), "--lines", "4", nullptr);
            _exit(127);
        }
        int fds[4] = {-1, -1, -1, -1};
        for (int tries = 0; tries < 500 && fds[3] < 0; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (int k = 0; k < 4; ++k)
                if (fds[k] < 0)
                    fds[k] = vpdsp_open((dir + "/vpdsp" + std::to_string(k)).c_str(),
                                        O_RDWR | O_NONBLOCK);
        }
        if (fds[3] < 0) {
            st.SkipWithError("simulator did not start");
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        ctl(dir, "play 0 tone:1000");
        ctl(dir, "play 2 tone:440,350");
        for (int fd : fds) vpdsp_ioctl(fd, VPDSP_REQ_CODEC, &codec);
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        auto start = std::chrono::steady_clock::now();
        uint64_t moved = 0;
        pollfd p[4];
        for (int k = 0; k < 4; ++k) p[k] = {fds[k], POLLIN, 0};
        while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
            if (poll(p, 4, 100) <= 0) continue;
            for (int k = 0; k < 4; ++k) {
                if (!(p[k].revents & POLLIN)) continue;
                uint8_t rec[4096];
                ssize_t n;
                while ((n = vpdsp_read(fds[k], rec, sizeof(rec))) > 0) {
                    vpdsp_write(fds[k ^ 1], rec, size_t(n));
                    ++moved;
                }
            }
        }
        double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        kill(pid, SIGTERM);
        rusage ru{};
        int status = 0;
        wait4(pid, &status, 0, &ru);
        for (int fd : fds) vpdsp_close(fd);
        std::filesystem::remove_all(dir);
        double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        st.counters["vpsim_cpu_percent"] = 100.0 * cpu / wall;
        st.counters["frames_per_s"] = double(moved) / wall;
    }
}
BENCHMARK(BM_SimulatorCpuFourLinesInACall)
    ->ArgName("codec")
    ->Arg(0x80000050)  // u-law
    ->Arg(0x8010000A)  // G.729
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
