// The STUN RTP transport: each call takes a pair of UDP sockets from a pool filled at start-up,
// whose public (NAT) addresses were learned with STUN and are refreshed every 30 s. A call
// toward a new peer first sends it short-lived probes (IP TTL 4) to open the NAT's mapping.
#pragma once

#include <cstdint>
#include <memory>

#include "qd/rtp/pooltp.h"
#include "qd/rtp/stunlib.h"

struct timer;
class rtp_stun_transport;

struct rtpstun_session {
    rtpstun_session* next = nullptr;
    timer* rtp_binding = nullptr;
    timer* rtcp_binding = nullptr;
    timer* rtp_probe = nullptr;
    timer* rtcp_probe = nullptr;
    int rtp_probes = 0;
    int rtcp_probes = 0;
    bool rtp_probing = false;
    bool rtcp_probing = false;
    stun_handler rtp;
    stun_handler rtcp;
    rtp_stun_transport* user = nullptr;  // the transport the probe timers serve
};

using rtpstun_pool = rtp_session_pool<rtpstun_session>;
extern rtpstun_pool* rtpstun_session_manager;

// The STUN server from option stun-server ("host[:port]", default port 3478). 0 or -1.
int resolve_stun_addr();
const sockaddr_in& rtpstun_server();
int rtpstun_session_manager_init(int count);
rtpstun_session* rtpstun_session_manager_alloc(rtpstun_pool* pool);
void rtpstun_session_manager_free(rtpstun_pool* pool, rtpstun_session* session);
// Learns the public address of the handler's socket: up to 10 requests 300 ms apart. 0 or -1.
int get_nat_addr(stun_handler* h);

class rtp_stun_transport : public rtp_pooled_transport<rtpstun_session> {
  public:
    ~rtp_stun_transport() override;
    int open(uint32_t flags) override;
    void close() override;
    int send_rtp(std::span<uint8_t> packet) override;
    int send_rtcp(std::span<uint8_t> packet) override;
    int recv_rtp(std::span<uint8_t> buffer, sockaddr_in* source) override;
    int recv_rtcp(std::span<uint8_t> buffer, sockaddr_in* source) override;
    int set_remote_addr(const sockaddr_in* rtp, const sockaddr_in* rtcp) override;
    // Probe ticks (50 ms).
    void probe_tick(bool rtcp);

  private:
    int recv_side(bool rtcp, std::span<uint8_t> buffer, sockaddr_in* source);
    void start_probe(bool rtcp);
    void stop_probe(bool rtcp);
};

std::unique_ptr<rtp_transport> rtpstun_create(uint16_t a, uint16_t b);
// Plugs the STUN transport into the factory (kind 3).
void rtpstun_provide();
