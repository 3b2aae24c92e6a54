#include "qd/rtp/rfc2833.h"

#include <cstring>
#include <new>

#include "framework/log.h"
#include "framework/ratelimit.h"
#include "qd/codec/rtp.h"
#include "qd/rtp/session.h"

namespace {

constexpr int kBurst = 8;
constexpr int kDurations[kBurst] = {0, 160, 320, 480, 640, 800, 800, 800};
constexpr uint32_t kEventSpan = 800;  // timestamp units one event covers
constexpr int kEndPackets = 3;
constexpr int kFirstEnd = kBurst - kEndPackets;  // index of the first packet with the end bit

log_limiter g_refusal_log(10, 60000);

void write_payload(const rfc2833_event& e, bool end, int duration, uint8_t payload[4]) {
    payload[0] = e.code;
    payload[1] = static_cast<uint8_t>((end ? 0x80 : 0) | (e.volume & 0x3F));
    payload[2] = static_cast<uint8_t>(duration >> 8);
    payload[3] = static_cast<uint8_t>(duration);
}

}  // namespace

std::unique_ptr<rfc2833_event> rfc2833_create_event(char c) {
    int code;
    if (c >= '0' && c <= '9')
        code = c - '0';
    else if (c == '*')
        code = 10;
    else if (c == '#')
        code = 11;
    else
        return nullptr;
    auto e = std::unique_ptr<rfc2833_event>(new (std::nothrow) rfc2833_event);
    if (e) e->code = static_cast<uint8_t>(code);
    return e;
}

int rfc2833_fill_buffer(rfc2833_event& e, uint8_t payload[4], int* length) {
    if (e.counter >= kBurst) return -1;
    int duration = kDurations[e.counter];
    write_payload(e, e.counter >= kFirstEnd, duration, payload);
    *length = 4;
    e.counter++;
    return duration;
}

void rfc2833_fill_end(const rfc2833_event& e, uint8_t payload[4], int* length) {
    int next = e.counter < kBurst ? e.counter : kBurst - 1;
    write_payload(e, true, kDurations[next], payload);
    *length = 4;
}

int rfc2833_wait_before(int produced) {
    return produced >= 1 && produced <= 5 ? 15 : 0;
}

void rfc2833_destroy(std::unique_ptr<rfc2833_event>) {}

rfc2833_sender::rfc2833_sender(rtp_session* rtp)
    : rtp_(rtp), timer_(_create_timer(15, this, on_timer, "rfc2833")) {}

rfc2833_sender::~rfc2833_sender() = default;

void rfc2833_sender::on_timer(void* arg) {
    static_cast<rfc2833_sender*>(arg)->pump();
}

void rfc2833_sender::stop() {
    queue_.clear();
    if (timer_) stop_timer(timer_.get());
    if (!current_) return;
    // A digit cut short still ends: a receiver that missed the end would play it on.
    if (current_->counter <= kFirstEnd) {  // no end packet has gone yet
        uint8_t payload[4];
        int length = 0;
        rfc2833_fill_end(*current_, payload, &length);
        for (int i = 0; i < kEndPackets; ++i) send_packet(payload, length);
    }
    current_.reset();
}

void rfc2833_sender::send_packet(const uint8_t payload[4], int length) {
    uint8_t packet[16];
    rtp_header_init(rtp_, packet, sizeof(packet));
    packet[1] = static_cast<uint8_t>((marker_ ? 0x80 : 0) | payload_type_);
    marker_ = false;
    rtp::set_timestamp(packet, timestamp_);
    std::memcpy(packet + 12, payload, static_cast<size_t>(length));
    DLOG(1, "send 2833 packet: payload type = %d size = %d ts=%lu", payload_type_, 12 + length,
         static_cast<unsigned long>(timestamp_));
    if (rtp_send(rtp_, std::span<uint8_t>(packet, static_cast<size_t>(12 + length))) < 0)
        LOGFAIL(3);
}

int rfc2833_sender::send(std::span<const uint8_t> data) {
    if (data.empty()) return -1;
    if (!timer_) return -1;
    size_t digits = 0;
    while (1 + digits < data.size() && rfc2833_create_event(static_cast<char>(data[1 + digits])))
        ++digits;
    if (digits > kRfc2833MaxDigits - held()) {
        DLOG_LIMITED(g_refusal_log, 2, "too many digits: %d held, %d asked",
                     static_cast<int>(held()), static_cast<int>(digits));
        return -1;
    }
    bool was_busy = busy();
    int result = 0;
    for (size_t i = 0; i < digits; ++i)
        queue_.push_back(
            digit{static_cast<uint8_t>(data[0] & 0x7F), static_cast<char>(data[1 + i])});
    if (1 + digits < data.size()) {
        LOGFAIL(3);
        result = -1;
    }
    if (!was_busy) pump();
    return result;
}

void rfc2833_sender::pump() {
    for (;;) {
        if (!current_) {
            if (queue_.empty()) return;
            digit d = queue_.front();
            queue_.pop_front();
            current_ = rfc2833_create_event(d.character);
            if (!current_) continue;
            payload_type_ = d.payload_type;
            uint32_t ts = rtp_session_get_current_timestamp(rtp_);
            if (have_previous_ && static_cast<int32_t>(ts - (timestamp_ + kEventSpan)) < 0)
                ts = timestamp_ + kEventSpan;
            timestamp_ = ts;
            have_previous_ = true;
            marker_ = true;
        }
        uint8_t payload[4];
        int length = 0;
        if (rfc2833_fill_buffer(*current_, payload, &length) < 0) {
            current_.reset();
            continue;
        }
        send_packet(payload, length);
        int wait = rfc2833_wait_before(current_->counter);
        if (wait > 0) {
            set_timer_interval(timer_.get(), static_cast<uint32_t>(wait));
            start_timer(timer_.get(), 1);
            return;
        }
    }
}

int rtp_session_send_dtmf(rtp_session* rtp, std::span<const uint8_t> data) {
    if (!rtp->events) {
        rtp->events.reset(new (std::nothrow) rfc2833_sender(rtp));
        if (!rtp->events) return -1;
    }
    return rtp->events->send(data);
}
