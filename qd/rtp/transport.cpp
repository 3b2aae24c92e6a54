/*
 * Carries RTP and RTCP over a pair of UDP sockets and selects which kind of transport the program
 * creates. A transport opens its own sockets or adopts borrowed ones, keeps local and remote
 * addresses, can apply RC4 to packets and turns socket events into callbacks held in four slots.
 * Opening or adopting clears the slots, so poll has to come afterwards. Closing releases the
 * descriptors, while detaching only forgets them for an owner elsewhere. The factory pointer is
 * set by the first successful rtp_transport_init.
 */
#include "qd/rtp/transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "framework/discovery.h"
#include "framework/log.h"
#include "framework/netaddr.h"
#include "framework/options.h"
#include "framework/sockreg.h"
#include "framework/sockutil.h"
#include "framework/util.h"
#include "qd/crypt/rc4.h"

namespace {

constexpr int kRandomAttempts = 10;

rtp_transport_factory_rec g_factory{};
sockaddr_in g_portfwd_gateway{};

struct provided_kind {
    rtp_transport_prepare_fn prepare = nullptr;
    rtp_transport_create_fn create = nullptr;
};
// Indexed by transport type; rtp_transport_provide fills only entries 2 and 3.
provided_kind g_provided[4];

void set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) LOGSYSERR(3);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    // Resetting the caller's variable makes a second close of the same one harmless.
    fd = -1;
}

sockaddr_in any_address(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    return a;
}

int new_udp_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // Saved before logging, which may change errno; the negative value also keeps errors apart
        // from descriptors.
        int e = errno;
        LOGSYSERR(3);
        return -e;
    }
    return fd;
}

// Positive on purpose: callers treat a negative result as final, 0 as success and this as a reason
// to try another port.
constexpr int kPortTaken = 1;

// Opens the RTP socket on port and the RTCP socket on the port above it: 0; kPortTaken when
// either cannot be bound (nothing is left open); or a negative error. A configured RTP port
// that cannot be bound is logged; a random one is only tried again.
int open_socket_pair(int port, bool configured, int& rtp, int& rtcp) {
    rtp = new_udp_socket();
    if (rtp < 0) return rtp;
    sockaddr_in a = any_address(port);
    int bound = configured ? udp_bind(rtp, reinterpret_cast<sockaddr*>(&a), sizeof(a))
                           : bind(rtp, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (bound < 0) {
        close_fd(rtp);
        return kPortTaken;
    }
    rtcp = new_udp_socket();
    if (rtcp < 0) {
        int e = rtcp;
        close_fd(rtp);
        return e;
    }
    a = any_address(port + 1);
    if (udp_bind(rtcp, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
        close_fd(rtp);
        close_fd(rtcp);
        return kPortTaken;
    }
    return 0;
}

// A dash is not a separator, because get_rtp_port_range reads it as the middle of a range.
bool is_separator(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ';' || c == ':';
}

// A number with its base by prefix, only when the text starts with a digit.
bool read_number(const char* p, const char** end, long long* value) {
    // strtoul would accept leading blanks and signs, so the first character is checked here. Base
    // 0 then reads "0x1388" as 5000 and "010" as 8; values above INT_MAX are cut to it so that the
    // result fits an int.
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    char* e = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(p, &e, 0);
    if (e == p) return false;
    *end = e;
    *value = (errno == ERANGE || v > static_cast<unsigned long>(INT_MAX))
                 ? INT_MAX
                 : static_cast<long long>(v);
    return true;
}

bool is_loopback(const sockaddr_in& a) {
    return a.sin_family == AF_INET && a.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

}  // namespace

const rtp_transport_factory_rec* rtp_transport_factory = nullptr;

// Yields the next port of a list such as "5000-5004,6000", given the one returned before. The
// first call returns 5000 and stops at the dash; the next two return 5002 and 5004; then 5006
// exceeds the limit, the range is skipped and 6000 comes back. At the end of the text, or at
// something that is no number, the result is -1.
int get_rtp_port_range(int previous, const char** cursor) {
    const char* p = *cursor;
    long long m = 0;
    const char* end = nullptr;
    if (*p == '-' && read_number(p + 1, &end, &m)) {
        // The cursor is left on the dash, so the next call finds the same range again and
        // continues from the new previous value. The step is 2 because the port between belongs to
        // RTCP.
        if (static_cast<long long>(previous) + 2 <= m) return previous + 2;
        p = end;
    }
    while (*p && is_separator(*p)) ++p;
    if (!read_number(p, &end, &m)) {
        *cursor = p;
        return -1;
    }
    *cursor = end;
    return static_cast<int>(m);
}

void rtp_set_sock_options(int fd) {
    // IP_TOS first: setting it resets the socket priority, which must stay 6.
    if (const char* tos = app_getopt("rtp-tos")) {
        std::optional<int32_t> v = option_number(tos);
        if (!v) {
            DLOG(3, "rtp-tos: \"%s\" is not a number", tos);
        } else {
            int value = *v;
            setsockopt(fd, IPPROTO_IP, IP_TOS, &value, sizeof(value));
        }
    }
    int priority = 6;
    setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof(priority));
}

// The flag is shared so that on_socket can hold a copy and still read it after a callback has
// destroyed the transport.
rtp_transport::rtp_transport() : alive_(std::make_shared<bool>(true)) {}

rtp_transport::~rtp_transport() {
    *alive_ = false;
    // In a destructor this runs the base version, so a derived class with borrowed sockets must
    // have detached them already.
    close();
}

int rtp_transport::open_sockets(uint32_t flags) {
    // Reopening drops the earlier sockets and their callbacks first.
    close();
    const char* ports = app_getopt("rtp-port");
    bool random = ports == nullptr;
    int rtp = -1, rtcp = -1;
    int port = 0;
    if (ports != nullptr) {
        DLOG(2, "rtp-port=%s\n", ports);
        const char* cursor = ports;
        while (*cursor && std::isspace(static_cast<unsigned char>(*cursor))) ++cursor;
        int previous = 0;
        for (;;) {
            int p = get_rtp_port_range(previous, &cursor);
            // When the list runs out there is no fallback to a random port.
            if (p < 0) {
                LOGFAIL(3);
                return -EBUSY;
            }
            // A 0 in the list asks for a random port: "5000,0" tries 5000 first and then any.
            if (p == 0) {
                random = true;
                break;
            }
            previous = p;
            DLOG(2, "rtp port: %d\n", p);
            if (p > 65534) {
                // No room for the RTCP port, nor for any later number of a range.
                previous = INT_MAX - 2;
                continue;
            }
            int r = open_socket_pair(p, true, rtp, rtcp);
            // A socket that cannot be created ends the search, since another port number would not
            // help; only a taken port moves on to the next one.
            if (r < 0) return r;
            if (r == kPortTaken) continue;
            port = p;
            random = false;
            break;
        }
    }
    if (random) {
        for (int attempt = 0; attempt < kRandomAttempts && port == 0; ++attempt) {
            // The mask makes the port even. Low values move up, 4998 becoming 9998, and the
            // maximum of 65534 still leaves 65535 for RTCP.
            int p = static_cast<int>(fw_random() & 0xFFFE);
            if (p <= 4999) p += 5000;
            int r = open_socket_pair(p, false, rtp, rtcp);
            if (r < 0) return r;
            if (r == 0) port = p;
        }
        if (port == 0) {
            LOGFAIL(3);
            return -EBUSY;
        }
    }
    // Media sockets never block the loop.
    set_nonblocking(rtp);
    set_nonblocking(rtcp);
    // The host part stays unspecified; local_addr_of works it out when someone asks.
    local_rtp_ = any_address(port);
    local_rtcp_ = any_address(port + 1);
    rtp_set_sock_options(rtp);
    rtp_set_sock_options(rtcp);
    const char* key = app_getopt("rc4-key");
    // The option is read at each open, and if it is absent a key from an earlier open is dropped.
    rc4_key_ = key ? std::optional<std::string>(key) : std::nullopt;
    // Stored only after every step that can return an error, so a failed open leaves the transport
    // closed.
    rtp_fd_ = rtp;
    rtcp_fd_ = rtcp;
    flags_ = flags;
    if (flags & RTP_FLAG_SYMMETRIC) DLOG(2, "symmetric rtp!");
    return 0;
}

void rtp_transport::adopt_sockets(int rtp, int rtcp, uint32_t flags) {
    // Qualified so that no override runs: rtp_stun_transport::close would return the session whose
    // sockets are just being adopted.
    rtp_transport::close();
    rtp_fd_ = rtp;
    rtcp_fd_ = rtcp;
    flags_ = flags;
    rc4_key_.reset();
}

// Removes the registrations and callbacks but leaves the descriptors open for their owner. Once
// this has run, close finds -1 and does nothing to them.
void rtp_transport::detach_sockets() {
    if (rtp_fd_ >= 0 && registered_[0]) unregister_sock(rtp_fd_, this, on_socket);
    if (rtcp_fd_ >= 0 && registered_[1]) unregister_sock(rtcp_fd_, this, on_socket);
    registered_[0] = registered_[1] = 0;
    rtp_fd_ = rtcp_fd_ = -1;
    for (slot& s : slots_) s = slot{};
}

int rtp_transport::open(uint32_t flags) {
    return open_sockets(flags);
}

void rtp_transport::close() {
    // Copied first, because detach_sockets resets the members. Unregistering must precede closing,
    // as the system may hand a closed descriptor number to another socket.
    int rtp = rtp_fd_, rtcp = rtcp_fd_;
    detach_sockets();
    close_fd(rtp);
    close_fd(rtcp);
}

// in and out are slot indexes: 0 and 1 for RTP, 2 and 3 for RTCP. The event mask follows from
// which slots hold a callback, and is remembered so that a later call or detach_sockets knows
// whether there is something to unregister.
void rtp_transport::update_registration(int fd, int in, int out) {
    int which = in == 0 ? 0 : 1;
    int events =
        (slots_[in].callback ? SOCK_EV_READ : 0) | (slots_[out].callback ? SOCK_EV_WRITE : 0);
    if (fd < 0) return;
    if (events) {
        register_sock(fd, events, this, on_socket);
        if (which == 0)
            DLOG(1, "call back set: %s %s", (events & SOCK_EV_READ) ? "SOCKIN" : "",
                 (events & SOCK_EV_WRITE) ? "SOCKOUT" : "");
    } else if (registered_[which]) {
        unregister_sock(fd, this, on_socket);
        if (which == 0) DLOG(1, "call back clear!");
    }
    registered_[which] = events;
}

// Bit i of mask selects slot i: RTP read, RTP write, RTCP read, RTCP write. A mask of 5 thus sets
// both read callbacks, and a null callback clears the selected slots.
int rtp_transport::poll(int mask, void* arg, rtp_transport_callback callback) {
    for (int i = 0; i < 4; ++i)
        if (mask & (1 << i)) slots_[i] = callback ? slot{arg, callback} : slot{};
    update_registration(rtp_fd_, 0, 1);
    update_registration(rtcp_fd_, 2, 3);
    return 0;
}

void rtp_transport::on_socket(void* arg, int events, int fd) {
    auto* t = static_cast<rtp_transport*>(arg);
    std::shared_ptr<bool> alive = t->alive_;
    int in = fd == t->rtp_fd_ ? 0 : 2;
    // Errors go to the read callback too, where the receive call reports them.
    if (events & (SOCK_EV_READ | SOCK_EV_ERROR)) {
        // Copied, because the callback may change the slots or destroy the transport while it
        // runs.
        slot s = t->slots_[in];
        if (s.callback) {
            s.callback(s.arg, t, 1 << in);
        } else {
            DLOG(1, "no callback!\n");
            if (events & SOCK_EV_ERROR) getsockerr(fd);  // clears a pending error
        }
    }
    // The flag must be tested first: if the callback destroyed the transport, t may not be
    // touched. The descriptor test then catches a transport that was closed or moved to other
    // sockets meanwhile.
    if (!*alive || fd != (in == 0 ? t->rtp_fd_ : t->rtcp_fd_)) return;
    if (events & SOCK_EV_WRITE) {
        slot s = t->slots_[in + 1];
        if (s.callback)
            s.callback(s.arg, t, 1 << (in + 1));
        else
            DLOG(1, "no callback!\n");
    }
}

// Starts the cipher afresh for each packet, so a lost or reordered one does not disturb the next.
// The same operation encrypts and decrypts, in place; callers check first that a key is set.
void rtp_transport::scramble(std::span<uint8_t> packet) {
    rc4_state st;
    rc4_setup(&st, reinterpret_cast<const uint8_t*>(rc4_key_->data()), rc4_key_->size());
    rc4_crypt(&st, packet.data(), packet.size());
}

static int send_to(int fd, std::span<const uint8_t> packet, const sockaddr_in& to) {
    ssize_t n = sendto(fd, packet.data(), packet.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (n < 0) {
        int e = errno;
        LOGSYSERR(3);
        return -e;
    }
    return static_cast<int>(n);
}

int rtp_transport::send_rtp(std::span<uint8_t> packet) {
    if (rc4_key_) {
        DLOG(1, "rc4 encrypt");
        // Overwrites the caller's buffer. Passing the same bytes in again would turn them back
        // into plain text, so a repeat needs a fresh copy.
        scramble(packet);
    }
    return send_to(rtp_fd_, packet, remote_rtp_);
}

int rtp_transport::send_rtcp(std::span<uint8_t> packet) {
    if (rc4_key_) {
        DLOG(1, "rc4 encrypt");
        scramble(packet);
    }
    return send_to(rtcp_fd_, packet, remote_rtcp_);
}

int rtp_transport::recv_rtp(std::span<uint8_t> buffer, sockaddr_in* source) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(rtp_fd_, buffer.data(), buffer.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        // An empty non-blocking socket is normal and gives -1 without a log line; other errors
        // come back as negative errno values.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
        int e = errno;
        LOGSYSERR(3);
        return -e;
    }
    if (source) *source = from;
    // Only the bytes received are decrypted, not the rest of the buffer.
    if (n > 0 && rc4_key_) scramble(buffer.first(static_cast<size_t>(n)));
    return static_cast<int>(n);
}

int rtp_transport::recv_rtcp(std::span<uint8_t> buffer, sockaddr_in* source) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(rtcp_fd_, buffer.data(), buffer.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        int e = errno;
        LOGSYSERR(3);
        return -e;
    }
    if (source) *source = from;
    if (n > 0 && rc4_key_) scramble(buffer.first(static_cast<size_t>(n)));
    return static_cast<int>(n);
}

void rtp_transport::latch_rtp_source(const sockaddr_in& source) {
    // Without the symmetric flag the configured remote address stands, whatever the packets'
    // source.
    if (!(flags_ & RTP_FLAG_SYMMETRIC) || source.sin_family != AF_INET) return;
    // The family test covers the first packet, when no remote address has been set; an unchanged
    // source is neither stored nor logged again.
    if (source.sin_addr.s_addr != remote_rtp_.sin_addr.s_addr ||
        source.sin_port != remote_rtp_.sin_port || remote_rtp_.sin_family != AF_INET) {
        remote_rtp_ = source;
        DLOG(2, "remote rtp address: %s",
             sock_ntop_host(reinterpret_cast<const sockaddr*>(&source), sizeof(source)));
    }
}

void rtp_transport::latch_rtcp_source(const sockaddr_in& source) {
    // RTCP follows its source without looking at the symmetric flag.
    if (source.sin_family == AF_INET) remote_rtcp_ = source;
}

int rtp_transport::set_remote_addr(const sockaddr_in* rtp, const sockaddr_in* rtcp) {
    // Both addresses are checked before either is stored, so a refusal changes nothing. A null
    // pointer leaves that side as it was.
    if ((rtp && rtp->sin_family != AF_INET) || (rtcp && rtcp->sin_family != AF_INET))
        return -EINVAL;
    if (rtp) {
        remote_rtp_ = *rtp;
        DLOG(2, "remote rtp address: %s",
             sock_ntop_host(reinterpret_cast<const sockaddr*>(rtp), sizeof(*rtp)));
    }
    if (rtcp) {
        remote_rtcp_ = *rtcp;
        DLOG(2, "remote rtcp address: %s",
             sock_ntop_host(reinterpret_cast<const sockaddr*>(rtcp), sizeof(*rtcp)));
    }
    return 0;
}

int rtp_transport::get_remote_addr(sockaddr_in* rtp, sockaddr_in* rtcp) const {
    if (rtp) *rtp = remote_rtp_;
    if (rtcp) *rtcp = remote_rtcp_;
    return 0;
}

int rtp_transport::local_addr_of(const sockaddr_in& local, bool rtcp, sockaddr_in* out) {
    if (local.sin_family != AF_INET) {
        LOGFAIL(3);
        return -EAGAIN;
    }
    // A definite address, such as a public or gateway one, is returned as it stands. If either
    // remote is loopback, only the host part is replaced and the port is kept.
    if (local.sin_addr.s_addr != htonl(INADDR_ANY)) {
        *out = local;
        if (is_loopback(remote_rtp_) || is_loopback(remote_rtcp_))
            out->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return 0;
    }
    const sockaddr_in* ref = nullptr;
    // The side's own remote address comes first and the other side's is the fallback. With neither
    // set there is no way to choose an interface, so set_remote_addr has to come before this for
    // an unspecified local address.
    const sockaddr_in& first = rtcp ? remote_rtcp_ : remote_rtp_;
    const sockaddr_in& second = rtcp ? remote_rtp_ : remote_rtcp_;
    if (first.sin_family == AF_INET)
        ref = &first;
    else if (second.sin_family == AF_INET)
        ref = &second;
    if (ref == nullptr) {
        LOGFAIL(3);
        return -EAGAIN;
    }
    DLOG(2, "reference address: %s",
         sock_ntop_host(reinterpret_cast<const sockaddr*>(ref), sizeof(*ref)));
    int fd = rtcp ? rtcp_fd_ : rtp_fd_;
    ifi_info* ifi = ifi_select(fd, reinterpret_cast<const sockaddr*>(ref));
    if (ifi == nullptr || !ifi->addr) {
        free_ifi_info(ifi);
        LOGFAIL(3);
        return -EHOSTUNREACH;
    }
    *out = local;
    // Only the host part comes from the interface; the port stays the bound one. It is copied
    // before the list is freed.
    out->sin_addr = ifi->addr->sin_addr;
    free_ifi_info(ifi);
    return 0;
}

int rtp_transport::get_local_addr(sockaddr_in* rtp, sockaddr_in* rtcp) {
    if (rtp) {
        int r = local_addr_of(local_rtp_, false, rtp);
        if (r < 0) return r;
    }
    if (rtcp) {
        int r = local_addr_of(local_rtcp_, true, rtcp);
        if (r < 0) return r;
    }
    return 0;
}

int rtp_portfwd_transport::open(uint32_t flags) {
    int r = open_sockets(flags);
    if (r == 0) {
        // Advertises the gateway's address with the local port numbers, so the gateway has to
        // forward those same ports. rtppfw_init must have found the address before.
        local_rtp_.sin_addr = g_portfwd_gateway.sin_addr;
        local_rtcp_.sin_addr = g_portfwd_gateway.sin_addr;
    }
    return r;
}

int rtppfw_init() {
    const char* text = app_getopt("portfwd-gwaddr");
    in_addr a{};
    // Text that does not parse is treated like a missing option and leads to detection.
    if (text != nullptr && inet_aton(text, &a) != 0) {
        g_portfwd_gateway = any_address(0);
        g_portfwd_gateway.sin_addr = a;
        return 0;
    }
    sockaddr_in probe = any_address(0);
    sockaddr* found = detect_gateway_addr(reinterpret_cast<sockaddr*>(&probe), sizeof(probe));
    if (found == nullptr || found->sa_family != AF_INET) return -1;
    std::memcpy(&g_portfwd_gateway, found, sizeof(g_portfwd_gateway));
    return 0;
}

const sockaddr_in& rtppfw_gateway() {
    return g_portfwd_gateway;
}

std::unique_ptr<rtp_transport> rtpudp_create(uint16_t, uint16_t) {
    return std::unique_ptr<rtp_transport>(new (std::nothrow) rtp_transport);
}

std::unique_ptr<rtp_transport> rtppfw_create(uint16_t, uint16_t) {
    return std::unique_ptr<rtp_transport>(new (std::nothrow) rtp_portfwd_transport);
}

int rtp_transport_provide(int type, rtp_transport_prepare_fn prepare,
                          rtp_transport_create_fn create) {
    // Types 0 and 1 are built in and cannot be replaced.
    if (type != 2 && type != 3) return -1;
    g_provided[type] = {prepare, create};
    return 0;
}

int rtp_transport_init(int type, int count) {
    rtp_transport_create_fn create = nullptr;
    switch (type) {
        case 0:
            create = rtpudp_create;
            break;
        case 1:
            if (rtppfw_init() < 0) return -1;
            create = rtppfw_create;
            break;
        case 2:
        case 3:
            if (g_provided[type].create == nullptr) {
                DLOG(3, "transport type %d is not built in", type);
                return -1;
            }
            // count matters only to a provided kind, here as the size of its session pool. A
            // failed preparation returns before the factory is touched, so an earlier choice stays
            // in force.
            if (g_provided[type].prepare && g_provided[type].prepare(count) < 0) return -1;
            create = g_provided[type].create;
            break;
        default:
            std::fprintf(stderr, "unknown arg: %d\n", type);
            return -1;
    }
    g_factory.create = create;
    rtp_transport_factory = &g_factory;
    return 0;
}
