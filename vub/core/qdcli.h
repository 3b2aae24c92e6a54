// The agent's client of qd's binary control protocol: one client per line, with the control
// connection that fetched the gateway information and up to 16 media sessions, each on its own
// connection with up to 16 channels. Every exchange blocks until qd answers, for at most
// QDCLI_REPLY_TIMEOUT_MS: a qd that stays silent longer is taken as lost.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qd/proto/records.h"

inline constexpr int QDCLI_MAX_SESSIONS = 16;
inline constexpr int QDCLI_MAX_CHANNELS = 16;
inline constexpr uint16_t QDCLI_DEFAULT_PORT = 2427;
// How long a connection attempt, a request or its reply may take; qd answers at once, so a qd
// that stays silent this long is lost.
inline constexpr int QDCLI_REPLY_TIMEOUT_MS = 1000;

struct qdcli_session_info {
    int session_id = 0;                           // = its slot
    std::vector<qdproto::channel_info> channels;  // in the order they were opened
};

struct qdcli_event {
    uint8_t type = 0;
    int session = 0;
    uint32_t channel_id = 0;
    std::vector<uint8_t> data;
};

// The operations of a client. The defaults are those of a client that can do nothing.
class qdcli {
  public:
    virtual ~qdcli() = default;
    // Closes every session and the control connection and frees the client.
    virtual void release() { delete this; }
    virtual int getopt(int, void*, int*) { return -1; }
    virtual int setopt(int, const void*, int) { return -1; }
    virtual int query() { return 0; }
    virtual const qdproto::media_gateway_info* getinfo() { return nullptr; }
    virtual int create_session(void*) { return -1; }
    virtual int close_session(int) { return -1; }
    virtual const qdcli_session_info* get_session_info(int) { return nullptr; }
    virtual int open_channel(int, const qdproto::channel_info&, void*) { return -1; }
    virtual int close_channel(int, uint32_t) { return -1; }
    virtual const qdproto::channel_info* get_channel_info(int, uint32_t) { return nullptr; }
    virtual int set_channel_info(int, uint32_t, const qdproto::channel_info&) { return -1; }
    virtual int set_channel_enable(int, uint32_t, int) { return -1; }
    virtual int send_event(const qdcli_event&) { return -1; }
    virtual int set_session_attr(int, const char*, const char*) { return -1; }

    // Run once when qd stays silent past the reply time-out; from then on every request fails at
    // once. The handler must not release the client (the owner replaces it later).
    std::function<void()> on_lost;
};

// Calls the client's set_session_attr slot; -1 when the client is null.
int qdcli_call_set_session_attr(qdcli* client, int session, const char* name, const char* value);

// A connected client with its gateway information, or null ("FUNCTION FAILED").
qdcli* create_qdcli(const char* address);
// The same on a connection already made (taken over, closed on failure); sessions connect to
// address.
qdcli* create_qdcli_on(int fd, const char* address);

// "unix:PATH", "tcp:A.B.C.D[:PORT]", a text holding '/' (a unix path) or A.B.C.D[:PORT]; the
// port defaults to QDCLI_DEFAULT_PORT. A connected stream descriptor, or -1.
int qdcli_connect_addr(const char* address);
int qdcli_open_unix(const char* path);
int qdcli_open_tcp(const char* text);
// Parses the TCP form; false when it is not four numbers 0-255 with an optional port.
bool qdcli_parse_tcp(const char* text, sockaddr_in* out);

// One frame: the payload bytes sent, or -1 (QDCLI_TIMED_OUT when qd took nothing for the time-out).
int qdcli_send_packet(int fd, std::span<const uint8_t> payload);
// Reads one frame; the payload length (cut to the buffer), or -1 (also for an empty frame), or
// QDCLI_TIMED_OUT when the whole frame did not arrive within the time-out.
int qdcli_recv_packet(int fd, std::span<uint8_t> buffer);
inline constexpr int QDCLI_TIMED_OUT = -2;
