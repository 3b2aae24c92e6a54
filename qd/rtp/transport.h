// RTP transports: the object through which one RTP session sends and receives its RTP and RTCP
// datagrams. One kind is chosen for the whole process by rtp_transport_init; every session then
// makes its transport through rtp_transport_factory. Results are 0 or a byte count, or a negated
// system error number, unless said otherwise.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

// Bits of the open flags that the transports read.
inline constexpr uint32_t RTP_FLAG_SYMMETRIC = 0x10;

// Callback slots of poll.
enum : int {
    RTP_EV_RTP_IN = 1,
    RTP_EV_RTP_OUT = 2,
    RTP_EV_RTCP_IN = 4,
    RTP_EV_RTCP_OUT = 8,
};

class rtp_transport;
// Called as callback(arg, transport, slot bit) when the slot's socket is ready.
using rtp_transport_callback = void (*)(void* arg, rtp_transport* t, int which);

class rtp_transport {
  public:
    rtp_transport();
    virtual ~rtp_transport();  // release: unregisters and closes both sockets
    rtp_transport(const rtp_transport&) = delete;
    rtp_transport& operator=(const rtp_transport&) = delete;

    // Chooses the port pair and opens both sockets: 0, -16 (EBUSY) when no pair could be bound,
    // or -errno when a socket cannot be created.
    virtual int open(uint32_t flags);
    // Unregisters and closes both sockets and clears the callbacks; may be opened again.
    virtual void close();
    // Stores {arg, callback} in the slots of mask (null callback clears) and registers each
    // socket for the directions that have a callback.
    int poll(int mask, void* arg, rtp_transport_callback callback);

    // One datagram to the remote RTP (RTCP) address, RC4-scrambled in place when a key is set.
    virtual int send_rtp(std::span<uint8_t> packet);
    virtual int send_rtcp(std::span<uint8_t> packet);
    // One datagram into buffer; its source into *source when given. RTP: -1 when the read would
    // block (not logged). Neither moves the remote address: the session does that once it has
    // checked the packet (latch_rtp_source / latch_rtcp_source).
    virtual int recv_rtp(std::span<uint8_t> buffer, sockaddr_in* source);
    virtual int recv_rtcp(std::span<uint8_t> buffer, sockaddr_in* source);

    // Symmetric RTP: with flag 0x10 the RTP destination moves to source.
    void latch_rtp_source(const sockaddr_in& source);
    // The RTCP destination follows the source of every valid RTCP packet.
    void latch_rtcp_source(const sockaddr_in& source);

    // The addresses to advertise: 0, -11 (no usable address or reference) or -113 (no
    // interface toward the reference). Either pointer may be null.
    virtual int get_local_addr(sockaddr_in* rtp, sockaddr_in* rtcp);
    // Either may be null; a non-null one that is not AF_INET gives -22 before anything changes.
    virtual int set_remote_addr(const sockaddr_in* rtp, const sockaddr_in* rtcp);
    int get_remote_addr(sockaddr_in* rtp, sockaddr_in* rtcp) const;
    int get_rtp_socket() const { return rtp_fd_; }
    int get_rtcp_socket() const { return rtcp_fd_; }
    uint32_t flags() const { return flags_; }

  protected:
    int open_sockets(uint32_t flags);
    // Takes descriptors opened elsewhere (the pooled relay and STUN sockets) as the transport's.
    void adopt_sockets(int rtp, int rtcp, uint32_t flags);
    // Unregisters the callbacks and forgets both descriptors without closing them.
    void detach_sockets();
    sockaddr_in local_rtp_{};
    sockaddr_in local_rtcp_{};
    sockaddr_in remote_rtp_{};
    sockaddr_in remote_rtcp_{};

  private:
    struct slot {
        void* arg = nullptr;
        rtp_transport_callback callback = nullptr;
    };
    static void on_socket(void* arg, int events, int fd);
    void update_registration(int fd, int read_slot, int write_slot);
    int local_addr_of(const sockaddr_in& local, bool rtcp, sockaddr_in* out);
    void scramble(std::span<uint8_t> packet);

    uint32_t flags_ = 0;
    int rtp_fd_ = -1;
    int rtcp_fd_ = -1;
    slot slots_[4];
    int registered_[2] = {0, 0};  // events each socket is registered for
    std::optional<std::string> rc4_key_;
    std::shared_ptr<bool> alive_;
};

// The port-forward transport: UDP whose advertised IP is the port-forwarding gateway's.
class rtp_portfwd_transport : public rtp_transport {
  public:
    int open(uint32_t flags) override;
};

// Finds the port-forwarding gateway: option portfwd-gwaddr, else gateway discovery. 0 or -1.
int rtppfw_init();
// The gateway address found (its IP only is used).
const sockaddr_in& rtppfw_gateway();

// The factory.
using rtp_transport_create_fn = std::unique_ptr<rtp_transport> (*)(uint16_t a, uint16_t b);
using rtp_transport_prepare_fn = int (*)(int count);
struct rtp_transport_factory_rec {
    rtp_transport_create_fn create;
};
// Null until rtp_transport_init succeeds.
extern const rtp_transport_factory_rec* rtp_transport_factory;

// Kinds: 0 plain UDP, 1 port forward, 2 relay, 3 STUN. 0, or -1 ("unknown arg: %d" for a kind
// outside the table; a logged failure for a kind whose module is not linked or whose
// preparation fails). count: pre-established relay or STUN sessions.
int rtp_transport_init(int type, int count);
// Where the relay (2) and STUN (3) transports plug in: their preparation and create operation.
int rtp_transport_provide(int type, rtp_transport_prepare_fn prepare,
                          rtp_transport_create_fn create);

std::unique_ptr<rtp_transport> rtpudp_create(uint16_t a, uint16_t b);
std::unique_ptr<rtp_transport> rtppfw_create(uint16_t a, uint16_t b);

// The rtp-port list reader: the next candidate port after previous, advancing *cursor; -1 at
// the end of the list or at a text that is not a number.
int get_rtp_port_range(int previous, const char** cursor);

// SO_PRIORITY 6 and, with option rtp-tos, IP_TOS. Failures are ignored.
void rtp_set_sock_options(int fd);
