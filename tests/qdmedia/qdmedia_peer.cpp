// An RTP endpoint for the wire tests, built from the media libraries alone: it sends 20 ms
// A-law packets to --remote, answers with RTCP reports, sends telephone events on request and
// counts what it receives. It prints "port N" once its sockets are open and its statistics when
// it ends.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/app.h"
#include "framework/log.h"
#include "framework/options.h"
#include "framework/sockutil.h"
#include "framework/timer.h"
#include "framework/util.h"
#include "platform/syscfg/syscfg.h"
#include "qd/crypt/crypt.h"
#include "qd/rtp/rfc2833.h"
#include "qd/rtp/session.h"

namespace {

const app_option kOptions[] = {
    {"remote", 'r', nullptr, OPT_TEXT, "far end RTP address a.b.c.d:port (RTCP on port + 1)"},
    {"seconds", 's', nullptr, OPT_NUMBER, "run time"},
    {"send", 0, nullptr, OPT_FLAG, "send a 20 ms A-law stream"},
    {"report-ms", 0, nullptr, OPT_NUMBER, "RTCP report interval"},
    {"cname", 0, nullptr, OPT_TEXT, "SDES CNAME"},
    {"dtmf", 0, nullptr, OPT_TEXT, "digits to send as telephone events"},
    {"dtmf-at", 0, nullptr, OPT_NUMBER, "when to send them, ms after the start"},
    {"crypt", 0, nullptr, OPT_TEXT, "fast, et263, vos2000, avs, n2c or ecm"},
    {"call-ref", 0, nullptr, OPT_NUMBER, "VOS2000 call reference value"},
    {"avs-port", 0, nullptr, OPT_NUMBER, "AVS server port"},
    {"ecm-key", 0, nullptr, OPT_TEXT, "ECM key text, stored as ECM_CRYPT_KEY"},
    {"drop-every", 0, nullptr, OPT_NUMBER, "leave out every Nth packet"},
    {"symmetric-rtp", 0, nullptr, OPT_FLAG, "symmetric rtp"},
    {"rtp-port", 0, nullptr, OPT_TEXT, "rtp port range"},
    {"rtp-tos", 0, nullptr, OPT_TEXT, "tos"},
    {"rc4-key", 0, nullptr, OPT_TEXT, "rc4 key"},
    {"et263-crypt-type", 0, nullptr, OPT_NUMBER, "et263 type"},
    {"et263-crypt-depth", 0, nullptr, OPT_NUMBER, "et263 depth"},
    {nullptr, 0, nullptr, OPT_FLAG, nullptr},
};

struct Peer {
    rtp_session_ptr rtp;
    unique_timer send_timer, report_timer, dtmf_timer, end_timer;
    uint32_t timestamp = 0;
    uint32_t sent = 0, skipped = 0, received = 0, dropped = 0;
    int drop_every = 0;
};
Peer g;

int number(const char* name, int fallback) {
    const auto* v = static_cast<const int32_t*>(app_getoptv(name));
    return v ? *v : fallback;
}

void on_send(void*) {
    uint8_t pkt[172];
    rtp_header_init(g.rtp.get(), pkt, sizeof(pkt));
    pkt[1] = 8;
    for (int i = 12; i < 172; ++i) pkt[i] = static_cast<uint8_t>(0xD5 ^ (i & 0x0F));
    pkt[4] = static_cast<uint8_t>(g.timestamp >> 24);
    pkt[5] = static_cast<uint8_t>(g.timestamp >> 16);
    pkt[6] = static_cast<uint8_t>(g.timestamp >> 8);
    pkt[7] = static_cast<uint8_t>(g.timestamp);
    g.timestamp += 160;
    if (g.drop_every > 0 && (g.sent + g.skipped + 1) % static_cast<uint32_t>(g.drop_every) == 0) {
        g.skipped++;
        g.rtp->next_seq++;  // a packet lost on the way
        return;
    }
    if (rtp_send(g.rtp.get(), std::span<uint8_t>(pkt, sizeof(pkt))) > 0) g.sent++;
}

void on_report(void*) {
    rtcp_send(g.rtp.get());
}

void on_dtmf(void*) {
    const char* digits = app_getopt("dtmf");
    std::string data(1, static_cast<char>(101));
    data += digits ? digits : "";
    rtp_session_send_dtmf(
        g.rtp.get(),
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

void on_end(void*) {
    app_quit(0);
}

void on_rtp(void*, rtp_transport*, int) {
    uint8_t buf[2048];
    for (;;) {
        int n = rtp_recv(g.rtp.get(), buf);
        if (n > 0)
            g.received++;
        else if (n == 0 || n == -EIO)
            g.dropped++;
        else
            break;  // would block (or a datagram the scrambler refused)
    }
}

crypt_ptr make_crypt(const std::string& kind) {
    if (kind == "fast") return create_fast_crypt();
    if (kind == "et263") return create_et263_crypt();
    if (kind == "vos2000")
        return create_vos2000_crypt(static_cast<uint32_t>(number("call-ref", 0)));
    if (kind == "avs")
        return create_avs_crypt(g.rtp.get(), static_cast<uint16_t>(number("avs-port", 0)));
    if (kind == "n2c") return create_n2c_crypt(1, 1);
    if (kind == "ecm") return create_ecm_crypt();
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    app_init(argc, argv, kOptions, "qdmedia_peer");
    set_debug_level(3);
    if (rtp_transport_init(0, 0) < 0) return 1;
    g.rtp = rtp_session_create(1, 0, 0);
    if (!g.rtp) return 1;
    uint32_t flags = app_getopt("symmetric-rtp") ? RTP_FLAG_SYMMETRIC : 0;
    if (rtp_session_open(g.rtp.get(), flags) < 0) return 1;
    if (const char* remote = app_getopt("remote")) {
        sockaddr_in rtp{};
        socklen_t len = sizeof(rtp);
        if (sock_aton(remote, reinterpret_cast<sockaddr*>(&rtp), &len) < 0) {
            std::fprintf(stderr, "bad --remote %s\n", remote);
            return 1;
        }
        sockaddr_in rtcp = rtp;
        rtcp.sin_port = htons(static_cast<uint16_t>(ntohs(rtp.sin_port) + 1));
        rtp_session_set_remote_addr(g.rtp.get(), &rtp, &rtcp);
    }
    rtp_session_set_sdes(g.rtp.get(), 1,
                         app_getopt("cname") ? app_getopt("cname") : "peer@127.0.0.1");
    if (const char* key = app_getopt("ecm-key")) setsyscfg(ECM_CRYPT_KEY_SETTING, key);
    if (const char* kind = app_getopt("crypt")) {
        crypt_ptr c = make_crypt(kind);
        if (!c) {
            std::fprintf(stderr, "no scrambler %s\n", kind);
            return 1;
        }
        rtp_set_crypt(g.rtp.get(), std::move(c));
    }
    g.drop_every = number("drop-every", 0);
    rtp_session_poll(g.rtp.get(), RTP_EV_RTP_IN, nullptr, on_rtp);
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    getsockname(rtp_session_get_rtp_socket(g.rtp.get()), reinterpret_cast<sockaddr*>(&local), &len);
    std::printf("port %d\n", ntohs(local.sin_port));
    std::fflush(stdout);

    g.timestamp = fw_random();
    g.send_timer.reset(_create_timer(20, nullptr, on_send, "send"));
    if (app_getopt("send")) start_timer(g.send_timer.get(), -1);
    g.report_timer.reset(_create_timer(static_cast<uint32_t>(number("report-ms", 1000)), nullptr,
                                       on_report, "report"));
    start_timer(g.report_timer.get(), -1);
    if (app_getopt("dtmf")) {
        g.dtmf_timer.reset(
            _create_timer(static_cast<uint32_t>(number("dtmf-at", 500)), nullptr, on_dtmf, "dtmf"));
        start_timer(g.dtmf_timer.get(), 1);
    }
    g.end_timer.reset(
        _create_timer(static_cast<uint32_t>(number("seconds", 3) * 1000), nullptr, on_end, "end"));
    start_timer(g.end_timer.get(), 1);
    app_run();

    const rtp_source& s = g.rtp->source;
    uint32_t expected = s.known ? s.cycles + s.max_seq - s.base_seq + 1 : 0;
    std::printf("sent %u\nreceived %u\ndropped %u\nlost %d\njitter %u\nssrc %u\n", g.sent,
                g.received, g.dropped, static_cast<int>(expected - s.received), s.jitter >> 4,
                g.rtp->ssrc);
    std::fflush(stdout);
    g.send_timer.reset();
    g.report_timer.reset();
    g.dtmf_timer.reset();
    g.end_timer.reset();
    g.rtp.reset();
    return 0;
}
