/*
 * Runs RTP and RTCP over pooled UDP socket pairs whose public addresses come from a STUN server.
 * Start-up resolves the server, then creates sessions, each with two bound sockets and a binding
 * timer for each. Idle sessions have their sockets read by callbacks; opening a transport takes a
 * session from the pool, drops those callbacks and adopts the sockets, and closing reverses this
 * without closing them. Setting a remote address starts probes, and media is held back until
 * enough of them have gone out or the peer is heard.
 */
#include "qd/rtp/stuntp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "framework/log.h"
#include "framework/options.h"
#include "framework/ratelimit.h"
#include "framework/sockreg.h"
#include "framework/sockutil.h"
#include "framework/timer.h"
#include "framework/util.h"

rtpstun_pool* rtpstun_session_manager = nullptr;

namespace {

// Filled by resolve_stun_addr; get_nat_addr copies it into the handlers, and recv_side compares
// senders with it.
sockaddr_in g_stun_server{};

// Anyone may send to an idle session's sockets: the lines such datagrams cause are limited.
log_limiter g_idle_log(10, 60000);

// Reads one datagram per event while no call owns the socket. Answers to the binding timer's
// requests still update the public address; anything else is dropped.
void idle_recv(stun_handler* h, const char* which) {
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    ssize_t n =
        recvfrom(h->udp, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
        if (errno != EAGAIN) DLOG_LIMITED(g_idle_log, 1, "recvfrom: %s", strerror(errno));
        return;
    }
    DLOG_LIMITED(g_idle_log, 0, "fd:%d recvfrom remote_%saddr:%s:%d", h->udp, which,
                 inet_ntoa(from.sin_addr), ntohs(from.sin_port));
    if (stun_take_binding_response(h, {buf, static_cast<size_t>(n)}, from) > 0)
        DLOG(1, "local_%saddr:%s:%d", which, inet_ntoa(h->public_addr.sin_addr),
             ntohs(h->public_addr.sin_port));
}

void stun_msg_recv_rtp(void* arg, int, int) {
    idle_recv(&static_cast<rtpstun_session*>(arg)->rtp, "rtp");
}
void stun_msg_recv_rtcp(void* arg, int, int) {
    idle_recv(&static_cast<rtpstun_session*>(arg)->rtcp, "rtcp");
}

void register_idle(rtpstun_session* s) {
    register_sock(s->rtp.udp, SOCK_EV_READ, s, stun_msg_recv_rtp);
    register_sock(s->rtcp.udp, SOCK_EV_READ, s, stun_msg_recv_rtcp);
}
void unregister_idle(rtpstun_session* s) {
    unregister_sock(s->rtp.udp, s, stun_msg_recv_rtp);
    unregister_sock(s->rtcp.udp, s, stun_msg_recv_rtcp);
}

int bind_port(int fd, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

rtpstun_session* rtpstun_session_create() {
    int rtp = -1, rtcp = -1;
    for (int attempt = 0; attempt < 10 && rtcp < 0; ++attempt) {
        int r = static_cast<int>(fw_random() & 0xFFFF);
        // The RTP port is even and at least 5000, with RTCP on the odd port above it: r = 1235
        // becomes 6235, then 6234, paired with 6235. The highest pair is 65534 and 65535.
        int port = (r < 5000 ? r + 5000 : r) & 0xFFFE;
        rtp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (rtp < 0) {
            LOGSYSERR(2);
            return nullptr;
        }
        if (bind_port(rtp, port) < 0) {
            ::close(rtp);
            rtp = -1;
            continue;
        }
        rtcp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (rtcp < 0) LOGSYSERR(2);
        if (rtcp < 0 || bind_port(rtcp, port + 1) < 0) {
            if (rtcp >= 0) ::close(rtcp);
            ::close(rtp);
            // Both go back to -1 so that the loop condition sees no finished pair and the next
            // attempt starts with nothing open.
            rtp = rtcp = -1;
        }
    }
    if (rtcp < 0) return nullptr;
    auto* s = new (std::nothrow) rtpstun_session;
    if (s == nullptr) {
        ::close(rtp);
        ::close(rtcp);
        return nullptr;
    }
    stun_handler_init(&s->rtp);
    stun_handler_init(&s->rtcp);
    set_udp_socket(&s->rtp, rtp);
    set_udp_socket(&s->rtcp, rtcp);
    // The sockets must already be in the handlers, or send_bindingreq would open others. The
    // results are not checked: a session without an answer still joins the pool, and a later
    // answer to its binding timer can fill the address in.
    get_nat_addr(&s->rtp);
    get_nat_addr(&s->rtcp);
    // The binding timers point into the session and keep running while a call uses it, so the
    // session has to stay at its address. If a timer cannot be created, the session works without
    // that refresh.
    s->rtp_binding = _create_timer(30000, &s->rtp, send_bindingreq_cb, "send_bindingreq");
    s->rtcp_binding = _create_timer(30000, &s->rtcp, send_bindingreq_cb, "send_bindingreq");
    if (s->rtp_binding) start_timer(s->rtp_binding, 0);
    if (s->rtcp_binding) start_timer(s->rtcp_binding, 0);
    std::fprintf(stderr, "%s:%d  create rtpsock:%d rtcpsock:%d \n", __func__, __LINE__, rtp, rtcp);
    return s;
}

void probe_rtp(void* arg) {
    static_cast<rtp_stun_transport*>(arg)->probe_tick(false);
}
void probe_rtcp(void* arg) {
    static_cast<rtp_stun_transport*>(arg)->probe_tick(true);
}

void set_real_local(int fd, sockaddr_in* out) {
    socklen_t l = sizeof(*out);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(out), &l) < 0) DLOG(2, "getsockname faile!\n");
}

}  // namespace

const sockaddr_in& rtpstun_server() {
    return g_stun_server;
}

int resolve_stun_addr() {
    const char* v = app_getopt("stun-server");
    if (v == nullptr || *v == '\0') {
        DLOG(3, "no stun server specified!");
        return -1;
    }
    std::string host = v;
    int port = 3478;
    // Splits at the first colon: "host:3479" gives the name "host" and port 3479.
    if (size_t c = host.find(':'); c != std::string::npos) {
        const char* text = host.c_str() + c + 1;
        port = parse_port(text);
        if (port < 0) {
            DLOG(3, "stun-server: \"%s\" is no port", text);
            return -1;
        }
        // Cut only now, because text points into this same string.
        host.resize(c);
    }
    DLOG(2, "stun server: %s:%d", host.c_str(), port);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_aton(host.c_str(), &a.sin_addr) == 0) {
        hostent* he = nullptr;
        // The lookup blocks and is tried up to ten times; a numeric address accepted above skips
        // it.
        for (int i = 0; i < 10 && he == nullptr; ++i) he = gethostbyname(host.c_str());
        if (he == nullptr) {
            DLOG(3, "cannot resolve address: %s", host.c_str());
            return -1;
        }
        if (he->h_addrtype != AF_INET || he->h_addr_list[0] == nullptr) return -1;
        std::memcpy(&a.sin_addr, he->h_addr_list[0], 4);
    }
    // Assigned last, so a failure on the way leaves the previous server in place.
    g_stun_server = a;
    DLOG(2, "stun.addr:%s", inet_ntoa(a.sin_addr));
    return 0;
}

int get_nat_addr(stun_handler* h) {
    socklen_t l = sizeof(g_stun_server);
    set_stun_servaddr(h, &g_stun_server, &l);
    // The next request is due 300 ms after the one before, however many other datagrams arrive
    // in between: a stream of them cannot hold start-up here.
    using clock = std::chrono::steady_clock;
    int sent = 0;
    // Due at once, so the first request goes out without a wait.
    clock::time_point due = clock::now();
    for (;;) {
        if (clock::now() >= due) {
            send_bindingreq(h);
            // The tenth request is sent but not waited for, so a silent server costs nine waits of
            // 300 ms, about 2.7 s per socket. Its id stays outstanding, and a late answer can
            // still be taken by idle_recv.
            if (++sent == 10) return -1;
            due = clock::now() + std::chrono::milliseconds(300);
        }
        // Rounded up, since rounding down would turn the last fraction of a millisecond into 0 and
        // make the loop spin. A negative rest becomes 0 because poll takes a negative timeout as
        // no limit.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(due - clock::now()).count();
        pollfd p{h->udp, POLLIN, 0};
        int n = ::poll(&p, 1, left < 0 ? 0 : static_cast<int>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            DLOG(2, "Error occured in select: %s", strerror(errno));
            return -1;
        }
        // A failed read or a foreign datagram only leads back to waiting for the rest of the
        // interval.
        if (n > 0 && recv_bindingresp(h) > 0) return 0;
    }
}

int rtpstun_session_manager_init(int count) {
    return rtp_session_pool_fill(&rtpstun_session_manager, count, [] {
        rtpstun_session* s = rtpstun_session_create();
        // Registered only after creation, since get_nat_addr reads the sockets directly while the
        // session is being built.
        if (s) register_idle(s);
        return s;
    });
}

rtpstun_session* rtpstun_session_manager_alloc(rtpstun_pool* pool) {
    rtpstun_session* s = pool->head;
    if (s == nullptr) return nullptr;
    pool->head = s->next;
    s->next = nullptr;
    // From here on idle_recv must not see the sockets, or it would swallow the call's media.
    unregister_idle(s);
    return s;
}

void rtpstun_session_manager_free(rtpstun_pool* pool, rtpstun_session* s) {
    // The caller must have removed its own registration of these sockets first, as close does
    // through detach_sockets.
    register_idle(s);
    s->next = pool->head;
    pool->head = s;
}

rtp_stun_transport::~rtp_stun_transport() {
    // Has to happen here: once the base destructor runs, its close call no longer reaches this
    // class and would close descriptors that belong to the pool.
    if (session_) close();
}

int rtp_stun_transport::open(uint32_t) {
    // An open transport gives its session back first: its sockets belong to the pool.
    if (session_) close();
    if (int e = take_session(rtpstun_session_manager, rtpstun_session_manager_alloc); e < 0) {
        LOGFAIL(2);
        return e;
    }
    rtpstun_session* s = session_;
    s->user = this;
    // Adopting with flags 0 also clears the RC4 key, so neither symmetric mode nor RC4 applies to
    // this transport.
    adopt_sockets(s->rtp.udp, s->rtcp.udp, 0);
    rtp_set_sock_options(s->rtp.udp);
    rtp_set_sock_options(s->rtcp.udp);
    // A socket whose public address the server never gave keeps it all zero: there is nothing
    // to advertise for it.
    socklen_t len = sizeof(sockaddr_in);
    stun_getNatAddress(&s->rtp, &local_rtp_, &len);
    stun_getNatAddress(&s->rtcp, &local_rtcp_, &len);
    bool rtp_set = remote_rtp_.sin_family != 0, rtcp_set = remote_rtcp_.sin_family != 0;
    // An address set before open was stored but could start no probes, as there was no session. It
    // is applied again after the public addresses are in place, because a loopback or unspecified
    // peer replaces those with the bound ones.
    if (rtp_set || rtcp_set) {
        sockaddr_in r = remote_rtp_, c = remote_rtcp_;
        set_remote_addr(rtp_set ? &r : nullptr, rtcp_set ? &c : nullptr);
    }
    DLOG(1, "local rtpaddr:%s:%d\n", inet_ntoa(local_rtp_.sin_addr), ntohs(local_rtp_.sin_port));
    DLOG(1, "local rtpcaddr:%s:%d\n", inet_ntoa(local_rtcp_.sin_addr), ntohs(local_rtcp_.sin_port));
    return 0;
}

void rtp_stun_transport::stop_probe(bool rtcp) {
    if (session_ == nullptr) return;
    timer* t = rtcp ? session_->rtcp_probe : session_->rtp_probe;
    bool& probing = rtcp ? session_->rtcp_probing : session_->rtp_probing;
    if (t && probing) {
        DLOG(0, rtcp ? "rtcp_try_timer:%p \n" : "rtp_try_timer:%p \n", static_cast<void*>(t));
        // Stopped but not destroyed: probe_tick can arrive here from this very timer's callback.
        // start_probe destroys it before making the next one.
        stop_timer(t);
    }
    probing = false;
}

void rtp_stun_transport::close() {
    if (session_) {
        // The probe timers hold a pointer to this transport, so they stop before the session goes
        // back. Detaching then clears the descriptors without closing them, leaving the sockets
        // ready for the idle callbacks.
        stop_probe(false);
        stop_probe(true);
        session_->rtp_probes = session_->rtcp_probes = 0;
        detach_sockets();
        session_->user = nullptr;
        rtpstun_session_manager_free(rtpstun_session_manager, session_);
        session_ = nullptr;
    } else {
        rtp_transport::close();
    }
}

void rtp_stun_transport::probe_tick(bool rtcp) {
    if (session_ == nullptr) return;
    int& count = rtcp ? session_->rtcp_probes : session_->rtp_probes;
    // One probe per tick: 41 go out over about two seconds at 50 ms, and the tick after them stops
    // the timer. The remote address is read afresh each time, so a changed peer is followed.
    if (count < 41) {
        ++count;
        // A TTL argument of 3 goes out as 4; stun_trysend ignores the 16.
        stun_trysend(rtcp ? get_rtcp_socket() : get_rtp_socket(), 3,
                     rtcp ? &remote_rtcp_ : &remote_rtp_, 16, 1);
        return;
    }
    stop_probe(rtcp);
}

void rtp_stun_transport::start_probe(bool rtcp) {
    timer*& t = rtcp ? session_->rtcp_probe : session_->rtp_probe;
    int& count = rtcp ? session_->rtcp_probes : session_->rtp_probes;
    bool& probing = rtcp ? session_->rtcp_probing : session_->rtp_probing;
    count = 0;
    // A running timer is kept, and the zeroed count gives the new peer a full set of probes.
    if (t && probing) return;
    if (t) destroy_timer(t);
    // The timer's argument is the transport that probes now.
    t = _create_timer(50, this, rtcp ? probe_rtcp : probe_rtp,
                      rtcp ? "send_trysend_rtcp" : "send_trysend_rtp");
    // probing stays false without a timer, so sending is not held back for probes that will never
    // run.
    if (t == nullptr) return;
    probing = true;
    start_timer(t, 0);
}

int rtp_stun_transport::set_remote_addr(const sockaddr_in* rtp, const sockaddr_in* rtcp) {
    int r = rtp_transport::set_remote_addr(rtp, rtcp);
    if (r < 0) return r;
    // Before open the address is only stored; open comes back here once there is a session.
    if (session_ == nullptr || get_rtp_socket() < 1 || get_rtcp_socket() < 1) return 0;
    for (int side = 0; side < 2; ++side) {
        const sockaddr_in* a = side ? rtcp : rtp;
        if (a == nullptr) continue;
        DLOG(1, "remote rtpaddr:%s:%d\n", inet_ntoa(a->sin_addr), ntohs(a->sin_port));
        if (a->sin_addr.s_addr != htonl(INADDR_ANY) &&
            a->sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
            start_probe(side == 1);
        } else {
            // Such a peer needs no public address, so both local addresses become the bound ones.
            // Their host part is unspecified, which lets local_addr_of choose the address later.
            set_real_local(get_rtp_socket(), &local_rtp_);
            set_real_local(get_rtcp_socket(), &local_rtcp_);
        }
    }
    return 0;
}

int rtp_stun_transport::send_rtp(std::span<uint8_t> packet) {
    // Packets are dropped, and reported as 0, until the 30th probe has gone out, about 1.5 s at 50
    // ms a tick. Probing itself runs on to 41; a packet from the peer ends both early.
    if (session_ && session_->rtp_probing && session_->rtp_probes <= 29) return 0;
    return rtp_transport::send_rtp(packet);
}

int rtp_stun_transport::send_rtcp(std::span<uint8_t> packet) {
    if (session_ && session_->rtcp_probing && session_->rtcp_probes <= 29) return 0;
    return rtp_transport::send_rtcp(packet);
}

int rtp_stun_transport::recv_side(bool rtcp, std::span<uint8_t> buffer, sockaddr_in* source) {
    int fd = rtcp ? get_rtcp_socket() : get_rtp_socket();
    if (fd < 0 || session_ == nullptr) return 0;
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
        if (errno == EAGAIN) return -1;
        int e = errno;
        LOGSYSERR(2);
        return -e;
    }
    stun_handler& h = rtcp ? session_->rtcp : session_->rtp;
    if (from.sin_addr.s_addr == g_stun_server.sin_addr.s_addr) {
        // The binding timer's answers reach the call's socket: they refresh the public address
        // and are no media.
        if (stun_take_binding_response(&h, buffer.first(static_cast<size_t>(n)), from) > 0)
            return -1;
        // Other traffic from the server's address is passed on but does not become the remote
        // address.
        if (source) *source = from;
        return static_cast<int>(n);
    }
    // Any other sender becomes the destination for this side, whatever address was set before, so
    // replies go to the port its packets really come from.
    if (rtcp)
        remote_rtcp_ = from;
    else
        remote_rtp_ = from;
    // A packet has come through, so probes are no longer needed; clearing the flag also releases
    // the send methods.
    if ((rtcp ? session_->rtcp_probing : session_->rtp_probing)) {
        stop_probe(rtcp);
        DLOG(0, rtcp ? "stop rtcp try send timer\n" : "stop rtp try send timer\n");
    }
    if (source) *source = from;
    return static_cast<int>(n);
}

int rtp_stun_transport::recv_rtp(std::span<uint8_t> buffer, sockaddr_in* source) {
    return recv_side(false, buffer, source);
}

int rtp_stun_transport::recv_rtcp(std::span<uint8_t> buffer, sockaddr_in* source) {
    return recv_side(true, buffer, source);
}

std::unique_ptr<rtp_transport> rtpstun_create(uint16_t, uint16_t) {
    return std::unique_ptr<rtp_transport>(new (std::nothrow) rtp_stun_transport);
}

namespace {
int prepare_stun(int count) {
    // The server must be known before the pool is filled, because creating a session already sends
    // requests to it.
    if (resolve_stun_addr() < 0) return -1;
    return rtpstun_session_manager_init(count);
}
}  // namespace

void rtpstun_provide() {
    // Has to run before rtp_transport_init is asked for type 3, which looks the functions up in
    // the table filled here.
    rtp_transport_provide(3, prepare_stun, rtpstun_create);
}
