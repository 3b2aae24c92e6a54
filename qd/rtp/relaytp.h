// The relay RTP transport: each call takes a pre-established pair of relay datagram sockets
// (RTP and RTCP) from a pool filled at start-up, so that its media leave through the relay and
// the addresses advertised are the relay's public ones.
#pragma once

#include <cstdint>
#include <memory>

#include "qd/rtp/pooltp.h"

struct relay;
struct timer;

struct rtprelay_session {
    rtprelay_session* next = nullptr;
    int state = 0;  // 0 not ready, 1 one socket ready, 2 idle and ready, 3 in use
    int errors = 0;
    int rtp_port = 0;
    relay* rtp = nullptr;
    int rtcp_port = 0;
    relay* rtcp = nullptr;
    timer* retry = nullptr;
    // A session whose relay failed while a call held it waits for the call to give it back.
    bool held = false;
};

using rtprelay_pool = rtp_session_pool<rtprelay_session>;
extern rtprelay_pool* rtprelay_session_manager;

int rtprelay_session_manager_init(int count);
rtprelay_session* rtprelay_session_manager_alloc(rtprelay_pool* pool);
void rtprelay_session_manager_free(rtprelay_pool* pool, rtprelay_session* session);
int rtprelay_session_init(rtprelay_session* session);
void rtprelay_session_release(rtprelay_session* session);
// Where the process ends after too many failures; tests replace it.
extern void (*rtprelay_exit)(int status);

class rtp_relay_transport : public rtp_pooled_transport<rtprelay_session> {
  public:
    ~rtp_relay_transport() override;
    int open(uint32_t flags) override;
    void close() override;
    int send_rtp(std::span<uint8_t> packet) override;
    int send_rtcp(std::span<uint8_t> packet) override;
    int recv_rtp(std::span<uint8_t> buffer, sockaddr_in* source) override;
    int recv_rtcp(std::span<uint8_t> buffer, sockaddr_in* source) override;
    int set_remote_addr(const sockaddr_in* rtp, const sockaddr_in* rtcp) override;

  private:
    void give_back();
    int send_via(relay* r, bool loopback, int fd, std::span<uint8_t> packet, const sockaddr_in& to);
    int recv_via(relay* r, bool loopback, int fd, std::span<uint8_t> buffer, sockaddr_in* source);
    bool rtp_loopback_ = false;
    bool rtcp_loopback_ = false;
};

std::unique_ptr<rtp_transport> rtprelay_create(uint16_t a, uint16_t b);
// Plugs the relay transport into the factory (kind 2).
void rtprelay_provide();
