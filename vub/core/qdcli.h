// The agent's client of qd's binary control protocol: one client per line, with the control
// connection that fetched the gateway information and up to 16 media sessions, each on its own
// connection with up to 16 channels. Every exchange blocks until qd answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qd/proto/records.h"

inline constexpr int QDCLI_MAX_SESSIONS = 16;
inline constexpr int QDCLI_MAX_CHANNELS = 16;
inline constexpr uint16_t QDCLI_DEFAULT_PORT = 2427;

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
};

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

// One frame: the payload bytes sent, or -1.
int qdcli_send_packet(int fd, std::span<const uint8_t> payload);
// Reads one frame; the payload length (cut to the buffer), or -1 (also for an empty frame).
int qdcli_recv_packet(int fd, std::span<uint8_t> buffer);
