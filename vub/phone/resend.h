// The phone's own retransmission and duplicate handling of the INVITE exchange: the resend list
// (copies of the 2xx and 180 responses sent in INVITE server transactions, re-sent until an ACK
// or CANCEL or their deadline) and the re-receive list (the ACKs sent for 2xx responses and the
// INVITEs answered, kept 10 s). Both lists hold one record per key and are bounded; the clock is
// the caller's (monotonic milliseconds).
#pragma once

#include <osipparser2/osip_parser.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

using resend_ms = int64_t;

// The phone's clock for both lists: the SIP stack's time of day in milliseconds.
resend_ms resend_now_ms();

// Prints a message (Route headers left out when the setting says so) and queues it to host:port.
class ResendSender {
  public:
    virtual ~ResendSender() = default;
    virtual void send_text(const std::string& text, const std::string& host, int port) = 0;
};

struct MessageFree {
    void operator()(osip_message_t* m) const { osip_message_free(m); }
};
using message_ptr = std::unique_ptr<osip_message_t, MessageFree>;

struct resend_msg {
    message_ptr message;  // clone of the response sent
    std::string host;
    int port = 0;
    resend_ms deadline = 0;  // not re-sent after it
    resend_ms interval = 0;
    resend_ms next = 0;  // next re-send; 0 once the timer has ended
    int status = 0;
    std::string key;  // Call-ID, CSeq number, To and From tags
};

struct rerecv_msg {
    message_ptr message;  // the ACK sent, or a clone of the INVITE answered
    std::string host;     // of an ACK; empty for an INVITE
    int port = 0;
    resend_ms expiry = 0;
    std::string key;
    std::string printed;  // whole text of an INVITE record
};

// Whether a response sent in a transaction whose request is orig gets a resend record.
bool resend_wanted(int status, const osip_message_t* orig);

// The ACK short-cut, run for each 200 record an ACK removes: 1 when the ACK is consumed.
using ack_shortcut_fn = std::function<int(osip_message_t* ack)>;

class ResendList {
  public:
    static constexpr size_t kMaxRecords = 256;
    static constexpr resend_ms kOkInterval = 500;
    static constexpr resend_ms kRingInterval = 60000;

    explicit ResendList(ResendSender& sender, int omit_route = 0)
        : sender_(sender), omit_route_(omit_route) {}

    // After sending response (200-299 or 180) to host:port at now; unanswer_ms is the
    // unanswered-call time. A repeat of the same response replaces the stored copy and keeps
    // the first deadline; when the list is full the oldest record goes.
    void add(const osip_message_t* response, const std::string& host, int port, resend_ms now,
             int unanswer_ms);
    // Re-sends every record that is due; a record past its deadline stops (the next purge
    // removes it). Returns the earliest next re-send time, or 0 when none is pending.
    resend_ms tick(resend_ms now);
    // Received message: non-zero when it is consumed.
    int filter(osip_message_t* message, resend_ms now, const ack_shortcut_fn& shortcut);

    size_t size() const { return list_.size(); }
    const std::deque<resend_msg>& records() const { return list_; }

  private:
    void purge(resend_ms now);
    ResendSender& sender_;
    int omit_route_;
    std::deque<resend_msg> list_;  // newest first
};

class RerecvList {
  public:
    static constexpr size_t kMaxRecords = 256;
    static constexpr resend_ms kLifetime = 10000;

    explicit RerecvList(ResendSender& sender, int omit_route = 0)
        : sender_(sender), omit_route_(omit_route) {}

    // Takes the ACK, keeps it 10 s and sends it now.
    void add_ack(osip_message_t* ack, const std::string& host, int port, resend_ms now);
    // Keeps a clone of an answered INVITE or re-INVITE for 10 s.
    void add_invite(const osip_message_t* invite, resend_ms now);
    // Received message: 1 when consumed (a repeated 2xx answered with the stored ACK, or a
    // repeated INVITE dropped).
    int filter(osip_message_t* message, resend_ms now);

    size_t size() const { return list_.size(); }

  private:
    void send(const rerecv_msg& r);
    void push(rerecv_msg r);
    ResendSender& sender_;
    int omit_route_;
    std::deque<rerecv_msg> list_;  // newest first
};

// Match rules (true for a match).
bool resend_msg_ack_cmp(const resend_msg& r, const osip_message_t* ack);
bool resend_msg_cancel_cmp(const resend_msg& r, const osip_message_t* cancel);
bool rerecv_msg_inv_resp_cmp(const rerecv_msg& r, const osip_message_t* response);
