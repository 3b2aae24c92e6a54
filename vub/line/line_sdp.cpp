#include "vub/line/line_sdp.h"

#include <arpa/inet.h>
#include <osipparser2/osip_port.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "vub/core/debug.h"
#include "vub/core/qdcli.h"
#include "vub/core/scratch.h"
#include "vub/core/settings.h"

std::string gs_line_sdp_vendor;

namespace {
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
            auto* m = static_cast<const sdp_media_t*>(osip_list_get(&sdp->m_medias, k));
            if (m->m_media != nullptr && osip_strcasecmp(m->m_media, codec->m_media) == 0) {
                kdebug("found same media!");
                pos = k;
                break;
            }
        }
        if (pos < 0) {
            sdp_message_m_media_add(
                sdp, osip_strdup(codec->m_media), sdp_dup_int(lm.port),
                codec->m_number_of_port ? osip_strdup(codec->m_number_of_port) : nullptr,
                osip_strdup(codec->m_proto ? codec->m_proto : "RTP/AVP"));
            pos = osip_list_size(&sdp->m_medias) - 1;
        }
        sdp_message_m_payload_add(sdp, pos, osip_strdup(payload));
        sdp_message_a_attribute_add(sdp, pos, osip_strdup(attr->a_att_field),
                                    attr->a_att_value ? osip_strdup(attr->a_att_value) : nullptr);
    }
    sdp_offer_session(sdp, lm.addr, gs_line_sdp_vendor, acrypt);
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
    osip_list_add(&m->m_payloads, sdp_dup_int(payload_type), -1);
    m->m_proto = osip_strdup("RTP/AVP");
    sdp_attribute_t* a = nullptr;
    if (sdp_attribute_init(&a) != 0) {
        kdebug("attribute init error!");
        sdp_media_free(m);
        return -1;
    }
    char value[96];
    std::snprintf(value, sizeof value, "%d %s", payload_type, encoding);
    a->a_att_field = osip_strdup("rtpmap");
    a->a_att_value = osip_strdup(value);
    osip_list_add(&m->a_attributes, a, -1);
    m->m_media = osip_strdup("audio");
    if (osip_rfc3264_add_audio_media(ctx, m, -1) != 0) {
        sdp_media_free(m);
        return -1;
    }
    return 0;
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
    sdp_message_t* answer = sdp_prepare_answer(
        l->sdp_ctx, remote, std::span(reinterpret_cast<char*>(gs_buffer), GS_BUFFER_SIZE));
    if (answer == nullptr) return nullptr;
    if (const int ptime = sdp_get_ptime(remote); ptime > 0) gi_set_ptime = ptime;
    const int matched = sdp_match_audio(l->sdp_ctx, remote, answer);
    if (matched < 0) {
        sdp_message_free(answer);
        return nullptr;
    }
    if (gi_outband_dtmf_type == 1 &&
        get_sdp_payload_type(answer, "audio", "telephone-event") == -1) {
        // The rtpmap alone: the media's payload list stays as the context completed it.
        char value[48];
        std::snprintf(value, sizeof value, "%d telephone-event/8000", gi_dtmf_pt);
        sdp_message_a_attribute_add(answer, matched, osip_strdup("rtpmap"), osip_strdup(value));
    }
    return sdp_finish_answer(answer, remote, lm.addr, lm.port, gs_line_sdp_vendor);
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
    sdp_message_t* sdp = sdp_create_t38(lm.addr, lm.port, gs_line_sdp_vendor);
    if (sdp != nullptr) call->t38 = 1;
    return sdp;
}

sdp_message_t* line_create_hold_sdp(sdp_message_t* sdp) {
    if (sdp == nullptr) return nullptr;
    sdp_message_t* hold = nullptr;
    if (sdp_message_clone(sdp, &hold) != 0 || hold == nullptr) return nullptr;
    const char* v = sdp_message_o_sess_version_get(sdp);
    const long n = (v != nullptr ? std::atol(v) : 0) + 1;
    osip_free(hold->o_sess_version);
    hold->o_sess_version = sdp_dup_int(n);
    sdp_set_session_connection(hold, "0.0.0.0");
    if (!osip_list_eol(&hold->m_medias, 0))
        sdp_message_a_attribute_add(hold, 0, osip_strdup("sendonly"), nullptr);
    osip_free(sdp->o_sess_version);
    sdp->o_sess_version = sdp_dup_int(n + 1);
    return hold;
}
