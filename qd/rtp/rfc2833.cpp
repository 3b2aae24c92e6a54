#include "qd/rtp/rfc2833.h"

#include <new>
#include <string>

#include "framework/log.h"
#include "qd/codec/rtp.h"
#include "qd/rtp/session.h"

namespace {

constexpr int kBurst = 8;
constexpr int kDurations[kBurst] = {0, 160, 320, 480, 640, 800, 800, 800};
constexpr uint32_t kEventSpan = 800;  // timestamp units one event covers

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
    bool end = e.counter >= 5;
    payload[0] = e.code;
    payload[1] = static_cast<uint8_t>((end ? 0x80 : 0) | (e.volume & 0x3F));
    payload[2] = static_cast<uint8_t>(duration >> 8);
    payload[3] = static_cast<uint8_t>(duration);
    *length = 4;
    e.counter++;
    return duration;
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
    current_.reset();
    if (timer_) stop_timer(timer_.get());
}

int rfc2833_sender::send(std::span<const uint8_t> data) {
    if (data.empty()) return -1;
    std::string text;
    for (size_t i = 1; i < data.size(); ++i)
        text += (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '?';
    DLOG(2, "RFC2833 event: len=%d payload type=%d data=%s\n", static_cast<int>(data.size()),
         data[0] & 0x7F, text.c_str());
    if (!timer_) return -1;
    bool was_busy = busy();
    int result = 0;
    for (size_t i = 1; i < data.size(); ++i) {
        char c = static_cast<char>(data[i]);
        if (!rfc2833_create_event(c)) {
            LOGFAIL(3);
            result = -1;
            break;
        }
        queue_.push_back(digit{static_cast<uint8_t>(data[0] & 0x7F), c});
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
        uint8_t packet[16];
        int length = 0;
        if (rfc2833_fill_buffer(*current_, packet + 12, &length) < 0) {
            current_.reset();
            continue;
        }
        rtp_header_init(rtp_, packet, sizeof(packet));
        packet[1] = static_cast<uint8_t>((marker_ ? 0x80 : 0) | payload_type_);
        marker_ = false;
        rtp::set_timestamp(packet, timestamp_);
        DLOG(1, "send 2833 packet: payload type = %d size = %d ts=%lu", payload_type_, 12 + length,
             static_cast<unsigned long>(timestamp_));
        if (rtp_send(rtp_, std::span<uint8_t>(packet, static_cast<size_t>(12 + length))) < 0)
            LOGFAIL(3);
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
