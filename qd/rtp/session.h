// RTP/RTCP sessions: one RTP/RTCP endpoint over a transport. A session stamps outgoing RTP with
// its SSRC and sequence numbers, checks incoming RTP (lengths, RFC 3550 sequence rules) and
// keeps the remote sender's reception statistics, builds RTCP sender reports with SDES, reads
// incoming RTCP, and passes every packet through its scrambler. The RTP clock is 8000 Hz.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "framework/timer.h"
#include "qd/crypt/crypt.h"
#include "qd/rtp/transport.h"

class rfc2833_sender;

// Reception state of the remote sender (RFC 3550 appendix A.1, A.3, A.8).
struct rtp_source {
    bool known = false;  // a packet has set ssrc
    uint32_t ssrc = 0;
    uint16_t max_seq = 0;
    uint32_t cycles = 0;  // in units of 65536
    uint32_t base_seq = 0;
    uint32_t bad_seq = 65537;
    uint32_t probation = 2;
    uint32_t received = 0;
    uint32_t expected_prior = 0;
    uint32_t received_prior = 0;
    // Jitter: arrival (8000 Hz units) and RTP timestamp of the last packet, estimate x 16.
    uint32_t last_arrival = 0;
    uint32_t last_timestamp = 0;
    bool have_last = false;
    uint32_t jitter = 0;
    uint64_t octets = 0;
    // Last sender report: middle 32 bits of its NTP timestamp and our arrival time.
    bool have_sr = false;
    uint32_t lsr = 0;
    timer_time lsr_arrival = 0;
};

struct rtp_session final : public crypt_peer {
    ~rtp_session() override;

    uint32_t flags = 0;
    uint32_t id = 0;
    int open_count = 0;
    uint32_t ssrc = 0;
    uint16_t next_seq = 0;
    std::string sdes[8];  // items 1 to 7
    uint32_t packets_sent = 0;
    uint32_t octets_sent = 0;
    timer_time last_sent_time = 0;
    uint32_t last_sent_timestamp = 0;
    rtp_source source;
    std::unique_ptr<rtp_transport> transport;
    crypt_ptr crypt;
    std::unique_ptr<rfc2833_sender> events;

    int crypt_get_remote_rtp(sockaddr_in* out) override;
    int crypt_set_remote_rtp(const sockaddr_in& address) override;
};
using rtp_session_ptr = std::unique_ptr<rtp_session>;

// A closed session with a random SSRC and sequence start and a transport from the factory;
// null when the factory is not set up or gives no transport.
rtp_session_ptr rtp_session_create(uint32_t id, uint16_t a, uint16_t b);
void rtp_session_destroy(rtp_session_ptr rtp);
// The first open opens the transport and arms RTCP reception; later ones only count. The
// transport's result (0 or -EINPROGRESS), another negative result unchanged.
int rtp_session_open(rtp_session* rtp, uint32_t flags);
// The last close closes the transport and drops the scrambler. 0, or -EFAULT.
int rtp_session_close(rtp_session* rtp);
int rtp_session_poll(rtp_session* rtp, int events, void* arg, rtp_transport_callback callback);
int rtp_session_get_local_addr(rtp_session* rtp, sockaddr_in* rtp_out, sockaddr_in* rtcp_out);
int rtp_session_set_remote_addr(rtp_session* rtp, const sockaddr_in* rtp_addr,
                                const sockaddr_in* rtcp_addr);
int rtp_session_get_rtp_socket(rtp_session* rtp);
int rtp_session_get_rtcp_socket(rtp_session* rtp);
// Types 1 to 7 (CNAME .. NOTE), up to 255 bytes kept; -EINVAL for another type.
int rtp_session_set_sdes(rtp_session* rtp, int type, std::string_view text);
// Replaces the scrambler (null: none). 0.
int rtp_set_crypt(rtp_session* rtp, crypt_ptr scrambler);

// A 12-byte header with the session's SSRC; 12, or -1 when room is below 12.
int rtp_header_init(rtp_session* rtp, uint8_t* buffer, size_t room);
// Stamps the packet (its first 12 bytes a header) in place and sends it: the transport's result.
int rtp_send(rtp_session* rtp, std::span<uint8_t> packet);
// One datagram: the length of an accepted packet (padding removed), 0 for a packet held back
// or refused by the sequence check, negative on errors (-EIO for a malformed packet).
int rtp_recv(rtp_session* rtp, std::span<uint8_t> buffer);
uint32_t rtp_session_get_current_timestamp(rtp_session* rtp);
// Sends one compound RTCP packet (SR, report blocks, SDES): the transport's result, or -1.
int rtcp_send(rtp_session* rtp);
// Reads one RTCP datagram: its length, or negative (-EIO for a malformed compound).
int rtcp_recv(rtp_session* rtp);

// Builds the compound report into out (room 2048); its length. Exposed for tests.
size_t rtcp_build_report(rtp_session* rtp, uint8_t* out, size_t room);
// Checks that a datagram is a well-formed compound: every packet version 2 and within it.
bool rtcp_compound_ok(std::span<const uint8_t> datagram);
// Debug dumps of the reports sent and received. Their level lies below the default debug level:
// a dump is some twenty lines, and with every channel reporting they would fill the log.
inline constexpr int kRtcpDumpLevel = -1;
void rtcp_print_rr(const uint8_t* block, int level = kRtcpDumpLevel);
void rtcp_dump(const char* title, std::span<const uint8_t> compound, int level = kRtcpDumpLevel);

// The wall clock read for NTP timestamps (gettimeofday unless a test installs another).
using rtp_wall_clock = void (*)(timeval* now);
void rtp_set_wall_clock(rtp_wall_clock clock);
// NTP fraction of microseconds u (32-bit arithmetic).
uint32_t rtp_ntp_fraction(uint32_t usec);
