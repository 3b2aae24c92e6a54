/*
 * Carries a call's RTP and RTCP through a pair of relay sockets prepared before the call. Each
 * session opens its two sides without blocking, and the ready and error callbacks move its state:
 * 0 or 1 while sides are missing, 2 when it is free, 3 while a call has it. A transport takes a
 * free session in open, sends and receives through it, and gives it back on close or destruction.
 * While a session is free its sockets are drained, so that old datagrams do not reach the next
 * call. A failure closes both sides and a timer opens new ones.
 */
#include "qd/rtp/relaytp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "framework/log.h"
#include "framework/sockreg.h"
#include "framework/timer.h"
#include "framework/util.h"
#include "qd/relay/relay.h"

// Null until rtprelay_session_manager_init runs; until then open fails with -EAGAIN.
rtprelay_pool* rtprelay_session_manager = nullptr;
void (*rtprelay_exit)(int status) = std::exit;

namespace {

// Reads and throws away what arrives while no call uses the socket; the result does not matter.
void idle_callback(void* arg, int, int) {
    uint8_t scratch[1024];
    relay_recv(static_cast<relay*>(arg), scratch, sizeof(scratch), MSG_DONTWAIT);
}

// Only a relay socket whose exchange is done can be drained: the drain of one still in its
// exchange would read nothing, and a datagram waiting there would keep the loop spinning.
void register_idle(relay* r) {
    if (r && relay_get_state(r) == 4)
        register_sock(relay_get_sock(r), SOCK_EV_READ, r, idle_callback);
}

void unregister_idle(relay* r) {
    if (r) unregister_sock(relay_get_sock(r), r, idle_callback);
}

// Counts one side as ready. Which side comes first makes no difference, as only the count in state
// is kept.
void ready(rtprelay_session* s, relay* r, void (*self)(void*, int, int), const char* what) {
    DLOG(1, "rtprelay %s ready", what);
    // The write event is cancelled so that a side is counted once; a second call for it would make
    // a half-open session look free.
    relay_async_cancel_select(r, s, self);
    // With a call on the session, the idle drain would take datagrams away from it.
    if (s->state != 3 && !s->held) register_idle(r);
    ++s->state;
    // Only a session with both sides ready clears the failure count; one side coming up is not
    // enough.
    if (s->state > 1) s->errors = 0;
    // A session that failed during a call goes 0, 1, 2 and at once to 3, so the pool does not hand
    // it out before the call gives it back.
    if (s->held && s->state >= 2) s->state = 3;
}

void rtp_ready(void* arg, int events, int) {
    if (events & RELAY_EV_ERROR) return;
    auto* s = static_cast<rtprelay_session*>(arg);
    ready(s, s->rtp, rtp_ready, "rtp");
}

void rtcp_ready(void* arg, int events, int) {
    if (events & RELAY_EV_ERROR) return;
    auto* s = static_cast<rtprelay_session*>(arg);
    ready(s, s->rtcp, rtcp_ready, "rtcp");
}

void error_callback(void* arg, int, int);

// A retry that fails at once (the server refusing the connection straight away) counts as a
// failure like one that fails later, so that the session keeps retrying and a relay that is
// gone for good still ends qd.
void retry(void* arg) {
    if (rtprelay_session_init(static_cast<rtprelay_session*>(arg)) < 0)
        error_callback(arg, RELAY_EV_ERROR, -1);
}

// The idle handlers go first, as relay_get_sock needs a relay that is still open. The null
// pointers make later calls skip these sides.
void close_sockets(rtprelay_session* s) {
    unregister_idle(s->rtp);
    unregister_idle(s->rtcp);
    if (s->rtp) relay_close(s->rtp);
    if (s->rtcp) relay_close(s->rtcp);
    s->rtp = s->rtcp = nullptr;
}

// One failed side brings down both, since the pair is always opened together on neighbouring
// ports.
void error_callback(void* arg, int, int) {
    auto* s = static_cast<rtprelay_session*>(arg);
    DLOG(2, "rtprelay error!");
    // Has to be noted before state is cleared, since only state tells that a call has the session.
    if (s->state == 3) s->held = true;
    close_sockets(s);
    s->state = 0;
    // From a count of 0, 51 failures in a row are retried and the 52nd ends the program.
    if (s->errors > 50) {
        std::fputs("rtprelay: too many errors, exit!\n", stdout);
        std::fflush(stdout);
        rtprelay_exit(-1);
        return;
    }
    ++s->errors;
    // One timer per session, made at the first failure and started again for each later one, 4
    // seconds ahead.
    if (s->retry == nullptr) s->retry = _create_timer(4000, s, retry, "rtprelay_session_retry");
    if (s->retry) start_timer(s->retry, 1);
}

// Opens one side and leaves its exchange with the relay running; ready_cb or error_callback tells
// how it ended. Null means that nothing was left open.
relay* open_side(rtprelay_session* s, int port, void (*ready_cb)(void*, int, int)) {
    relay* r = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (r == nullptr) return nullptr;
    int32_t one = 1;
    // Set before the bind, which then reports EINPROGRESS instead of waiting for the relay; that
    // error is the normal case below.
    relay_setopt(r, RELAY_OPT_NONBLOCK, &one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (relay_bind(r, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0 &&
        relay_get_last_error(r) != EINPROGRESS) {
        relay_close(r);
        return nullptr;
    }
    relay_async_select(r, RELAY_EV_ERROR, s, error_callback);
    relay_async_select(r, RELAY_EV_WRITE, s, ready_cb);
    return r;
}

// The address that the relay layer reports for this side, or all zeros when there is no relay.
sockaddr_in public_of(relay* r) {
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    if (r) relay_getsockname(r, reinterpret_cast<sockaddr*>(&a), &l);
    return a;
}

}  // namespace

int rtprelay_session_init(rtprelay_session* s) {
    // The mask makes the RTP port even, and adding 2000 keeps it so: 998 becomes 2998, with RTCP
    // on 2999. The highest pair is 65534 and 65535.
    s->rtp_port = static_cast<int>(fw_random() & 0xFFFE);
    if (s->rtp_port < 2000) s->rtp_port += 2000;
    s->rtcp_port = s->rtp_port + 1;
    DLOG(1, "rtp port: %d  rtcp port: %d", s->rtp_port, s->rtcp_port);
    s->rtp = open_side(s, s->rtp_port, rtp_ready);
    if (s->rtp) s->rtcp = open_side(s, s->rtcp_port, rtcp_ready);
    if (s->rtp == nullptr || s->rtcp == nullptr) {
        LOGFAIL(2);
        // Closes the RTP side too when only the RTCP side failed, so a retry starts with nothing
        // open.
        close_sockets(s);
        return -1;
    }
    return 0;
}

void rtprelay_session_release(rtprelay_session* s) {
    close_sockets(s);
    // The timer has s as its argument, so it must be gone before s is deleted.
    if (s->retry) destroy_timer(s->retry);
    delete s;
}

int rtprelay_session_manager_init(int count) {
    return rtp_session_pool_fill(&rtprelay_session_manager, count, [] {
        auto* s = new (std::nothrow) rtprelay_session;
        if (s) rtprelay_session_init(s);
        return s;
    });
}

// Gives the first free session from the head of the list, or null when each one is in use, held or
// not ready yet.
rtprelay_session* rtprelay_session_manager_alloc(rtprelay_pool* pool) {
    for (rtprelay_session* s = pool->head; s; s = s->next) {
        if (s->state != 2 || s->held) continue;
        // From here the call reads the sockets, and the idle drain must not compete with it for
        // datagrams.
        unregister_idle(s->rtp);
        unregister_idle(s->rtcp);
        s->state = 3;
        DLOG(1, "return %p", static_cast<void*>(s));
        return s;
    }
    return nullptr;
}

void rtprelay_session_manager_free(rtprelay_pool*, rtprelay_session* s) {
    DLOG(1, "free %p", static_cast<void*>(s));
    if (s->held) {
        // Its relay failed during the call; the retry made (or will make) new sockets.
        s->held = false;
        // State 3 means the new sockets are already up, so the session is free at once. At 0 or 1
        // it is left alone: with held cleared, ready brings it to 2 by itself.
        if (s->state == 3) s->state = 2;
        register_idle(s->rtp);
        register_idle(s->rtcp);
        return;
    }
    register_idle(s->rtp);
    register_idle(s->rtcp);
    if (s->state == 3) s->state = 2;
}

rtp_relay_transport::~rtp_relay_transport() {
    give_back();
}

void rtp_relay_transport::give_back() {
    // Clearing session_ afterwards makes a second call do nothing, so close followed by the
    // destructor returns the session once.
    if (session_ && rtprelay_session_manager)
        rtprelay_session_manager_free(rtprelay_session_manager, session_);
    session_ = nullptr;
}

int rtp_relay_transport::open(uint32_t flags) {
    if (session_) close();
    if (int e = take_session(rtprelay_session_manager, rtprelay_session_manager_alloc); e < 0) {
        LOGFAIL(2);
        return e;
    }
    rtprelay_session* s = session_;
    // The transport works on duplicates: closing them leaves the session's own descriptors open
    // for the next call.
    int rtp = dup(relay_get_sock(s->rtp));
    int rtcp = dup(relay_get_sock(s->rtcp));
    if (rtp < 0 || rtcp < 0) {
        // Saved first, because the close calls below may change errno.
        int e = errno;
        if (rtp >= 0) ::close(rtp);
        if (rtcp >= 0) ::close(rtcp);
        give_back();
        return -e;
    }
    // Options belong to the socket, not to the descriptor, so setting them here covers the
    // duplicates as well.
    rtp_set_sock_options(relay_get_sock(s->rtp));
    rtp_set_sock_options(relay_get_sock(s->rtcp));
    adopt_sockets(rtp, rtcp, flags);
    local_rtp_ = public_of(s->rtp);
    local_rtcp_ = public_of(s->rtcp);
    DLOG(1, "tsp->base.local_rtpaddr: %s:%d", inet_ntoa(local_rtp_.sin_addr),
         ntohs(local_rtp_.sin_port));
    DLOG(1, "tsp->base.local_rtcpaddr: %s:%d", inet_ntoa(local_rtcp_.sin_addr),
         ntohs(local_rtcp_.sin_port));
    return 0;
}

void rtp_relay_transport::close() {
    give_back();
    rtp_transport::close();
}

int rtp_relay_transport::send_via(relay* r, bool loopback, int fd, std::span<uint8_t> packet,
                                  const sockaddr_in& to) {
    // A loopback peer is on this machine, where the relay could not reach it, so the packet goes
    // straight out of the socket without a relay header.
    if (loopback) {
        ssize_t n = sendto(fd, packet.data(), packet.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        return n < 0 ? -1 : static_cast<int>(n);
    }
    // A session whose relay failed during the call has no sockets until the call gives it back.
    if (r == nullptr || (session_ && session_->held)) return -1;
    return relay_sendto(r, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                        sizeof(to));
}

int rtp_relay_transport::recv_via(relay* r, bool loopback, int fd, std::span<uint8_t> buffer,
                                  sockaddr_in* source) {
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    int n;
    if (loopback) {
        ssize_t k =
            recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        n = k < 0 ? -1 : static_cast<int>(k);
    } else if (r == nullptr || (session_ && session_->held)) {
        // Drain what the dead socket still holds.
        uint8_t scratch[64];
        // 64 bytes are enough, since reading a datagram into a short buffer removes all of it.
        recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
        return -1;
    } else {
        n = relay_recvfrom(r, buffer.data(), buffer.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fl);
    }
    if (n >= 0 && source) *source = from;
    return n;
}

int rtp_relay_transport::send_rtp(std::span<uint8_t> packet) {
    return send_via(session_ ? session_->rtp : nullptr, rtp_loopback_, get_rtp_socket(), packet,
                    remote_rtp_);
}

int rtp_relay_transport::send_rtcp(std::span<uint8_t> packet) {
    return send_via(session_ ? session_->rtcp : nullptr, rtcp_loopback_, get_rtcp_socket(), packet,
                    remote_rtcp_);
}

int rtp_relay_transport::recv_rtp(std::span<uint8_t> buffer, sockaddr_in* source) {
    return recv_via(session_ ? session_->rtp : nullptr, rtp_loopback_, get_rtp_socket(), buffer,
                    source);
}

int rtp_relay_transport::recv_rtcp(std::span<uint8_t> buffer, sockaddr_in* source) {
    return recv_via(session_ ? session_->rtcp : nullptr, rtcp_loopback_, get_rtcp_socket(), buffer,
                    source);
}

int rtp_relay_transport::set_remote_addr(const sockaddr_in* rtp, const sockaddr_in* rtcp) {
    int r = rtp_transport::set_remote_addr(rtp, rtcp);
    if (r < 0) return r;
    if (rtp) rtp_loopback_ = rtp->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    if (rtcp) rtcp_loopback_ = rtcp->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    return 0;
}

std::unique_ptr<rtp_transport> rtprelay_create(uint16_t, uint16_t) {
    // The two ports are not used, because each session picks its own. A failed allocation gives an
    // empty pointer.
    return std::unique_ptr<rtp_transport>(new (std::nothrow) rtp_relay_transport);
}

void rtprelay_provide() {
    rtp_transport_provide(2, rtprelay_session_manager_init, rtprelay_create);
}
