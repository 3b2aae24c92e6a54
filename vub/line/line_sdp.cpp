#include "vub/line/line_sdp.h"

#include <arpa/inet.h>
#include <osipparser2/osip_port.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vub/core/debug.h"
#include "vub/core/qdcli.h"
#include "vub/core/scratch.h"
#include "vub/core/settings.h"

std::string gs_line_sdp_vendor;

namespace {
char* dup(const char* text) {
    return osip_strdup(text);
}

char* dup_int(long n) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%ld", n);
    return osip_strdup(buf);
}

const char* owner_name() {
    return gs_line_sdp_vendor.empty() ? "KOR" : gs_line_sdp_vendor.c_str();
}
const char* session_name() {
    return gs_line_sdp_vendor.empty() ? "KOR Session" : gs_line_sdp_vendor.c_str();
}

struct local_media {
    std::string addr;
    int port = 0;
};

// The local RTP address of the call's channel; with a WAN address in proxy mode (wan true) the
// WAN address stands in for it.
bool local_media_of(line* l, const PhoneCall* call, bool wan, local_media* out) {
    const qdproto::channel_info* info = line_call_channel_info(l, call);
    if (info == nullptr || !info->local_rtp) return false;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &info->local_rtp->sin_addr, text, sizeof text) == nullptr) return false;
    out->addr = text;
    out->port = ntohs(info->local_rtp->sin_port);
    if (wan && gi_proxy && !gs_wan_addr.empty()) out->addr = gs_wan_addr;
    return true;
}

sdp_media_t* media_at(sdp_message_t* sdp, int pos) {
    return static_cast<sdp_media_t*>(osip_list_get(&sdp->m_medias, pos));
}

bool is_audio(const sdp_media_t* m) {
    return m != nullptr && m->m_media != nullptr && osip_strcasecmp(m->m_media, "audio") == 0;
}

void set_origin(sdp_message_t* sdp, const std::string& addr) {
    const long now = static_cast<long>(std::time(nullptr));
    for (char** f : {&sdp->o_username, &sdp->o_sess_id, &sdp->o_sess_version, &sdp->o_nettype,
                     &sdp->o_addrtype, &sdp->o_addr, &sdp->s_name}) {
        osip_free(*f);
        *f = nullptr;
    }
    sdp_message_o_origin_set(sdp, dup(owner_name()), dup_int(now), dup_int(now), dup("IN"),
                             dup("IP4"), dup(addr.c_str()));
    sdp_message_s_name_set(sdp, dup(session_name()));
}

void set_session_connection(sdp_message_t* sdp, const char* addr) {
    if (sdp->c_connection != nullptr) sdp_connection_free(sdp->c_connection);
    sdp->c_connection = nullptr;
    sdp_message_c_connection_add(sdp, -1, dup("IN"), dup("IP4"), dup(addr), nullptr, nullptr);
}

// The first "rtpmap" of an audio media naming telephone-event; its media position in *pos.
sdp_attribute_t* telephone_event_rtpmap(sdp_message_t* sdp, int* pos) {
    for (int i = 0; !osip_list_eol(&sdp->m_medias, i); ++i) {
        sdp_media_t* m = media_at(sdp, i);
        if (!is_audio(m)) continue;
        for (int j = 0; !osip_list_eol(&m->a_attributes, j); ++j) {
            auto* a = static_cast<sdp_attribute_t*>(osip_list_get(&m->a_attributes, j));
            if (a->a_att_field != nullptr && osip_strcasecmp(a->a_att_field, "rtpmap") == 0 &&
                a->a_att_value != nullptr && std::strstr(a->a_att_value, "telephone-event")) {
                if (pos != nullptr) *pos = i;
                return a;
            }
        }
    }
    return nullptr;
}

// The offer of steps common to the call offer and the T.38 offer: version, origin, session
// name, the optional key type, session connection and time description.
void offer_session(sdp_message_t* sdp, const local_media& lm, bool acrypt) {
    sdp_message_v_version_set(sdp, dup("0"));
    set_origin(sdp, lm.addr);
    if (acrypt && gi_fast_crypt && !osip_list_eol(&sdp->m_medias, 0))
        sdp_message_k_key_set(sdp, 0, dup("X-ACrypt"), nullptr);
    set_session_connection(sdp, lm.addr.c_str());
    sdp_message_t_time_descr_add(sdp, dup("0"), dup("0"));
}

sdp_message_t* build_offer(line* l, PhoneCall* call, bool acrypt) {
    local_media lm;
    if (!local_media_of(l, call, true, &lm)) {
        kdebug(acrypt ? "cannot get channel info" : "get channel info error!");
        return nullptr;
    }
    sdp_message_t* sdp = nullptr;
    if (sdp_message_init(&sdp) != 0) {
        kdebug("sdp message init error!");
        return nullptr;
    }
    for (int i = 0; l->sdp_ctx != nullptr && !osip_rfc3264_endof_media(l->sdp_ctx, i); ++i) {
        kdebug("ls_pos1 = %d", i);
        sdp_media_t* codec = osip_rfc3264_get(l->sdp_ctx, i);
        if (codec == nullptr) continue;
        auto* payload = static_cast<const char*>(osip_list_get(&codec->m_payloads, 0));
        auto* attr = static_cast<sdp_attribute_t*>(osip_list_get(&codec->a_attributes, 0));
        if (payload == nullptr || attr == nullptr || codec->m_media == nullptr) continue;
        int pos = -1;
        for (int k = 0; !osip_list_eol(&sdp->m_medias, k); ++k) {
            const sdp_media_t* m = media_at(sdp, k);
            if (m->m_media != nullptr && osip_strcasecmp(m->m_media, codec->m_media) == 0) {
                kdebug("found same media!");
                pos = k;
                break;
            }
        }
        if (pos < 0) {
            sdp_message_m_media_add(
                sdp, dup(codec->m_media), dup_int(lm.port),
                codec->m_number_of_port ? dup(codec->m_number_of_port) : nullptr,
                dup(codec->m_proto ? codec->m_proto : "RTP/AVP"));
            pos = osip_list_size(&sdp->m_medias) - 1;
        }
        sdp_message_m_payload_add(sdp, pos, dup(payload));
        sdp_message_a_attribute_add(sdp, pos, dup(attr->a_att_field),
                                    attr->a_att_value ? dup(attr->a_att_value) : nullptr);
    }
    offer_session(sdp, lm, acrypt);
    filter_sdp(sdp);
    return sdp;
}
}  // namespace

const qdproto::channel_info* line_call_channel_info(line* l, const PhoneCall* call) {
    if (l == nullptr || call == nullptr || l->client == nullptr) return nullptr;
    const qdcli_session_info* s = l->client->get_session_info(call->media_session);
    if (s == nullptr) return nullptr;
    for (const qdproto::channel_info& ch : s->channels)
        if (ch.channel_id == static_cast<uint32_t>(call->channel_id)) return &ch;
    return nullptr;
}

int add_media(osip_rfc3264* ctx, int payload_type, const char* encoding) {
    sdp_media_t* m = nullptr;
    if (sdp_media_init(&m) != 0) {
        kdebug("media init error!");
        return -1;
    }
    osip_list_add(&m->m_payloads, dup_int(payload_type), -1);
    m->m_proto = dup("RTP/AVP");
    sdp_attribute_t* a = nullptr;
    if (sdp_attribute_init(&a) != 0) {
        kdebug("attribute init error!");
        sdp_media_free(m);
        return -1;
    }
    char value[96];
    std::snprintf(value, sizeof value, "%d %s", payload_type, encoding);
    a->a_att_field = dup("rtpmap");
    a->a_att_value = dup(value);
    osip_list_add(&m->a_attributes, a, -1);
    m->m_media = dup("audio");
    if (osip_rfc3264_add_audio_media(ctx, m, -1) != 0) {
        sdp_media_free(m);
        return -1;
    }
    return 0;
}

int filter_sdp(sdp_message_t* sdp) {
    if (sdp == nullptr) return 0;
    for (int i = 0; !osip_list_eol(&sdp->m_medias, i); ++i) {
        sdp_media_t* m = media_at(sdp, i);
        if (!is_audio(m)) continue;
        for (int j = 0; !osip_list_eol(&m->a_attributes, j); ++j) {
            auto* a = static_cast<sdp_attribute_t*>(osip_list_get(&m->a_attributes, j));
            if (a->a_att_field != nullptr && osip_strcasecmp(a->a_att_field, "rtpmap") == 0 &&
                a->a_att_value != nullptr && std::strstr(a->a_att_value, "telephone-event")) {
                char fmtp[32];
                std::snprintf(fmtp, sizeof fmtp, "%d 0-15", std::atoi(a->a_att_value));
                sdp_message_a_attribute_add(sdp, i, dup("fmtp"), dup(fmtp));
                break;
            }
        }
        if (gi_set_ptime > 0)
            sdp_message_a_attribute_add(sdp, i, dup("ptime"), dup_int(gi_set_ptime));
    }
    return 0;
}

int sdp_get_ptime(sdp_message_t* sdp) {
    if (sdp == nullptr) return 0;
    for (int i = 0; !osip_list_eol(&sdp->m_medias, i); ++i) {
        sdp_media_t* m = media_at(sdp, i);
        if (!is_audio(m)) continue;
        for (int j = 0; !osip_list_eol(&m->a_attributes, j); ++j) {
            auto* a = static_cast<sdp_attribute_t*>(osip_list_get(&m->a_attributes, j));
            if (a->a_att_field == nullptr || osip_strcasecmp(a->a_att_field, "ptime") != 0)
                continue;
            kdebug("ptime = %s", a->a_att_value ? a->a_att_value : "");
            const int n = a->a_att_value ? std::atoi(a->a_att_value) : 0;
            if (n > 0) return n;
            break;
        }
    }
    return 0;
}

int get_sdp_payload_type(sdp_message_t* sdp, const char* media_type, const char* event) {
    if (sdp == nullptr || media_type == nullptr || event == nullptr) return -1;
    for (int i = 0; !osip_list_eol(&sdp->m_medias, i); ++i) {
        sdp_media_t* m = media_at(sdp, i);
        if (m->m_media == nullptr || osip_strcasecmp(m->m_media, media_type) != 0) continue;
        for (int j = 0; !osip_list_eol(&m->a_attributes, j); ++j) {
            auto* a = static_cast<sdp_attribute_t*>(osip_list_get(&m->a_attributes, j));
            if (a->a_att_field != nullptr && osip_strcasecmp(a->a_att_field, "rtpmap") == 0 &&
                a->a_att_value != nullptr && std::strstr(a->a_att_value, event))
                return std::atoi(a->a_att_value);
        }
    }
    return -1;
}

void sdp_set_acrypt_key(sdp_message_t** local, sdp_message_t* remote) {
    if (local == nullptr || *local == nullptr || remote == nullptr || !gi_fast_crypt) return;
    const char* type = sdp_message_k_keytype_get(remote, 0);
    kdebug("ls_ktype=%s", type ? type : "");
    if (type != nullptr && std::strcmp(type, "X-ACrypt") == 0 &&
        !osip_list_eol(&(*local)->m_medias, 0))
        sdp_message_k_key_set(*local, 0, dup("X-ACrypt"), nullptr);
}

void media_port_set(sdp_message_t* sdp) {
    if (sdp == nullptr) return;
    int i = 0;
    while (!osip_list_eol(&sdp->m_medias, i)) {
        sdp_media_t* m = media_at(sdp, i);
        const bool video = m->m_media != nullptr && osip_strcasecmp(m->m_media, "video") == 0;
        const bool savp = m->m_proto != nullptr && osip_strcasecmp(m->m_proto, "RTP/SAVP") == 0;
        if (video || savp) {
            osip_list_remove(&sdp->m_medias, i);
            sdp_media_free(m);
            continue;  // the next media now stands at i
        }
        osip_free(m->m_port);
        m->m_port = dup("0");
        ++i;
    }
}

sdp_message_t* line_create_sdp(line* l) {
    PhoneCall* call = l != nullptr ? current_call_of(*l) : nullptr;
    if (call == nullptr) {
        kdebug("current call is NULL");
        return nullptr;
    }
    return build_offer(l, call, true);
}

sdp_message_t* line_create_sdp_with_call(line* l, PhoneCall* call) {
    if (l == nullptr || call == nullptr) {
        kdebug("get channel info error!");
        return nullptr;
    }
    return build_offer(l, call, false);
}

sdp_message_t* line_create_local_sdp(line* l, sdp_message_t* remote) {
    PhoneCall* call = l != nullptr ? current_call_of(*l) : nullptr;
    local_media lm;
    if (call == nullptr || remote == nullptr || l->sdp_ctx == nullptr ||
        !local_media_of(l, call, true, &lm))
        return nullptr;
    if (gs_buffer_init() != 0) return nullptr;
    sdp_message_t* answer = nullptr;
    if (sdp_message_init(&answer) != 0) return nullptr;
    auto* text = reinterpret_cast<char*>(gs_buffer);
    std::memset(text, 0, GS_BUFFER_SIZE);
    if (osip_rfc3264_prepare_answer(l->sdp_ctx, remote, text, GS_BUFFER_SIZE) != 0 ||
        sdp_message_parse(answer, text) != 0) {
        sdp_message_free(answer);
        return nullptr;
    }
    if (const int ptime = sdp_get_ptime(remote); ptime > 0) gi_set_ptime = ptime;

    constexpr int kMax = 100;
    sdp_media_t* audio[kMax + 1];
    sdp_media_t* video[kMax + 1];
    sdp_media_t* t38[osip_rfc3264_max_t38 + 1];
    sdp_media_t* apps[kMax + 1];
    int matched = -1;
    for (int pos = 0;; ++pos) {
        if (osip_rfc3264_match(l->sdp_ctx, remote, audio, video, t38, apps, pos, kMax) != 0) break;
        if (audio[0] == nullptr) continue;
        for (int k = 0; audio[k] != nullptr; ++k) {
            kdebug("media:%s:%s:%s", audio[k]->m_media ? audio[k]->m_media : "",
                   static_cast<const char*>(osip_list_get(&audio[k]->m_payloads, 0)),
                   audio[k]->m_proto ? audio[k]->m_proto : "");
            if (osip_rfc3264_complete_answer(l->sdp_ctx, remote, answer, audio[k], pos) != 0) {
                kdebug("complete answer error!");
                sdp_message_free(answer);
                return nullptr;
            }
        }
        matched = pos;
        break;
    }
    if (matched >= 0 && gi_outband_dtmf_type == 1 &&
        telephone_event_rtpmap(answer, nullptr) == nullptr) {
        char value[48];
        std::snprintf(value, sizeof value, "%d telephone-event/8000", gi_dtmf_pt);
        sdp_message_a_attribute_add(answer, matched, dup("rtpmap"), dup(value));
    }
    if (matched < 0) {
        kdebug("no match audio codec");
        sdp_message_free(answer);
        return nullptr;
    }
    if (osip_list_size(&answer->m_medias) == 1 &&
        osip_list_size(&media_at(answer, 0)->a_attributes) == 1 &&
        telephone_event_rtpmap(answer, nullptr) != nullptr) {
        kdebug("only dtmf payload matched!");
        sdp_message_free(answer);
        return nullptr;
    }
    set_origin(answer, lm.addr);
    set_session_connection(answer, lm.addr.c_str());
    media_port_set(answer);
    if (osip_list_eol(&answer->m_medias, 0)) {
        kdebug("no media found!");
        sdp_message_free(answer);
        return nullptr;
    }
    sdp_media_t* first = media_at(answer, 0);
    osip_free(first->m_port);
    first->m_port = dup_int(lm.port);
    sdp_set_acrypt_key(&answer, remote);
    filter_sdp(answer);
    return answer;
}

sdp_message_t* line_create_t38_sdp(line* l) {
    PhoneCall* call = l != nullptr ? current_call_of(*l) : nullptr;
    if (call == nullptr) {
        kdebug("current call is NULL");
        return nullptr;
    }
    local_media lm;
    if (!local_media_of(l, call, false, &lm)) {
        kdebug("cannot get channel info");
        return nullptr;
    }
    sdp_message_t* sdp = nullptr;
    if (sdp_message_init(&sdp) != 0) {
        kdebug("sdp message init error!");
        return nullptr;
    }
    sdp_message_m_media_add(sdp, dup("image"), dup_int(lm.port), nullptr, dup("udptl"));
    sdp_message_m_payload_add(sdp, 0, dup("t38"));
    offer_session(sdp, lm, true);
    call->t38 = 1;
    return sdp;
}

sdp_message_t* line_create_hold_sdp(sdp_message_t* sdp) {
    if (sdp == nullptr) return nullptr;
    sdp_message_t* hold = nullptr;
    if (sdp_message_clone(sdp, &hold) != 0 || hold == nullptr) return nullptr;
    const char* v = sdp_message_o_sess_version_get(sdp);
    const long n = (v != nullptr ? std::atol(v) : 0) + 1;
    osip_free(hold->o_sess_version);
    hold->o_sess_version = dup_int(n);
    set_session_connection(hold, "0.0.0.0");
    if (!osip_list_eol(&hold->m_medias, 0))
        sdp_message_a_attribute_add(hold, 0, dup("sendonly"), nullptr);
    osip_free(sdp->o_sess_version);
    sdp->o_sess_version = dup_int(n + 1);
    return hold;
}
