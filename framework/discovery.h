// Discovery of the outside address of a gateway behind a NAT router: first by asking an echo
// server (ECHOSVR_ADDR, else GKADDR) from which address a request came, else by tracing the
// route with UDP probes of rising TTL (GATE_METRIC, GATE_TIMEOUT) and asking the router found
// for the route it records. Everything here blocks the caller.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <span>

// Result codes of the trace steps.
enum : int {
    GATE_OK = 0,
    GATE_ERR_UDP_SOCKET = 1,
    GATE_ERR_UDP_BIND = 2,
    GATE_ERR_TTL = 3,
    GATE_ERR_UDP_SEND = 4,
    GATE_ERR_ICMP_SOCKET = 5,
    GATE_ERR_RECORD_ROUTE = 6,
    GATE_ERR_ICMP_SEND = 7,
    GATE_ERR_RECEIVE = 8,
    GATE_ERR_NO_ANSWER = 20,
};

// Port of an echo server given without one, and the server asked when neither variable is set.
inline constexpr const char* ECHO_SERVER_PORT = "54210";
inline constexpr const char* ECHO_SERVER_DEFAULT = "127.0.0.1";
// Probes go to this port plus the probe number.
inline constexpr uint16_t GATE_PROBE_PORT = 20000;
inline constexpr int GATE_MAX_HOPS = 8;

// The echo answer when it succeeds, else the traced address; points to a process-wide result
// that the next call overwrites; null when both fail.
sockaddr* detect_gateway_addr(const sockaddr* address, socklen_t length);
// Asks the echo server; an answer younger than 60 s is returned without asking again.
sockaddr* echo_gateway_addr(const sockaddr* address, socklen_t length);
// Traces toward the IPv4 destination.
sockaddr* trace_gateway_addr(const sockaddr* destination);

// The trace steps; addresses in network order, each returns a result code.
int get_gate_addr(in_addr_t destination, int ttl, int timeout_ms, in_addr_t* result);
int get_outside_addr(in_addr_t destination, int ttl, timeval* remaining, in_addr_t* hop);
int get_gate_addr_ex(in_addr_t hop, int index, timeval* remaining, in_addr_t* result);

// time -= seconds.microseconds, 0 when that is as large or larger.
void timeval_sub(timeval* time, long seconds, long microseconds);
// time /= n; n of 0 leaves it unchanged.
void timeval_div(timeval* time, int n);

// Readers of what comes back from the network (any bytes; false for anything else):
// an echo-server answer "ECHOGWADDRRP" + address + port,
bool parse_echo_answer(std::span<const uint8_t> datagram, sockaddr_in* out);
// an ICMP time-exceeded or port-unreachable packet (IP header first) quoting our UDP probe,
bool match_probe_reply(std::span<const uint8_t> packet, in_addr_t destination, uint16_t source_port,
                       uint16_t destination_port);
// an ICMP echo reply (IP header first) with our identifier whose record-route option holds more
// than index addresses; the address at index into *result.
bool parse_record_route_reply(std::span<const uint8_t> packet, uint16_t identifier, int index,
                              in_addr_t* result);
// The 56-byte echo request with the given identifier and sequence.
void build_echo_request(uint8_t out[56], uint16_t identifier, uint16_t sequence);
