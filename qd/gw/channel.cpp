// Media channels: RTP endpoints opened by a session, their remote addresses, their RTCP and
// keepalive timers, and the scrambler of each RTP session.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "framework/log.h"
#include "framework/options.h"
#include "framework/sockutil.h"
#include "framework/util.h"
#include "qd/gw/gw.h"

using namespace qdproto;

uint32_t rtp_report_interval = 15;

namespace {

std::string addr_text(const std::optional<sockaddr_in>& a) {
    if (!a) return "<none>";
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(ntohs(a->sin_port));
}

uint32_t first_interval() {
    return (fw_random() & 0x7FF) + 500;
}

int read_local_addresses(media_channel* ch) {
    sockaddr_in rtp{}, rtcp{};
    if (rtp_session_get_local_addr(ch->rtp, &rtp, &rtcp) < 0) return -1;
    ch->info.local_rtp = rtp;
    ch->info.local_rtcp = rtcp;
    return 0;
}

}  // namespace

media_channel::~media_channel() = default;

rtp_session* create_rtp_session(media_session* s, uint32_t id) {
    rtp_session_ptr rtp = rtp_session_create(id, 0, 0);
    if (!rtp) {
        LOGFAIL(0);
        return nullptr;
    }
    char prefix[32];
    std::snprintf(prefix, sizeof(prefix), "s%.04d@", static_cast<int>(id));
    const char* host = get_hostname();
    std::string cname = std::string(prefix) + (host ? host : "");
    if (cname.size() > 255) cname.resize(255);
    rtp_session_set_sdes(rtp.get(), 1, cname);
    if (s->crypt != crypt_kind::none) {
        DLOG(2, "rtp crypt enabled");
        set_rtp_crypt(s, rtp.get());
    }
    s->rtp_sessions.push_back(std::move(rtp));
    return s->rtp_sessions.back().get();
}

int set_rtp_crypt(media_session* s, rtp_session* rtp) {
    crypt_ptr m;
    switch (s->crypt) {
        case crypt_kind::none:
            rtp_set_crypt(rtp, nullptr);
            return 0;
        case crypt_kind::fast:
            DLOG(2, "fast crypt enabled!");
            m = create_fast_crypt();
            break;
        case crypt_kind::et263:
            DLOG(2, "ET263 crypt enabled");
            m = create_et263_crypt();
            break;
        case crypt_kind::vos2000:
            DLOG(2, "VOS2000 crypt enabled!");
            m = create_vos2000_crypt(s->call_reference);
            break;
        case crypt_kind::avs:
            DLOG(2, "AVS crypt enabled!");
            m = create_avs_crypt(rtp, s->gw ? s->gw->avs_port : 0);
            break;
        case crypt_kind::n2c:
            DLOG(2, "N2C crypt enable!");
            m = create_n2c_crypt(1, 1);
            break;
        case crypt_kind::ecm:
            DLOG(2, "ECM crypt enable!");
            m = create_ecm_crypt();
            break;
        default:
            return -1;
    }
    if (!m) {
        LOGFAIL(0);
        return -1;
    }
    rtp_set_crypt(rtp, std::move(m));
    return 0;
}

media_channel* media_channel_open(media_session* s, const channel_info& info) {
    if (info.format)
        DLOG(2, "#1: id %d fmt %s frames_per_packet %d", static_cast<int>(info.channel_id),
             info.format->name.c_str(), info.format->frames_per_packet);
    else
        DLOG(2, "channel_info has no fmt!\n");
    rtp_session* rtp =
        info.rtp_session_id ? media_session_find_rtp_session(s, info.rtp_session_id) : nullptr;
    if (!rtp) rtp = create_rtp_session(s, info.rtp_session_id);
    if (!rtp) {
        LOGFAIL(0);
        return nullptr;
    }
    auto owned = std::make_unique<media_channel>();
    media_channel* ch = owned.get();
    ch->session = s;
    ch->id = info.channel_id;
    DLOG(2, "channel_id: %d!", static_cast<int>(ch->id));
    ch->rtp = rtp;
    ch->info.channel_id = info.channel_id;
    ch->info.direction = info.direction;
    ch->info.rtp_session_id = rtp->id;
    // Listed first, so that a failure below closes it like any other channel.
    s->channels.push_back(std::move(owned));
    uint32_t flags = 0;
    switch (info.direction) {
        case kDirSend:
            flags = 2;
            break;
        case kDirRecv:
            flags = 1;
            break;
        case kDirSend | kDirRecv:
            flags = 3;
            break;
        default:
            LOGFAIL(1);
            break;
    }
    const char* sym = app_getopt("symmetric-rtp");
    if (sym && std::strcmp(sym, "1") == 0) {
        flags |= RTP_FLAG_SYMMETRIC;
        DLOG(2, "symmetric rtp!");
    }
    // The transport is open before the remote address is set, so that it can be checked and
    // kept by the open transport.
    if (rtp_session_open(rtp, flags) < 0) {
        LOGFAIL(0);
        // Balance the opener count: this channel holds no opening.
        ch->rtp = nullptr;
        media_channel_close(ch);
        return nullptr;
    }
    if (media_channel_setinfo(ch, info) < 0) {
        media_channel_close(ch);
        return nullptr;
    }
    if (read_local_addresses(ch) < 0) {
        LOGFAIL(0);
        media_channel_close(ch);
        return nullptr;
    }
    DLOG(2, "local rtp address: %s", addr_text(ch->info.local_rtp).c_str());
    DLOG(2, "local rtcp address: %s", addr_text(ch->info.local_rtcp).c_str());
    return ch;
}

int media_channel_setinfo(media_channel* ch, const channel_info& info) {
    DLOG(2, "set remote addr: rtp=%s rtcp=%s", addr_text(info.remote_rtp).c_str(),
         addr_text(info.remote_rtcp).c_str());
    if (rtp_session_set_remote_addr(ch->rtp, info.remote_rtp ? &*info.remote_rtp : nullptr,
                                    info.remote_rtcp ? &*info.remote_rtcp : nullptr) < 0)
        return -1;
    if (info.remote_rtp) ch->info.remote_rtp = info.remote_rtp;
    if (info.remote_rtcp) ch->info.remote_rtcp = info.remote_rtcp;
    if (info.rtp_session_id != ch->info.rtp_session_id) {
        ch->info.rtp_session_id = info.rtp_session_id;
        ch->rtp->id = info.rtp_session_id;
    }
    if (info.channel_id > 0 && info.channel_id != ch->id) {
        DLOG(2, "pre-opened channel_id: %d, real channel_id: %d", static_cast<int>(ch->id),
             static_cast<int>(info.channel_id));
        ch->id = info.channel_id;
        ch->info.channel_id = info.channel_id;
    }
    read_local_addresses(ch);
    return 0;
}

int start_media_channel(media_channel* ch) {
    DLOG(2, "start channel %d", static_cast<int>(ch->id));
    if (!(ch->info.direction & kDirSend) || ch->info.direction > 3) return 0;
    if (!ch->rtcp_timer) {
        ch->rtcp_timer.reset(
            _create_timer(first_interval(), ch, media_channel_do_rtcp, "media_channel_do_rtcp"));
    }
    if (ch->rtcp_timer) start_timer(ch->rtcp_timer.get(), 1);
    DLOG(2, "start rtcp");
    if (!ch->keepalive_timer) {
        ch->keepalive_timer.reset(_create_timer(first_interval(), ch, media_channel_do_keepalive,
                                                "media_channel_do_keepalive"));
        if (ch->keepalive_timer) start_timer(ch->keepalive_timer.get(), 1);
        DLOG(2, "start keepalive");
    }
    DLOG(2, "start forward channel: %d", static_cast<int>(ch->id));
    return 0;
}

int stop_media_channel(media_channel* ch) {
    DLOG(2, "stop channel: %d", static_cast<int>(ch->id));
    return 0;
}

void media_channel_do_rtcp(void* arg) {
    auto* ch = static_cast<media_channel*>(arg);
    DLOG(3, "send rtcp packet");
    rtcp_send(ch->rtp);
    set_timer_interval(ch->rtcp_timer.get(), rtp_report_interval * 1000);
    start_timer(ch->rtcp_timer.get(), 1);
    if (ch->session && ch->session->gw) do_watchdog(ch->session->gw);
}

void media_channel_do_keepalive(void* arg) {
    auto* ch = static_cast<media_channel*>(arg);
    DLOG(3, "send keepalive packet");
    uint8_t pkt[40] = {};
    rtp_send(ch->rtp, pkt);
    set_timer_interval(ch->keepalive_timer.get(), 10000);
    start_timer(ch->keepalive_timer.get(), 1);
}

void media_channel_close(media_channel* ch) {
    media_session* s = ch->session;
    stop_media_channel(ch);
    if (ch->rtp) {
        // The RTP session may outlive this channel: it must not report to it any more.
        if (ch->reading_unit) rtp_session_poll(ch->rtp, RTP_EV_RTP_IN, nullptr, nullptr);
        rtp_session_close(ch->rtp);
    }
    ch->rtcp_timer.reset();
    ch->keepalive_timer.reset();
    auto& list = s->channels;
    auto it = std::find_if(list.begin(), list.end(), [ch](auto& p) { return p.get() == ch; });
    if (it != list.end()) list.erase(it);  // frees ch
}
