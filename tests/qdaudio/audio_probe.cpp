// A small driver of one audio device for the wire tests: opens a channel with a codec, sends
// every packet it captures as RTP over UDP, and plays what arrives on a UDP port.
//
//   qdaudio_probe --device NAME [--index N] --codec NAME [--fpp N]
//                 [--send ADDR:PORT] [--recv PORT] --seconds S [--realtime]
//
// Without --realtime the devices' request for real-time scheduling is answered without
// changing the process, so that test runs never compete with the machine at priority 80.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "framework/sockreg.h"
#include "framework/timer.h"
#include "qd/dev/audio.h"
#include "qd/gw/gw.h"

namespace {

struct probe {
    audio_device_ops* dev = nullptr;
    int ch = -1;
    int sock = -1;
    sockaddr_in dest{};
    bool sending = false;
    uint16_t seq = 1000;
    std::deque<std::vector<uint8_t>> queue;
    long sent = 0, suppressed = 0, played = 0, received = 0;
};

void on_read(void* arg, audio_device_ops*, int, uint32_t) {
    auto* p = static_cast<probe*>(arg);
    std::vector<uint8_t> buf(1500, 0);
    buf[0] = 0x80;
    buf[2] = static_cast<uint8_t>(p->seq >> 8);
    buf[3] = static_cast<uint8_t>(p->seq);
    buf[8] = 0x51;  // SSRC
    buf[11] = 0x7E;
    int n = p->dev->read(p->ch, buf);
    if (n <= 0) {
        ++p->suppressed;
        return;
    }
    ++p->seq;
    if (sendto(p->sock, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&p->dest), sizeof p->dest) == n)
        ++p->sent;
}

void on_write(void* arg, audio_device_ops*, int, uint32_t) {
    auto* p = static_cast<probe*>(arg);
    if (p->queue.empty()) {
        p->dev->write(p->ch, {});  // comfort noise
        return;
    }
    p->dev->write(p->ch, p->queue.front());
    p->queue.pop_front();
    ++p->played;
}

void on_packet(void* arg, int, int fd) {
    auto* p = static_cast<probe*>(arg);
    uint8_t buf[2048];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) return;
        p->queue.emplace_back(buf, buf + n);
        ++p->received;
    }
}

const char* arg_of(int argc, char** argv, const char* name, const char* def) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return def;
}

}  // namespace

int main(int argc, char** argv) {
    const char* device = arg_of(argc, argv, "--device", "file");
    int index = std::atoi(arg_of(argc, argv, "--index", "0"));
    const char* codec_name = arg_of(argc, argv, "--codec", "alaw");
    int fpp = std::atoi(arg_of(argc, argv, "--fpp", "0"));
    const char* send = arg_of(argc, argv, "--send", nullptr);
    const char* recv_port = arg_of(argc, argv, "--recv", nullptr);
    double seconds = std::atof(arg_of(argc, argv, "--seconds", "1"));

    bool realtime = false;
    for (int i = 1; i < argc; ++i) realtime |= std::strcmp(argv[i], "--realtime") == 0;
    if (!realtime) set_realtime_request([] { return 0; });

    device_ptr dev;
    for (const device_table_row* r = audio_devices; r->name; ++r)
        if (std::strcmp(r->name, device) == 0) dev = r->init(index);
    if (!dev) {
        std::fprintf(stderr, "no device %s for index %d\n", device, index);
        return 2;
    }
    probe p;
    p.dev = dev.get();
    p.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int mode = 0;
    if (send) {
        std::string s = send;
        size_t colon = s.rfind(':');
        p.dest.sin_family = AF_INET;
        p.dest.sin_port = htons(static_cast<uint16_t>(std::atoi(s.c_str() + colon + 1)));
        inet_pton(AF_INET, s.substr(0, colon).c_str(), &p.dest.sin_addr);
        mode |= DEV_MODE_CAPTURE;
    }
    if (recv_port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::atoi(recv_port)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(p.sock, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            std::perror("bind");
            return 2;
        }
        register_sock(p.sock, SOCK_EV_READ, &p, on_packet);
        mode |= DEV_MODE_PLAYBACK;
    }
    const device_info* info = dev->info();
    media_fmt req;
    for (const auto& f : info->formats)
        if (f.name == codec_name) req = f;
    req.frames_per_packet = static_cast<uint16_t>(fpp);
    req.name = codec_name;
    p.ch = dev->open(&req, 0, mode);
    if (p.ch < 0) {
        std::fprintf(stderr, "cannot open a %s channel\n", codec_name);
        return 2;
    }
    if (send) dev->poll(p.ch, DEV_SIDE_READ, &p, on_read);
    if (recv_port) dev->poll(p.ch, DEV_SIDE_WRITE, &p, on_write);
    std::printf("ready %s", info->name.c_str());
    for (const auto& f : info->formats) std::printf(" %s", f.name.c_str());
    std::printf("\n");
    std::fflush(stdout);

    timer_time end = timer_now() + static_cast<timer_time>(seconds * 1e6);
    while (timer_now() < end) {
        int t = timer_check_timeout();
        int left = static_cast<int>((end - timer_now()) / 1000);
        int wait = t < 0 ? left : std::min(t, left);
        int n = sockreg_poll(std::max(wait, 0));
        if (n > 0) dispatch_sock_events(n);
        pfd_defragment();
    }
    dev->close(p.ch);
    dev.reset();
    std::printf("sent %ld suppressed %ld received %ld played %ld\n", p.sent, p.suppressed,
                p.received, p.played);
    return 0;
}
