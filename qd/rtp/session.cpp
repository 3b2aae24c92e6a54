#include "qd/rtp/session.h"

#include <arpa/inet.h>
#include <errno.h>

#include <cstring>
#include <new>

#include "framework/log.h"
#include "framework/ratelimit.h"
#include "framework/util.h"
#include "qd/codec/rtp.h"
#include "qd/rtp/rfc2833.h"

namespace {

constexpr uint32_t kSeqMod = 1u << 16;
constexpr uint32_t kMaxDropout = 3000;
constexpr uint32_t kMaxMisorder = 100;
constexpr uint32_t kMinSequential = 2;
constexpr uint32_t kNtpOffset = 2208988800u;
constexpr size_t kRtcpBuffer = 2048;

// Packets from the network that are refused are logged through these limiters: a stream of junk
// adds a few lines a minute, not one per datagram.
log_limiter g_bad_rtp_log(10, 60000);
log_limiter g_sequence_log(10, 60000);
log_limiter g_transport_log(10, 60000);

void gettimeofday_clock(timeval* now) {
    gettimeofday(now, nullptr);
}
rtp_wall_clock g_wall = gettimeofday_clock;

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Time in 8000 Hz units (125 us).
uint32_t to_units(timer_time us) {
    return static_cast<uint32_t>(static_cast<uint64_t>(us) / 125);
}

void init_seq(rtp_source& s, uint16_t seq) {
    s.base_seq = seq;
    s.max_seq = seq;
    s.bad_seq = kSeqMod + 1;
    s.cycles = 0;
    s.received = 0;
    s.received_prior = 0;
    s.expected_prior = 0;
}

// RFC 3550 appendix A.1; true when the packet is accepted.
bool update_seq(rtp_source& s, uint16_t seq) {
    uint16_t udelta = static_cast<uint16_t>(seq - s.max_seq);
    if (s.probation) {
        if (seq == static_cast<uint16_t>(s.max_seq + 1)) {
            s.probation--;
            s.max_seq = seq;
            if (s.probation == 0) {
                init_seq(s, seq);
                s.received++;
                return true;
            }
        } else {
            s.probation = kMinSequential - 1;
            s.max_seq = seq;
        }
        return false;
    }
    if (udelta < kMaxDropout) {
        if (seq < s.max_seq) s.cycles += kSeqMod;
        s.max_seq = seq;
    } else if (udelta <= kSeqMod - kMaxMisorder) {
        if (seq == s.bad_seq) {
            init_seq(s, seq);
        } else {
            s.bad_seq = (seq + 1u) & (kSeqMod - 1);
            return false;
        }
    }
    s.received++;
    return true;
}

void update_jitter(rtp_source& s, uint32_t arrival, uint32_t timestamp) {
    if (s.have_last && s.probation == 0) {
        int32_t d =
            static_cast<int32_t>((arrival - s.last_arrival) - (timestamp - s.last_timestamp));
        uint32_t ad =
            d < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(d)) : static_cast<uint32_t>(d);
        s.jitter += ad - ((s.jitter + 8) >> 4);
    }
    s.last_arrival = arrival;
    s.last_timestamp = timestamp;
    s.have_last = true;
}

void on_rtcp_readable(void* arg, rtp_transport*, int) {
    rtcp_recv(static_cast<rtp_session*>(arg));
}

// Report block of the source into out (24 bytes).
void build_block(rtp_source& s, uint8_t* out) {
    uint32_t extended = s.cycles + s.max_seq;
    uint32_t expected = extended - s.base_seq + 1;
    int64_t lost = static_cast<int64_t>(expected) - s.received;
    if (lost > 0x7FFFFF) lost = 0x7FFFFF;
    if (lost < -0x800000) lost = -0x800000;
    uint32_t expected_interval = expected - s.expected_prior;
    uint32_t received_interval = s.received - s.received_prior;
    int64_t lost_interval = static_cast<int64_t>(expected_interval) - received_interval;
    uint32_t fraction = 0;
    if (expected_interval != 0 && lost_interval > 0)
        fraction = static_cast<uint32_t>((lost_interval << 8) / expected_interval);
    if (fraction > 255) fraction = 255;
    s.expected_prior = expected;
    s.received_prior = s.received;
    put32(out, s.ssrc);
    out[4] = static_cast<uint8_t>(fraction);
    uint32_t lost24 = static_cast<uint32_t>(lost) & 0xFFFFFF;
    out[5] = static_cast<uint8_t>(lost24 >> 16);
    out[6] = static_cast<uint8_t>(lost24 >> 8);
    out[7] = static_cast<uint8_t>(lost24);
    put32(out + 8, extended);
    put32(out + 12, s.jitter >> 4);
    uint32_t lsr = 0, dlsr = 0;
    if (s.have_sr) {
        lsr = s.lsr;
        timer_time d = timer_now() - s.lsr_arrival;
        if (d < 0) d = 0;
        dlsr = static_cast<uint32_t>((static_cast<uint64_t>(d) << 16) / 1000000);
    }
    put32(out + 16, lsr);
    put32(out + 20, dlsr);
}

const char* sdes_label(int type) {
    static const char* const kLabels[] = {"",         "canonical name", "name", "email",  "phone",
                                          "location", "tool",           "note", "private"};
    return type >= 1 && type <= 8 ? kLabels[type] : nullptr;
}

}  // namespace

uint32_t rtp_ntp_fraction(uint32_t u) {
    return 4352u * u - (1825u * u) / 32u;
}

void rtp_set_wall_clock(rtp_wall_clock clock) {
    g_wall = clock ? clock : gettimeofday_clock;
}

rtp_session::~rtp_session() {
    events.reset();
    crypt.reset();
    transport.reset();
}

int rtp_session::crypt_get_remote_rtp(sockaddr_in* out) {
    return transport->get_remote_addr(out, nullptr);
}

int rtp_session::crypt_set_remote_rtp(const sockaddr_in& address) {
    return transport->set_remote_addr(&address, nullptr);
}

rtp_session_ptr rtp_session_create(uint32_t id, uint16_t a, uint16_t b) {
    if (rtp_transport_factory == nullptr || rtp_transport_factory->create == nullptr) {
        LOGFAIL(3);
        return nullptr;
    }
    rtp_session_ptr rtp(new (std::nothrow) rtp_session);
    if (!rtp) return nullptr;
    rtp->transport = rtp_transport_factory->create(a, b);
    if (!rtp->transport) {
        LOGFAIL(3);
        return nullptr;
    }
    rtp->id = id;
    rtp->ssrc = fw_random();
    rtp->next_seq = static_cast<uint16_t>(fw_random());
    rtp->last_sent_time = timer_now();
    DLOG(2, "session_id=%d ssrc=0x%.08x", static_cast<int>(id), rtp->ssrc);
    return rtp;
}

void rtp_session_destroy(rtp_session_ptr rtp) {
    rtp.reset();
}

int rtp_session_open(rtp_session* rtp, uint32_t flags) {
    if (!rtp->transport) return -EFAULT;
    int r = 0;
    if (rtp->open_count == 0) {
        r = rtp->transport->open(flags);
        if (r < 0 && r != -EINPROGRESS) return r;
        rtp->transport->poll(RTP_EV_RTCP_IN, rtp, on_rtcp_readable);
    }
    rtp->open_count++;
    DLOG(2, "open count: %d", rtp->open_count);
    rtp->flags |= flags;
    return r;
}

int rtp_session_close(rtp_session* rtp) {
    if (!rtp->transport) return -EFAULT;
    if (rtp->open_count > 1) {
        rtp->open_count--;
        return 0;
    }
    if (rtp->events) rtp->events->stop();
    rtp->transport->close();
    rtp->crypt.reset();
    rtp->open_count = 0;
    return 0;
}

int rtp_session_poll(rtp_session* rtp, int events, void* arg, rtp_transport_callback callback) {
    return rtp->transport->poll(events, arg, callback);
}

int rtp_session_get_local_addr(rtp_session* rtp, sockaddr_in* rtp_out, sockaddr_in* rtcp_out) {
    return rtp->transport->get_local_addr(rtp_out, rtcp_out);
}

int rtp_session_set_remote_addr(rtp_session* rtp, const sockaddr_in* rtp_addr,
                                const sockaddr_in* rtcp_addr) {
    return rtp->transport->set_remote_addr(rtp_addr, rtcp_addr);
}

int rtp_session_get_rtp_socket(rtp_session* rtp) {
    return rtp->transport->get_rtp_socket();
}

int rtp_session_get_rtcp_socket(rtp_session* rtp) {
    return rtp->transport->get_rtcp_socket();
}

int rtp_session_set_sdes(rtp_session* rtp, int type, std::string_view text) {
    if (type < 1 || type > 7) return -EINVAL;
    rtp->sdes[type] = std::string(text.substr(0, 255));
    return 0;
}

int rtp_set_crypt(rtp_session* rtp, crypt_ptr scrambler) {
    rtp->crypt = std::move(scrambler);
    return 0;
}

int rtp_header_init(rtp_session* rtp, uint8_t* buffer, size_t room) {
    if (room < 12) return -1;
    std::memset(buffer, 0, 12);
    buffer[0] = 0x80;
    put32(buffer + 8, rtp->ssrc);
    return 12;
}

int rtp_send(rtp_session* rtp, std::span<uint8_t> packet) {
    if (packet.size() < rtp::kFixedHeader || rtp::header_length(packet.data()) > packet.size())
        return -EINVAL;
    size_t payload = packet.size() - rtp::header_length(packet.data());
    rtp->last_sent_time = timer_now();
    rtp->last_sent_timestamp = rtp::timestamp(packet.data());
    packet[0] |= 0x80;
    put16(packet.data() + 2, rtp->next_seq++);
    put32(packet.data() + 8, rtp->ssrc);
    std::span<uint8_t> out = packet;
    if (rtp->crypt) {
        int r = rtp->crypt->encrypt(out);
        if (r < 0) return r;
        out = out.first(static_cast<size_t>(r));
    }
    int r = rtp->transport->send_rtp(out);
    if (r >= 0) {
        rtp->packets_sent++;
        rtp->octets_sent += static_cast<uint32_t>(payload);
    }
    return r;
}

int rtp_recv(rtp_session* rtp, std::span<uint8_t> buffer) {
    sockaddr_in from{};
    int n = rtp->transport->recv_rtp(buffer, &from);
    if (n <= 0) {
        if (n != -1) DLOG_LIMITED(g_transport_log, 1, "rtp transport error: %m");
        return n;
    }
    if (rtp->crypt) {
        int r = rtp->crypt->decrypt(buffer.first(static_cast<size_t>(n)));
        if (r < 0) {
            DLOG_LIMITED(g_bad_rtp_log, 2, "FAILED: decrypt");
            return -1;
        }
        n = r;
    }
    uint8_t* p = buffer.data();
    if (n < 12 || (p[0] >> 6) != 2 ||
        !rtp::payload_of(std::span<const uint8_t>(p, static_cast<size_t>(n)))) {
        DLOG_LIMITED(g_bad_rtp_log, 2, "invalid packet header! %d/%d", n, n > 0 ? p[0] >> 6 : 0);
        return -EIO;
    }
    if (p[0] & 0x20) {
        n -= p[n - 1];
        p[0] &= static_cast<uint8_t>(~0x20);
    }
    // Only a well-formed RTP packet moves the destination of symmetric RTP.
    rtp->transport->latch_rtp_source(from);

    rtp_source& s = rtp->source;
    uint32_t ssrc = be32(p + 8);
    uint16_t seq = rtp::sequence(p);
    if (!s.known || s.ssrc != ssrc) {
        s = rtp_source{};
        s.known = true;
        s.ssrc = ssrc;
        s.max_seq = seq;
    }
    update_jitter(s, to_units(timer_now()), rtp::timestamp(p));
    if (!update_seq(s, seq)) {
        DLOG_LIMITED(g_sequence_log, 1, "probation!");
        DLOG_LIMITED(g_sequence_log, 1, "update state failed!");
        return 0;
    }
    s.octets += static_cast<uint32_t>(n);
    return n;
}

uint32_t rtp_session_get_current_timestamp(rtp_session* rtp) {
    timer_time elapsed = timer_now() - rtp->last_sent_time;
    if (elapsed < 0) elapsed = 0;
    uint32_t ts = rtp->last_sent_timestamp + to_units(elapsed);
    DLOG(1, "time2timestamp: last=%u elapsed=%lldus", rtp->last_sent_timestamp,
         static_cast<long long>(elapsed));
    return ts;
}

size_t rtcp_build_report(rtp_session* rtp, uint8_t* out, size_t room) {
    if (room < kRtcpBuffer) return 0;
    size_t n = 0;
    int blocks = (rtp->source.known && rtp->source.probation == 0) ? 1 : 0;
    timeval now{};
    g_wall(&now);
    out[0] = static_cast<uint8_t>(0x80 | blocks);
    out[1] = 200;
    put32(out + 4, rtp->ssrc);
    put32(out + 8, static_cast<uint32_t>(now.tv_sec) + kNtpOffset);
    put32(out + 12, rtp_ntp_fraction(static_cast<uint32_t>(now.tv_usec)));
    put32(out + 16, rtp_session_get_current_timestamp(rtp));
    put32(out + 20, rtp->packets_sent);
    put32(out + 24, rtp->octets_sent);
    n = 28;
    if (blocks) {
        build_block(rtp->source, out + n);
        n += 24;
    }
    put16(out + 2, static_cast<uint32_t>(n / 4 - 1));
    size_t start = n;
    out[n] = 0x81;
    out[n + 1] = 202;
    put32(out + n + 4, rtp->ssrc);
    n += 8;
    for (int type = 1; type <= 7; ++type) {
        const std::string& t = rtp->sdes[type];
        if (t.empty()) continue;
        out[n] = static_cast<uint8_t>(type);
        out[n + 1] = static_cast<uint8_t>(t.size());
        std::memcpy(out + n + 2, t.data(), t.size());
        n += 2 + t.size();
    }
    out[n++] = 0;
    while (n % 4) out[n++] = 0;
    put16(out + start + 2, static_cast<uint32_t>((n - start) / 4 - 1));
    return n;
}

int rtcp_send(rtp_session* rtp) {
    uint8_t buf[kRtcpBuffer];
    size_t n = rtcp_build_report(rtp, buf, sizeof(buf));
    rtcp_dump("Send RTCP packet:", std::span<const uint8_t>(buf, n));
    std::span<uint8_t> out(buf, n);
    if (rtp->crypt && rtp->crypt->has_rtcp_encrypt()) {
        int r = rtp->crypt->rtcp_encrypt(out);
        if (r < 0) {
            LOGFAIL(2);
            return -1;
        }
        out = out.first(static_cast<size_t>(r));
    }
    return rtp->transport->send_rtcp(out);
}

bool rtcp_compound_ok(std::span<const uint8_t> d) {
    if (d.size() < 8) return false;
    size_t off = 0;
    while (off < d.size()) {
        if (d.size() - off < 4 || (d[off] >> 6) != 2) return false;
        size_t len = ((size_t{d[off + 2]} << 8 | d[off + 3]) + 1) * 4;
        if (len > d.size() - off) return false;
        if (d[off + 1] == 200 && len < 28) return false;  // a sender report needs its sender info
        off += len;
    }
    return true;
}

int rtcp_recv(rtp_session* rtp) {
    uint8_t buf[kRtcpBuffer];
    sockaddr_in from{};
    int n = rtp->transport->recv_rtcp(std::span<uint8_t>(buf, sizeof(buf)), &from);
    if (n < 0) return n;
    if (rtp->crypt) {
        int r = rtp->crypt->decrypt(std::span<uint8_t>(buf, static_cast<size_t>(n)));
        if (r < 0) {
            LOGFAIL(2);
            return -1;
        }
        n = r;
    }
    std::span<const uint8_t> d(buf, static_cast<size_t>(n));
    if (!rtcp_compound_ok(d)) return -EIO;
    rtp->transport->latch_rtcp_source(from);
    for (size_t off = 0; off < d.size();) {
        size_t len = ((size_t{d[off + 2]} << 8 | d[off + 3]) + 1) * 4;
        std::span<const uint8_t> pkt = d.subspan(off, len);
        off += len;
        if (pkt.size() < 8 || !rtp->source.known || be32(pkt.data() + 4) != rtp->source.ssrc)
            continue;
        if (pkt[1] == 200) {
            DLOG(1, "update last sr time for ssrc#%.08x", rtp->source.ssrc);
            rtp->source.lsr = be32(pkt.data() + 10);
            rtp->source.lsr_arrival = timer_now();
            rtp->source.have_sr = true;
        }
        rtcp_dump("Received RTCP Packet", pkt);
    }
    return n;
}

void rtcp_print_rr(const uint8_t* b, int level) {
    dprint(level, "\t\tssrc: %u\n", be32(b));
    dprint(level, "\t\tfraction: %u\n", b[4]);
    int32_t lost =
        static_cast<int32_t>((uint32_t{b[5]} << 16 | uint32_t{b[6]} << 8 | b[7]) << 8) >> 8;
    dprint(level, "\t\tlost: %d\n", lost);
    dprint(level, "\t\tlast seq: %u\n", be32(b + 8));
    dprint(level, "\t\tjitter: %u\n", be32(b + 12));
    dprint(level, "\t\tlast sr: %u\n", be32(b + 16));
    dprint(level, "\t\tdelay lasr sr: %u\n", be32(b + 20));
}

void rtcp_dump(const char* title, std::span<const uint8_t> d, int level) {
    dprint(level, "%s\n", title);
    for (size_t off = 0; off + 4 <= d.size();) {
        const uint8_t* p = d.data() + off;
        size_t len = ((size_t{p[2]} << 8 | p[3]) + 1) * 4;
        if (len > d.size() - off) break;
        unsigned count = p[0] & 0x1F;
        dprint(level, "\tversion: %u\n", p[0] >> 6);
        dprint(level, "\tpadding: %u\n", (p[0] >> 5) & 1);
        dprint(level, "\tcount: %u\n", count);
        dprint(level, "\tlength: %u\n", static_cast<unsigned>(len / 4 - 1));
        size_t blocks_at = 0;
        switch (p[1]) {
            case 200:
                if (len < 28) break;
                dprint(level, "\tSender Report:\n");
                dprint(level, "\t\tssrc: %u\n", be32(p + 4));
                dprint(level, "\t\tntp_sec: %u\n", be32(p + 8));
                dprint(level, "\t\tntp_frac: %u\n", be32(p + 12));
                dprint(level, "\t\trtp timestamp: %u\n", be32(p + 16));
                dprint(level, "\t\tpackets sent: %u\n", be32(p + 20));
                dprint(level, "\t\toctets sent: %u\n", be32(p + 24));
                dprint(level, "\tReceiver Statitics\n");
                blocks_at = 28;
                break;
            case 201:
                dprint(level, "\tReceiver Report:\n");
                blocks_at = 8;
                break;
            case 202: {
                dprint(level, "\tSource Description:\n");
                size_t i = 8;  // one chunk: the SSRC, then items
                while (i + 2 <= len && p[i] != 0) {
                    size_t item_len = p[i + 1];
                    if (i + 2 + item_len > len) break;
                    const char* label = sdes_label(p[i]);
                    dprint(level, label ? "\t\t%s: \"%.*s\"\n" : "\t\t!!unkown%s: \"%.*s\"\n",
                           label ? label : "", static_cast<int>(item_len),
                           reinterpret_cast<const char*>(p + i + 2));
                    i += 2 + item_len;
                }
                break;
            }
            case 203:
                dprint(level, "\tByte\n");
                break;
            case 204:
                dprint(level, "\tApp\n");
                break;
            default:
                dprint(level, "\t!!Unkown: %d\n", p[1]);
                break;
        }
        if (blocks_at)
            for (unsigned b = 0; b < count && blocks_at + 24 * (b + 1) <= len; ++b)
                rtcp_print_rr(p + blocks_at + 24 * b, level);
        off += len;
    }
}
