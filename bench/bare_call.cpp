// The reference of the call benchmark (bench/qd_call.py): the same voice traffic as qd carries,
// moved with the fewest system calls a single-threaded poll loop needs and nothing else, so
// that qd's CPU can be put against it as a ratio.
//
//   bare_call call DIR PEER_PORT
//     DSP line 0 -> one RTP stream of 20 ms A-law packets to 127.0.0.1:PEER_PORT; the packets
//     that come back are played on DSP line 1 (the bridged call of the benchmark).
//   bare_call streams DIR PEER_PORT N
//     DSP line 0 -> N RTP streams from N sockets to the peer; what comes back on each socket is
//     read and dropped (the full-duplex run of the benchmark).
//
// DIR is the DSP simulator's folder (its nodes DIR/vpdsp<k>). Runs until SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/vpdsp/vpdsp.h"

namespace {

constexpr uint32_t kCodecAlawOn = 0x80010050;  // A-law, 10 ms records, codec on
constexpr uint8_t kPidAlaw = 1;
constexpr size_t kHeader = 6;         // DSP record header
constexpr size_t kFrameBytes = 80;    // 10 ms of A-law
constexpr size_t kPacketBytes = 160;  // 20 ms

volatile sig_atomic_t g_stop = 0;

int open_line(int k) {
    std::string path = vpdsp_voice_path(k);
    int fd = vpdsp_open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    uint32_t vad = 0, codec = kCodecAlawOn;
    vpdsp_ioctl(fd, VPDSP_REQ_VAD, &vad);
    if (vpdsp_ioctl(fd, VPDSP_REQ_CODEC, &codec) < 0) {
        std::perror("codec");
        std::exit(1);
    }
    return fd;
}

// Not connected, as an RTP endpoint cannot be (its peer may move, and it takes packets from
// any source): every send names the peer and every receive learns the source.
int udp_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) < 0) {
        std::perror("udp");
        std::exit(1);
    }
    return fd;
}

// The payload bytes of a record come in exchanged pairs.
void swap_pairs(const uint8_t* in, uint8_t* out, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) {
        out[i] = in[i + 1];
        out[i + 1] = in[i];
    }
}

struct Stream {
    int fd = -1;
    uint32_t ssrc = 0;
    uint16_t seq = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s call|streams DIR PEER_PORT [N]\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    bool call = mode == "call";
    size_t count = call ? 1 : (argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 19);
    setenv("VPDSP_DEV", (std::string(argv[2]) + "/vpdsp").c_str(), 1);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    signal(SIGTERM, [](int) { g_stop = 1; });
    signal(SIGINT, [](int) { g_stop = 1; });

    int source = open_line(0);
    int sink = call ? open_line(1) : -1;
    std::vector<Stream> streams(count);
    std::vector<pollfd> fds;
    fds.push_back({source, POLLIN, 0});
    for (size_t i = 0; i < count; ++i) {
        streams[i].fd = udp_socket();
        streams[i].ssrc = 0x5000 + static_cast<uint32_t>(i);
        fds.push_back({streams[i].fd, POLLIN, 0});
    }

    uint8_t packet[12 + kPacketBytes];
    size_t gathered = 0;
    uint32_t ts = 0;
    uint8_t out_seq = 0;
    while (!g_stop) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("poll");
            return 1;
        }
        if (fds[0].revents) {
            uint8_t rec[VPDSP_FRAME_SIZE];
            ssize_t n = vpdsp_read(source, rec, sizeof rec);
            if (n == 0) break;
            if (n >= static_cast<ssize_t>(kHeader + kFrameBytes)) {
                swap_pairs(rec + kHeader, packet + 12 + gathered, kFrameBytes);
                gathered += kFrameBytes;
            }
            if (gathered == kPacketBytes) {
                gathered = 0;
                for (Stream& s : streams) {
                    packet[0] = 0x80;
                    packet[1] = 8;
                    packet[2] = static_cast<uint8_t>(s.seq >> 8);
                    packet[3] = static_cast<uint8_t>(s.seq++);
                    uint32_t v[2] = {htonl(ts), htonl(s.ssrc)};
                    std::memcpy(packet + 4, v, 8);
                    sendto(s.fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&peer),
                           sizeof peer);
                }
                ts += kPacketBytes;
            }
        }
        for (size_t i = 0; i < count; ++i) {
            if (!fds[i + 1].revents) continue;
            uint8_t in[2048];
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            ssize_t n = recvfrom(streams[i].fd, in, sizeof in, 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
            if (!call || n < static_cast<ssize_t>(12 + kPacketBytes)) continue;
            uint32_t rts;
            std::memcpy(&rts, in + 4, 4);
            rts = ntohl(rts);
            for (size_t off = 0; off < kPacketBytes; off += kFrameBytes) {
                uint8_t rec[kHeader + kFrameBytes];
                rec[0] = kPidAlaw;
                rec[1] = 0;
                rec[2] = kFrameBytes / 2;
                rec[3] = out_seq++;
                uint16_t t = static_cast<uint16_t>((rts + off) / 2);
                rec[4] = static_cast<uint8_t>(t);
                rec[5] = static_cast<uint8_t>(t >> 8);
                swap_pairs(in + 12 + off, rec + kHeader, kFrameBytes);
                vpdsp_write(sink, rec, sizeof rec);
            }
        }
    }
    return 0;
}
