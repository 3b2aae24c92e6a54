// A session's RTP and RTCP receive paths on any datagrams: the input is split into datagrams
// (a length byte before each); the first byte picks RTP or RTCP per datagram and an optional
// scrambler in front. Report building runs between datagrams, so that the statistics the
// datagrams left are used.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "framework/log.h"
#include "qd/crypt/crypt.h"
#include "qd/rtp/session.h"

namespace {

std::vector<uint8_t> g_next;

class FeedTransport : public rtp_transport {
  public:
    int open(uint32_t) override { return 0; }
    int recv_rtp(std::span<uint8_t> buf, sockaddr_in* src) override { return feed(buf, src); }
    int recv_rtcp(std::span<uint8_t> buf, sockaddr_in* src) override { return feed(buf, src); }
    int send_rtp(std::span<uint8_t> p) override { return static_cast<int>(p.size()); }
    int send_rtcp(std::span<uint8_t> p) override { return static_cast<int>(p.size()); }

  private:
    static int feed(std::span<uint8_t> buf, sockaddr_in* src) {
        size_t n = std::min(buf.size(), g_next.size());
        if (n) std::memcpy(buf.data(), g_next.data(), n);
        if (src) {
            *src = sockaddr_in{};
            src->sin_family = AF_INET;
        }
        return static_cast<int>(n);
    }
};

std::unique_ptr<rtp_transport> make_feed(uint16_t, uint16_t) {
    return std::make_unique<FeedTransport>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        set_debug_level(1000);
        rtp_transport_provide(3, nullptr, make_feed);
        return rtp_transport_init(3, 0) == 0;
    }();
    if (!ready || size < 1) return 0;
    rtp_session_ptr rtp = rtp_session_create(1, 0, 0);
    rtp_session_open(rtp.get(), RTP_FLAG_SYMMETRIC);
    uint8_t mode = data[0];
    if (mode & 0x80) rtp_set_crypt(rtp.get(), create_vos2000_crypt(mode));
    size_t i = 1, k = 0;
    while (i < size) {
        size_t len = data[i++];
        len = std::min(len * 4, size - i);
        g_next.assign(data + i, data + i + len);
        i += len;
        uint8_t buf[2048];
        if ((mode >> (k++ % 6)) & 1)
            rtcp_recv(rtp.get());
        else
            rtp_recv(rtp.get(), buf);
        uint8_t report[2048];
        size_t n = rtcp_build_report(rtp.get(), report, sizeof(report));
        if (!rtcp_compound_ok(std::span<const uint8_t>(report, n))) __builtin_trap();
    }
    return 0;
}
