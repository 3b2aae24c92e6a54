#include "vub/phone/callmedia.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "vub/core/debug.h"
#include "vub/core/media.h"
#include "vub/core/resolver.h"
#include "vub/core/settings.h"
#include "vub/phone/mediacrypt.h"
#include "vub/phone/qdcall.h"
#include "vub/phone/registration.h"
#include "vub/phone/sdputil.h"

using qdproto::channel_info;
using qdproto::media_fmt;

namespace {

constexpr uint8_t kDirBoth = qdproto::kDirSend | qdproto::kDirRecv;

qdcli* client_of(const PhoneCall& call) {
    return call.owner != nullptr ? call.owner->client : nullptr;
}

uint32_t channel_of(const PhoneCall& call) {
    return static_cast<uint32_t>(call.channel_id);
}

// The five scrambling attribute operations, in their order; their results do not stop the
// operation that runs them.
void send_crypt_attrs(PhoneCall& call) {
    line& l = *call.owner;
    fast_crypt_set_session_attr(l, call);
    vos_crypt_set_session_attr(l, call);
    n2c_crypt_set_session_attr(l, call);
    ecm_crypt_set_session_attr(l, call);
    xor_crypt_set_session_attr(l, call);
}

// Creates the session and opens channel 1 (remote RTCP = the phone's server address). A refused
// channel closes the session again.
int open_session_channel(const CallMediaEnv& env, PhoneCall& call, bool refuse_bad_session,
                         bool attrs) {
    qdcli* client = client_of(call);
    kdebug("open media");
    call.media_session = qdcli_call_create_session(client, nullptr);
    call.channel_id = 1;
    if (call.media_session < 0) {
        if (refuse_bad_session) kdebug("FUNCTION FAILED");
        call.media_session = -1;
        return -1;
    }
    kdebug("session id = %d", call.media_session);
    if (attrs) send_crypt_attrs(call);
    channel_info ci;
    ci.channel_id = 1;
    ci.rtp_session_id = 1;
    ci.direction = kDirBoth;
    ci.remote_rtcp = env.server_addr;
    if (qdcli_call_open_channel(client, call.media_session, ci, nullptr) == -1) {
        kdebug("open channel error!");
        qdcli_call_close_session(client, call.media_session);
        call.media_session = -1;
        return -1;
    }
    return 0;
}

bool dotted_quad(const char* text, uint32_t* addr) {
    in_addr a{};
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
    *addr = a.s_addr;
    return true;
}

int find_media(sdp_message_t* sdp, const char* wanted) {
    for (int m = 0; !sdp_message_endof_media(sdp, m); ++m) {
        const char* media = sdp_message_m_media_get(sdp, m);
        if (media != nullptr) kdebug("media %s", media);
        if (media != nullptr && strcasecmp(media, wanted) == 0) return m;
    }
    return -1;
}

// The address text and port of sdp's first line of the wanted media: its first c= address, else
// the session's. false without such a line or without a port.
bool media_address(sdp_message_t* sdp, const char* wanted, std::string& host, int& port) {
    if (sdp == nullptr) return false;
    const int m = find_media(sdp, wanted);
    if (m < 0) return false;
    const char* addr = sdp_message_c_addr_get(sdp, m, 0);
    if (addr == nullptr) addr = sdp_message_c_addr_get(sdp, -1, 0);
    host = addr != nullptr ? addr : "";
    const char* p = sdp_message_m_port_get(sdp, m);
    if (p == nullptr || *p < '0' || *p > '9') return false;
    const long v = std::strtol(p, nullptr, 10);
    if (v <= 0 || v > 65534) return false;
    port = static_cast<int>(v);
    return true;
}

std::optional<sockaddr_in> sin_at(uint32_t net_addr, int port) {
    return qdproto::make_sin(ntohl(net_addr), static_cast<uint16_t>(port));
}

// The peer's RTP and RTCP addresses from remote's line of the wanted media (with nat-fw the
// host of the peer's Contact in place of its c= address). A host that cannot be resolved now
// leaves both unset; false without such a line or port.
bool set_remote(const CallMediaEnv& env, const PhoneCall& call, const char* wanted,
                channel_info& ci) {
    std::string host;
    int port = 0;
    if (!media_address(call.remote_sdp, wanted, host, port)) return false;
    if (gi_nat_fw != 0 && call.dialog != nullptr && call.dialog->remote_contact_uri != nullptr &&
        call.dialog->remote_contact_uri->url != nullptr &&
        call.dialog->remote_contact_uri->url->host != nullptr) {
        host = call.dialog->remote_contact_uri->url->host;
        kdebug("remote_rtp_addr=%s", host.c_str());
    }
    uint32_t addr = 0;
    if (sdp_c_addr_resolver(env, host.c_str(), &addr, call.alias) != 0) return true;
    ci.remote_rtp = sin_at(addr, port);
    ci.remote_rtcp = sin_at(addr, port + 1);
    return true;
}

// The local RTP and RTCP addresses of local's line of the wanted media (dotted quads only).
bool set_local(const PhoneCall& call, const char* wanted, channel_info& ci) {
    std::string host;
    int port = 0;
    if (!media_address(call.local_sdp, wanted, host, port)) return false;
    uint32_t addr = 0;
    if (!dotted_quad(host.c_str(), &addr)) return true;
    ci.local_rtp = sin_at(addr, port);
    ci.local_rtcp = sin_at(addr, port + 1);
    return true;
}

channel_info call_record(const PhoneCall& call) {
    channel_info ci;
    ci.channel_id = channel_of(call);
    ci.rtp_session_id = 1;
    ci.direction = kDirBoth;
    return ci;
}

int set_info(const PhoneCall& call, const channel_info& ci) {
    return qdcli_call_set_channel_info(client_of(call), call.media_session, channel_of(call), ci) !=
                   0
               ? -1
               : 0;
}

int enable(const PhoneCall& call, int mode) {
    return qdcli_call_set_channel_enable(client_of(call), call.media_session, channel_of(call),
                                         mode) != 0
               ? -1
               : 0;
}

bool has_line(const PhoneCall* call) {
    if (call != nullptr && call->owner != nullptr) return true;
    kdebug("FUNCTION FAILED");
    return false;
}

// The number of a T.38 attribute value, its base taken from its form.
long t38_number(const char* value) {
    return value != nullptr ? std::strtol(value, nullptr, 0) : 0;
}

int clock_of(const char* encoding) {
    const char* slash = encoding != nullptr ? std::strchr(encoding, '/') : nullptr;
    return slash != nullptr ? std::atoi(slash + 1) : 0;
}

}  // namespace

int call_open_media(const CallMediaEnv& env, PhoneCall& call) {
    if (call.owner == nullptr) return -1;
    return open_session_channel(env, call, false, false);
}

int call_close_media(PhoneCall& call) {
    kdebug("call close media");
    if (call.media_session >= 0) qdcli_call_close_session(client_of(call), call.media_session);
    call.media_session = -1;
    return 0;
}

const channel_info* call_get_channel_info(const PhoneCall& call) {
    qdcli* client = client_of(call);
    if (client == nullptr || call.media_session < 0) return nullptr;
    return client->get_channel_info(call.media_session, channel_of(call));
}

int call_answer_media(const PhoneCall& call, AnswerMedia& media) {
    const channel_info* ci = call_get_channel_info(call);
    if (ci == nullptr || !ci->local_rtp) return -1;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &ci->local_rtp->sin_addr, text, sizeof text);
    media.addr = text;
    media.port = ntohs(ci->local_rtp->sin_port);
    return 0;
}

int phone_open_media(const CallMediaEnv& env, PhoneCall& call) {
    if (!has_line(&call)) return -1;
    if (call.owner->client == nullptr) return -1;
    return open_session_channel(env, call, true, true);
}

int call_media_fmt_from_sdp(sdp_message_t* sdp, media_fmt& fmt) {
    if (sdp == nullptr) return -1;
    const qd_item* row = nullptr;
    int pt = -1, clock = 0, line_at = -1;
    for (int m = 0; row == nullptr && !sdp_message_endof_media(sdp, m); ++m) {
        const char* media = sdp_message_m_media_get(sdp, m);
        if (media == nullptr || strcasecmp(media, "audio") != 0) continue;
        for (int i = 0; row == nullptr; ++i) {
            const char* p = sdp_message_m_payload_get(sdp, m, i);
            if (p == nullptr) break;
            if (*p < '0' || *p > '9') continue;
            const int n = std::atoi(p);
            row = find_qd_item_by_pt(n);
            if (row != nullptr) {
                pt = n;
                kdebug("find payload type: %s", p);
            }
        }
        for (int i = 0; row == nullptr; ++i) {
            const char* field = sdp_message_a_att_field_get(sdp, m, i);
            if (field == nullptr) break;
            if (strcasecmp(field, "rtpmap") != 0) continue;
            const char* value = sdp_message_a_att_value_get(sdp, m, i);
            int n = -1;
            char name[64] = {};
            if (value == nullptr || std::sscanf(value, "%d %63s", &n, name) != 2 || n < 0 ||
                n > 127)
                continue;
            row = find_qd_item_by_sdp(name);
            if (row != nullptr) {
                pt = n;
                clock = clock_of(name);
            }
        }
        if (row != nullptr) line_at = m;
    }
    if (row == nullptr) {
        kdebug("No match codec with QD");
        return -1;
    }
    int ptime = 0;
    for (int i = 0;; ++i) {
        const char* field = sdp_message_a_att_field_get(sdp, line_at, i);
        if (field == nullptr) break;
        if (strcasecmp(field, "ptime") != 0) continue;
        const char* value = sdp_message_a_att_value_get(sdp, line_at, i);
        ptime = value != nullptr ? std::atoi(value) : 0;
        if (ptime < 0 || ptime > 1000) ptime = 0;
        break;
    }
    if (clock <= 0) clock = clock_of(row->sdp_name);
    fmt = media_fmt{};
    fmt.name = row->holder;
    fmt.payload_type = static_cast<uint8_t>(pt);
    fmt.clock_rate = static_cast<uint32_t>(clock);
    fmt.frame_bytes = static_cast<uint16_t>(row->frame_bytes);
    fmt.frame_ms = static_cast<uint16_t>(row->frame_ms);
    int frames = row->frames_per_packet;
    if (ptime > 0 && row->frame_ms > 0) {
        frames = (ptime + row->frame_ms / 2) / row->frame_ms;
        if (frames == 0) frames = 1;
    }
    fmt.frames_per_packet = static_cast<uint16_t>(frames);
    return 0;
}

int sdp_c_addr_resolver(const CallMediaEnv& env, const char* host_text, uint32_t* addr,
                        const RegAccount* alias) {
    if (host_text == nullptr || addr == nullptr) return -1;
    std::string host(host_text);
    if (const size_t colon = host.find(':'); colon != std::string::npos) host.resize(colon);
    if (dotted_quad(host.c_str(), addr)) return 0;
    if (env.res != nullptr && !host.empty()) {
        if (const uint32_t cached = resolver_lookup(env.res, host.c_str()); cached != 0) {
            *addr = cached;
            return 0;
        }
        // Asked for later; the loop goes on now.
        if (!resolver_failed(env.res, host.c_str()))
            resolver_go(env.res, host.c_str(), nullptr,
                        [](int, uint32_t, void*) -> int { return 0; });
    }
    kdebug("get server domain %s error!", host.c_str());
    if (alias != nullptr) {
        if (dotted_quad(alias->proxy.c_str(), addr)) return 0;
        if (env.res != nullptr && !alias->proxy.empty()) {
            if (const uint32_t cached = resolver_lookup(env.res, alias->proxy.c_str());
                cached != 0) {
                *addr = cached;
                return 0;
            }
        }
    }
    return -1;
}

int phone_set_channel_info(const CallMediaEnv& env, PhoneCall& call) {
    if (!has_line(&call)) return -1;
    if (call.remote_sdp == nullptr) {
        kdebug("FUNCTION FAILED");
        return -1;
    }
    send_crypt_attrs(call);
    media_fmt fmt;
    if (call_media_fmt_from_sdp(call.remote_sdp, fmt) != 0) return -1;
    channel_info ci = call_record(call);
    if (!set_remote(env, call, "audio", ci)) return -1;
    set_local(call, "audio", ci);
    ci.format = std::move(fmt);
    if (set_info(call, ci) != 0) return -1;
    phone_set_rfc2833_channel_info(env, call);
    return 0;
}

int phone_init_media(const CallMediaEnv& env, PhoneCall& call, int use_local_sdp, int no_enable) {
    kdebug("phone init media");
    if (!has_line(&call)) return -1;
    send_crypt_attrs(call);
    sdp_message_t* fresh = nullptr;
    sdp_message_t* codec_sdp = call.local_sdp;
    if (use_local_sdp == 0) {
        fresh = env.create_answer != nullptr && call.remote_sdp != nullptr
                    ? env.create_answer(call.owner, call.remote_sdp)
                    : nullptr;
        codec_sdp = fresh;
    }
    if (codec_sdp == nullptr) {
        kdebug("FUNCTION FAILED");
        return -1;
    }
    media_fmt fmt;
    const int found = call_media_fmt_from_sdp(codec_sdp, fmt);
    if (fresh != nullptr) sdp_message_free(fresh);
    if (found != 0) return -1;
    channel_info ci = call_record(call);
    if (!set_remote(env, call, "audio", ci)) return -1;
    ci.format = std::move(fmt);
    if (set_info(call, ci) != 0) return -1;
    if (no_enable == 0 && enable(call, 1) != 0) return -1;
    phone_set_rfc2833_channel_info(env, call);
    return 0;
}

int phone_set_rfc2833_channel_info(const CallMediaEnv&, PhoneCall& call) {
    kdebug("set rfc2833 channel info");
    if (!has_line(&call)) return -1;
    if (call.remote_sdp == nullptr) {
        kdebug("FUNCTION FAILED");
        return -1;
    }
    const int pt = get_sdp_payload_type(call.remote_sdp, "audio", "telephone-event");
    if (pt < 0 || pt > 127) {
        kdebug("FUNCTION FAILED");
        return -1;
    }
    kdebug("name:%s payload type:%d", "rfc2833", pt);
    media_fmt fmt;
    fmt.name = "rfc2833";
    fmt.payload_type = static_cast<uint8_t>(pt);
    channel_info ci;
    ci.channel_id = channel_of(call);
    ci.rtp_session_id = 1;
    ci.direction = 0;
    ci.format = std::move(fmt);
    return set_info(call, ci);
}

void get_t38_fmt_from_sdp(sdp_message_t* sdp, media_fmt& fmt) {
    fmt = media_fmt{};
    fmt.payload_type = 0;
    if (sdp == nullptr) return;
    for (int m = 0; !sdp_message_endof_media(sdp, m); ++m) {
        const char* media = sdp_message_m_media_get(sdp, m);
        if (media == nullptr || strcasecmp(media, "image") != 0) continue;
        for (int i = 0;; ++i) {
            const char* f = sdp_message_a_att_field_get(sdp, m, i);
            if (f == nullptr) break;
            const char* v = sdp_message_a_att_value_get(sdp, m, i);
            const long n = t38_number(v);
            if (strcasecmp(f, "T38FaxVersion") == 0)
                fmt.payload_type = static_cast<uint8_t>(n);
            else if (strcasecmp(f, "T38FaxFillBitRemoval") == 0)
                fmt.bit_rate |= static_cast<uint32_t>(n) << 5;
            else if (strcasecmp(f, "T38FaxTranscodingJBIG") == 0)
                fmt.bit_rate |= static_cast<uint32_t>(n) << 6;
            else if (strcasecmp(f, "T38FaxTranscodingMMR") == 0)
                fmt.bit_rate |= static_cast<uint32_t>(n) << 7;
            else if (strcasecmp(f, "T38FaxRateManagement") == 0 && v != nullptr) {
                if (strcasecmp(v, "localTCF") == 0) fmt.clock_rate = 0;
                if (strcasecmp(v, "transferredTCF") == 0) fmt.clock_rate = 1;
            } else if (strcasecmp(f, "T38FaxMaxBuffer") == 0)
                fmt.frame_bytes = static_cast<uint16_t>(n);
            else if (strcasecmp(f, "T38FaxMaxDatagram") == 0)
                fmt.samples_per_frame = static_cast<uint16_t>(n);
            else if (strcasecmp(f, "T38FaxUdpEC") == 0 && v != nullptr) {
                if (strcasecmp(v, "t38UDPFEC") == 0) fmt.frames_per_packet = 1;
                if (strcasecmp(v, "t38UDPRedundancy") == 0) fmt.frames_per_packet = 0;
            }
        }
    }
}

namespace {
media_fmt t38_fmt(sdp_message_t* sdp, int t38_flag) {
    media_fmt fmt;
    get_t38_fmt_from_sdp(sdp, fmt);
    fmt.name = "t38fax";
    fmt.bit_rate = static_cast<uint32_t>(t38_flag);
    fmt.clock_rate = 1;
    return fmt;
}
}  // namespace

int phone_set_t38_channel_info(const CallMediaEnv& env, PhoneCall& call, int t38_flag) {
    if (!has_line(&call)) return -1;
    if (call.remote_sdp == nullptr) {
        kdebug("FUNCTION FAILED");
        return -1;
    }
    send_crypt_attrs(call);
    channel_info ci = call_record(call);
    if (!set_remote(env, call, "image", ci)) {
        kdebug("FUNCTION FAILED");
        return -1;
    }
    media_fmt fmt = t38_fmt(call.remote_sdp, t38_flag);
    if (!set_local(call, "image", ci)) {
        kdebug("FUNCTION FAILED");
        return -1;
    }
    ci.format = std::move(fmt);
    call.t38 = 0;
    return set_info(call, ci);
}

int phone_init_t38_media(const CallMediaEnv& env, PhoneCall& call, int use_local_sdp,
                         int t38_flag) {
    kdebug("phone init T38Fax media");
    if (!has_line(&call)) return -1;
    kdebug(use_local_sdp == 0 ? "use remote sdp" : "use local sdp");
    sdp_message_t* sdp = use_local_sdp == 0 ? call.remote_sdp : call.local_sdp;
    if (sdp == nullptr) {
        kdebug("FUNCTION FAILED");
        return -1;
    }
    media_fmt fmt = t38_fmt(sdp, t38_flag);
    send_crypt_attrs(call);
    channel_info ci = call_record(call);
    if (!set_remote(env, call, "image", ci)) {
        kdebug("FUNCTION FAILED");
        return -1;
    }
    kdebug("name:%s", fmt.name.c_str());
    ci.format = std::move(fmt);
    call.t38 = 0;
    if (set_info(call, ci) != 0) return -1;
    return enable(call, 1);
}

int phone_enable_media(PhoneCall& call) {
    if (!has_line(&call)) return -1;
    send_crypt_attrs(call);
    return enable(call, 1);
}

int phone_disable_media(PhoneCall& call) {
    if (!has_line(&call)) return -1;
    if (enable(call, 0) != 0) {
        kdebug("FUNCTION FAILED");
        return -1;
    }
    return 0;
}

int phone_enable_media_conf(PhoneCall& call) {
    if (!has_line(&call)) return -1;
    if (enable(call, 0) != 0) {
        kdebug("disable media error!");
        return -1;
    }
    if (enable(call, 2) != 0) {
        kdebug("enable conference error!");
        return -1;
    }
    return 0;
}

int phone_close_channel(PhoneCall& call) {
    if (!has_line(&call)) return -1;
    if (qdcli_call_close_channel(client_of(call), call.media_session, channel_of(call)) != 0) {
        kdebug("FUNCTION FAILED");
        return -1;
    }
    return 0;
}

int phone_close_media(PhoneCall& call) {
    if (!has_line(&call)) return -1;
    return call_close_media(call);
}
