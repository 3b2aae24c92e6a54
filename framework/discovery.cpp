#include "framework/discovery.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/checksum.h"
#include "framework/log.h"
#include "framework/sockutil.h"
#include "framework/timer.h"

namespace {

constexpr char kRequest[] = "ECHOGWADDRRQ";
constexpr char kAnswer[] = "ECHOGWADDRRP";
constexpr size_t kTagLength = 12;
constexpr int kEchoAttempts = 8;
constexpr int kEchoWaitMs = 250;
constexpr int64_t kEchoMaxAgeUs = 60 * 1000000LL;

sockaddr_in echo_result;
bool echo_valid = false;
timer_time echo_time = 0;
sockaddr_in trace_result;
uint16_t echo_sequence = 0;
pid_t trace_pid = 0;

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

int64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t to_us(const timeval& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

int to_ms_ceil(int64_t us) {
    return us <= 0 ? 0 : static_cast<int>((us + 999) / 1000);
}

uint16_t probe_port() {
    return static_cast<uint16_t>((trace_pid | 0x8000) & 0xffff);
}

uint16_t read16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Waits on fd for at most *budget (and *total) microseconds and takes the time spent off both.
// 1 readable, 0 expired, -1 failed.
int wait_and_charge(int fd, int64_t* budget, timeval* total) {
    int64_t limit = *budget < to_us(*total) ? *budget : to_us(*total);
    int64_t start = monotonic_us();
    int rc = wait_socket(fd, POLLIN, to_ms_ceil(limit));
    int64_t spent = monotonic_us() - start;
    *budget = *budget > spent ? *budget - spent : 0;
    timeval_sub(total, static_cast<long>(spent / 1000000), static_cast<long>(spent % 1000000));
    if (rc < 0) return -1;
    return rc > 0 ? 1 : 0;
}

// One share of the time left, for one of parts attempts, in microseconds.
int64_t share_us(const timeval& remaining, int parts) {
    timeval share = remaining;
    timeval_div(&share, parts);
    return to_us(share);
}

constexpr int kTimeUp = 0;
constexpr int kDatagram = 1;
constexpr int kWaitFailed = -1;
constexpr int kReceiveFailed = -2;

// Waits for the next datagram on fd within *budget (and *remaining) and reads it into packet
// (its length into *length, its sender into *from). kDatagram, kTimeUp, kWaitFailed or
// kReceiveFailed (errno says why).
int next_datagram(int fd, int64_t* budget, timeval* remaining, std::span<uint8_t> packet,
                  sockaddr_in* from, size_t* length) {
    for (;;) {
        int rc = wait_and_charge(fd, budget, remaining);
        if (rc < 0) return kWaitFailed;
        if (rc == 0) return kTimeUp;
        *from = sockaddr_in{};
        socklen_t from_length = sizeof(*from);
        ssize_t n = recvfrom(fd, packet.data(), packet.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(from), &from_length);
        if (n >= 0) {
            *length = static_cast<size_t>(n);
            return kDatagram;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return kReceiveFailed;
    }
}

// A non-negative whole number from the environment variable key; fallback when it is unset,
// and (with a message naming the key) when it is not such a number.
int env_number(const char* key, int fallback) {
    const char* text = getenv(key);
    if (text == nullptr || *text == 0) return fallback;
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != 0 || v < 0 || v > 0x7fffffff) {
        DLOG(0, "%s is not a number of 0 or more: \"%s\"; %d is used", key, text, fallback);
        return fallback;
    }
    return static_cast<int>(v);
}

}  // namespace

void timeval_sub(timeval* time, long seconds, long microseconds) {
    if (time == nullptr) return;
    int64_t a = to_us(*time);
    int64_t b = static_cast<int64_t>(seconds) * 1000000 + microseconds;
    int64_t d = a > b ? a - b : 0;
    time->tv_sec = static_cast<time_t>(d / 1000000);
    time->tv_usec = static_cast<suseconds_t>(d % 1000000);
}

void timeval_div(timeval* time, int n) {
    if (time == nullptr || n == 0) return;
    int64_t rem = time->tv_sec % n;
    time->tv_sec /= n;
    time->tv_usec = static_cast<suseconds_t>((rem * 1000000 + time->tv_usec) / n);
}

bool parse_echo_answer(std::span<const uint8_t> datagram, sockaddr_in* out) {
    if (datagram.size() < kTagLength + 6) return false;
    if (memcmp(datagram.data(), kAnswer, kTagLength) != 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    memcpy(&a.sin_addr.s_addr, datagram.data() + 12, 4);
    memcpy(&a.sin_port, datagram.data() + 16, 2);
    if (out != nullptr) *out = a;
    return true;
}

bool match_probe_reply(std::span<const uint8_t> packet, in_addr_t destination, uint16_t source_port,
                       uint16_t destination_port) {
    if (packet.size() < 20) return false;
    size_t ihl = static_cast<size_t>(packet[0] & 0x0f) * 4;
    if (ihl < 20 || packet.size() <= ihl + 8) return false;
    const uint8_t* icmp = packet.data() + ihl;
    size_t icmp_length = packet.size() - ihl;
    uint8_t type = icmp[0], code = icmp[1];
    bool expired = type == ICMP_TIME_EXCEEDED && code == ICMP_EXC_TTL;
    bool unreachable = type == ICMP_DEST_UNREACH && code == ICMP_PORT_UNREACH;
    if (!expired && !unreachable) return false;
    const uint8_t* quoted = icmp + 8;
    size_t quoted_length = icmp_length - 8;
    if (quoted_length < 21) return false;
    size_t qihl = static_cast<size_t>(quoted[0] & 0x0f) * 4;
    if (qihl < 20 || quoted_length < qihl + 8) return false;
    if (quoted[9] != IPPROTO_UDP) return false;
    in_addr_t quoted_destination;
    memcpy(&quoted_destination, quoted + 16, 4);
    if (quoted_destination != destination) return false;
    const uint8_t* udp = quoted + qihl;
    return read16(udp) == source_port && read16(udp + 2) == destination_port;
}

bool parse_record_route_reply(std::span<const uint8_t> packet, uint16_t identifier, int index,
                              in_addr_t* result) {
    if (packet.size() < 20 || index < 0) return false;
    size_t ihl = static_cast<size_t>(packet[0] & 0x0f) * 4;
    if (ihl <= 20 || packet.size() < ihl + 8) return false;
    const uint8_t* icmp = packet.data() + ihl;
    if (icmp[0] != ICMP_ECHOREPLY) return false;
    uint16_t id;
    memcpy(&id, icmp + 4, 2);
    if (id != identifier) return false;
    size_t i = 20;
    while (i < ihl) {
        uint8_t option = packet[i];
        if (option == IPOPT_NOP) {
            ++i;
            continue;
        }
        if (option == IPOPT_EOL || i + 1 >= ihl) return false;
        size_t length = packet[i + 1];
        if (length < 2 || i + length > ihl) return false;
        if (option == IPOPT_RR) {
            if (length < 3) return false;
            int pointer = packet[i + 2];
            int count = (pointer - 4) / 4;
            if (pointer < 4 || count <= index) return false;
            size_t at = i + 3 + 4 * static_cast<size_t>(index);
            if (at + 4 > i + length) return false;
            if (result != nullptr) memcpy(result, packet.data() + at, 4);
            return true;
        }
        i += length;
    }
    return false;
}

void build_echo_request(uint8_t out[56], uint16_t identifier, uint16_t sequence) {
    memset(out, 0, 56);
    out[0] = ICMP_ECHO;
    out[1] = 0;
    memcpy(out + 4, &identifier, 2);
    memcpy(out + 6, &sequence, 2);
    uint16_t sum = in_chksum(out, 56);
    memcpy(out + 2, &sum, 2);
}

sockaddr* echo_gateway_addr(const sockaddr* /*address*/, socklen_t length) {
    if (length < sizeof(sockaddr_in)) {
        LOGFAIL(0);
        return nullptr;
    }
    if (echo_valid && timer_now() - echo_time <= kEchoMaxAgeUs)
        return reinterpret_cast<sockaddr*>(&echo_result);
    echo_valid = false;
    echo_result = sockaddr_in{};

    const char* env = getenv("ECHOSVR_ADDR");
    if (env == nullptr || *env == 0) env = getenv("GKADDR");
    std::string text = env != nullptr && *env != 0 ? env : ECHO_SERVER_DEFAULT;
    if (text.find(':') == std::string::npos) text += std::string(":") + ECHO_SERVER_PORT;
    sockaddr_in server{};
    socklen_t server_length = sizeof(server);
    // The address text has room for 47 characters.
    if (text.size() > 47 ||
        sock_aton(text.c_str(), reinterpret_cast<sockaddr*>(&server), &server_length) < 0) {
        DLOG(0, "echo server address is not correct.");
        return nullptr;
    }
    DLOG(0, "Echo addr: %s\n", text.c_str());

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    Fd s(udp_bind(-1, reinterpret_cast<sockaddr*>(&local), sizeof(local)));
    if (s.get() < 0) {
        DLOG(0, "cannot open the echo socket");
        return nullptr;
    }
    for (int attempt = 0; attempt < kEchoAttempts; ++attempt) {
        if (sendto(s.get(), kRequest, kTagLength, MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr*>(&server),
                   sizeof(server)) != static_cast<ssize_t>(kTagLength)) {
            LOGSYSERR(0);
            return nullptr;
        }
        int64_t deadline = monotonic_us() + kEchoWaitMs * 1000LL;
        for (;;) {
            int64_t left = deadline - monotonic_us();
            int rc = left > 0 ? wait_socket(s.get(), POLLIN, to_ms_ceil(left)) : 0;
            if (rc < 0) {
                LOGSYSERR(0);
                return nullptr;
            }
            if (rc == 0) {
                LOGFAIL(0);  // no answer in time: ask again
                break;
            }
            uint8_t buffer[20];
            sockaddr_in from{};
            socklen_t from_length = sizeof(from);
            ssize_t n = recvfrom(s.get(), buffer, sizeof(buffer), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                LOGSYSERR(0);
                return nullptr;
            }
            // Only the server's own answer counts; datagrams of anyone else are dropped.
            if (from.sin_family != AF_INET || from.sin_addr.s_addr != server.sin_addr.s_addr ||
                from.sin_port != server.sin_port)
                continue;
            sockaddr_in answer;
            if (!parse_echo_answer({buffer, static_cast<size_t>(n)}, &answer)) break;
            echo_result = answer;
            echo_valid = true;
            echo_time = timer_now();
            return reinterpret_cast<sockaddr*>(&echo_result);
        }
    }
    return nullptr;
}

int get_outside_addr(in_addr_t destination, int ttl, timeval* remaining, in_addr_t* hop) {
    Fd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (udp.get() < 0) {
        LOGSYSERR(0);
        return GATE_ERR_UDP_SOCKET;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(probe_port());
    if (bind(udp.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) {
        LOGSYSERR(0);
        return GATE_ERR_UDP_BIND;
    }
    int ip_ttl = ttl + 1;
    if (setsockopt(udp.get(), IPPROTO_IP, IP_TTL, &ip_ttl, sizeof(ip_ttl)) < 0) {
        LOGSYSERR(0);
        return GATE_ERR_TTL;
    }
    Fd icmp(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (icmp.get() < 0) {
        LOGSYSERR(0);
        return GATE_ERR_ICMP_SOCKET;
    }
    for (uint32_t probe = 0; probe < 3; ++probe) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = destination;
        to.sin_port = htons(static_cast<uint16_t>(GATE_PROBE_PORT + probe));
        if (sendto(udp.get(), &probe, sizeof(probe), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                   sizeof(to)) != static_cast<ssize_t>(sizeof(probe))) {
            LOGSYSERR(0);
            return GATE_ERR_UDP_SEND;
        }
        int64_t budget = share_us(*remaining, static_cast<int>(3 - probe));
        for (;;) {
            uint8_t packet[1500];
            sockaddr_in from{};
            size_t n = 0;
            int rc = next_datagram(icmp.get(), &budget, remaining, packet, &from, &n);
            if (rc == kReceiveFailed) LOGSYSERR(0);
            if (rc < 0) return GATE_ERR_RECEIVE;
            if (rc == kTimeUp) break;
            if (match_probe_reply({packet, n}, destination, probe_port(),
                                  static_cast<uint16_t>(GATE_PROBE_PORT + probe))) {
                *hop = from.sin_addr.s_addr;
                return GATE_OK;
            }
        }
    }
    return GATE_ERR_NO_ANSWER;
}

int get_gate_addr_ex(in_addr_t hop, int index, timeval* remaining, in_addr_t* result) {
    Fd icmp(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (icmp.get() < 0) {
        LOGSYSERR(0);
        return GATE_ERR_ICMP_SOCKET;
    }
    uint8_t options[40] = {IPOPT_NOP, IPOPT_RR, 39, 4};
    if (setsockopt(icmp.get(), IPPROTO_IP, IP_OPTIONS, options, sizeof(options)) < 0) {
        LOGSYSERR(0);
        return GATE_ERR_RECORD_ROUTE;
    }
    uint16_t identifier = static_cast<uint16_t>(trace_pid & 0xffff);
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint8_t request[56];
        build_echo_request(request, identifier, ++echo_sequence);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = hop;
        if (sendto(icmp.get(), request, sizeof(request), MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr*>(&to),
                   sizeof(to)) != static_cast<ssize_t>(sizeof(request))) {
            LOGSYSERR(0);
            return GATE_ERR_ICMP_SEND;
        }
        int64_t budget = share_us(*remaining, 3 - attempt);
        for (;;) {
            uint8_t packet[1500];
            sockaddr_in from{};
            size_t n = 0;
            int rc = next_datagram(icmp.get(), &budget, remaining, packet, &from, &n);
            if (rc == kReceiveFailed) LOGSYSERR(0);
            if (rc < 0) return GATE_ERR_RECEIVE;
            if (rc == kTimeUp) break;
            // Only the hop's own echo reply counts.
            if (from.sin_addr.s_addr != hop) continue;
            if (parse_record_route_reply({packet, n}, identifier, index, result)) return GATE_OK;
        }
    }
    return GATE_ERR_NO_ANSWER;
}

int get_gate_addr(in_addr_t destination, int ttl, int timeout_ms, in_addr_t* result) {
    trace_pid = getpid();
    if (ttl > GATE_MAX_HOPS) return GATE_ERR_NO_ANSWER;
    if (timeout_ms < 0) timeout_ms = 0;
    in_addr_t hop = 0;
    timeval left{};
    int rc = GATE_ERR_NO_ANSWER;
    for (int t = ttl; t <= GATE_MAX_HOPS; ++t) {
        left.tv_sec = timeout_ms / 1000;
        left.tv_usec = (timeout_ms % 1000) * 1000;
        rc = get_outside_addr(destination, t, &left, &hop);
        if (rc != GATE_ERR_NO_ANSWER) break;
    }
    if (rc != GATE_OK) return rc;
    return get_gate_addr_ex(hop, ttl, &left, result);
}

sockaddr* trace_gateway_addr(const sockaddr* destination) {
    trace_result = sockaddr_in{};
    if (destination == nullptr || destination->sa_family != AF_INET) {
        LOGFAIL(0);
        return nullptr;
    }
    int metric = env_number("GATE_METRIC", 0);
    int timeout = env_number("GATE_TIMEOUT", 3000);
    in_addr_t target = reinterpret_cast<const sockaddr_in*>(destination)->sin_addr.s_addr;
    in_addr_t found = 0;
    int rc = get_gate_addr(target, metric + 1, timeout, &found);
    if (rc != GATE_OK) {
        DLOG(0, "failed: %d", rc);
        return nullptr;
    }
    trace_result.sin_family = AF_INET;
    trace_result.sin_addr.s_addr = found;
    DLOG(0, "%s", sock_ntop_host(reinterpret_cast<sockaddr*>(&trace_result), sizeof(trace_result)));
    return reinterpret_cast<sockaddr*>(&trace_result);
}

sockaddr* detect_gateway_addr(const sockaddr* address, socklen_t length) {
    if (sockaddr* echo = echo_gateway_addr(address, length)) return echo;
    return trace_gateway_addr(address);
}
