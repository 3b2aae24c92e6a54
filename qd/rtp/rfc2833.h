// RFC 2833 telephone events: the per-digit burst generator and a sender that paces the bursts
// from a loop timer, so that a digit never blocks the loop.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>

#include "framework/timer.h"

struct rtp_session;

// One digit's burst of 8 packets.
struct rfc2833_event {
    uint8_t code = 0;  // 0-9, 10 for '*', 11 for '#'
    int counter = 0;   // packets produced so far
    uint8_t volume = 13;
};

// A new event, or null for a character other than 0-9, '*', '#'.
std::unique_ptr<rfc2833_event> rfc2833_create_event(char c);
// Writes the next 4-byte payload of the burst and sets *length to 4: its duration (0 or more),
// or -1 once the 8 packets are done.
int rfc2833_fill_buffer(rfc2833_event& event, uint8_t payload[4], int* length);
// Writes an end packet of a burst cut short after `produced` packets: the end bit set and the
// duration the next packet would have had. A cut burst ends with three of them.
void rfc2833_fill_end(const rfc2833_event& event, uint8_t payload[4], int* length);
// Milliseconds to wait before the packet that follows `produced` packets of a burst.
int rfc2833_wait_before(int produced);
void rfc2833_destroy(std::unique_ptr<rfc2833_event> event);

// Digits a sender holds at most, the one being sent included (75 ms each): a request that
// would queue more is refused.
inline constexpr size_t kRfc2833MaxDigits = 64;

// Sends bursts on one RTP session: every digit starts its own event with its own timestamp (the
// session's current RTP timestamp, and never inside the previous event's 800 units).
class rfc2833_sender {
  public:
    explicit rfc2833_sender(rtp_session* rtp);
    ~rfc2833_sender();
    rfc2833_sender(const rfc2833_sender&) = delete;
    rfc2833_sender& operator=(const rfc2833_sender&) = delete;

    // data: byte 0 the payload type, then the digit characters. The digits before the first
    // character that is not a digit are queued; 0 when every character was a digit, else -1.
    // A request whose digits would take the sender past kRfc2833MaxDigits queues nothing and
    // gives -1. The first packet goes out at once, the rest from the timer.
    int send(std::span<const uint8_t> data);
    // Ends the digit being sent at once with its three end packets, drops the queued digits and
    // disarms the timer (the RTP session is about to close).
    void stop();
    bool busy() const { return current_ != nullptr || !queue_.empty(); }
    // Digits held: queued, and the one being sent.
    size_t held() const { return queue_.size() + (current_ ? 1 : 0); }

  private:
    struct digit {
        uint8_t payload_type;
        char character;
    };
    static void on_timer(void* arg);
    void pump();
    void send_packet(const uint8_t payload[4], int length);

    rtp_session* rtp_;
    unique_timer timer_;
    std::deque<digit> queue_;
    std::unique_ptr<rfc2833_event> current_;
    uint8_t payload_type_ = 0;
    uint32_t timestamp_ = 0;
    bool marker_ = false;
    bool have_previous_ = false;
};

// The session's sender (made on first use) takes the request: rfc2833_sender::send.
int rtp_session_send_dtmf(rtp_session* rtp, std::span<const uint8_t> data);
