#include "vub/phone/answersdp.h"

#include <osipparser2/osip_port.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/phone/callobj.h"

namespace {

char* dup(const std::string& text) {
    return osip_strdup(text.c_str());
}

sdp_media_t* media_at(sdp_message_t* sdp, int pos) {
    return static_cast<sdp_media_t*>(osip_list_get(&sdp->m_medias, pos));
}

bool named(const char* text, const char* name) {
    return text != nullptr && osip_strcasecmp(text, name) == 0;
}

sdp_attribute_t* attribute_at(sdp_media_t* m, int pos) {
    return static_cast<sdp_attribute_t*>(osip_list_get(&m->a_attributes, pos));
}

// The first ptime above 0 of the first audio medium that has one; 0 when none.
int offer_ptime(sdp_message_t* sdp) {
    for (int i = 0; !osip_list_eol(&sdp->m_medias, i); ++i) {
        sdp_media_t* m = media_at(sdp, i);
        if (!named(m->m_media, "audio")) continue;
        for (int j = 0; !osip_list_eol(&m->a_attributes, j); ++j) {
            sdp_attribute_t* a = attribute_at(m, j);
            if (named(a->a_att_field, "ptime") && a->a_att_value != nullptr)
                return std::atoi(a->a_att_value);
        }
    }
    return 0;
}

// The payload number of the audio telephone-event rtpmap, -1 when there is none.
int telephone_event_pt(sdp_message_t* sdp) {
    for (int i = 0; !osip_list_eol(&sdp->m_medias, i); ++i) {
        sdp_media_t* m = media_at(sdp, i);
        if (!named(m->m_media, "audio")) continue;
        for (int j = 0; !osip_list_eol(&m->a_attributes, j); ++j) {
            sdp_attribute_t* a = attribute_at(m, j);
            if (named(a->a_att_field, "rtpmap") && a->a_att_value != nullptr &&
                std::strstr(a->a_att_value, "telephone-event") != nullptr)
                return std::atoi(a->a_att_value);
        }
    }
    return -1;
}

void set_session(sdp_message_t* sdp, const AnswerMedia& media, const std::string& addr) {
    const std::string now = std::to_string(static_cast<long>(std::time(nullptr)));
    for (char** f : {&sdp->o_username, &sdp->o_sess_id, &sdp->o_sess_version, &sdp->o_nettype,
                     &sdp->o_addrtype, &sdp->o_addr, &sdp->s_name}) {
        osip_free(*f);
        *f = nullptr;
    }
    const std::string& ua = media.user_agent;
    sdp_message_o_origin_set(sdp, dup(ua.empty() ? "KOR" : ua), dup(now), dup(now), dup("IN"),
                             dup("IP4"), dup(addr));
    sdp_message_s_name_set(sdp, dup(ua.empty() ? "KOR Session" : ua));
    if (sdp->c_connection != nullptr) sdp_connection_free(sdp->c_connection);
    sdp->c_connection = nullptr;
    sdp_message_c_connection_add(sdp, -1, dup("IN"), dup("IP4"), dup(addr), nullptr, nullptr);
}

// Every medium on port 0; video media and media over RTP/SAVP removed.
void media_port_zero(sdp_message_t* sdp) {
    for (int i = 0; !osip_list_eol(&sdp->m_medias, i);) {
        sdp_media_t* m = media_at(sdp, i);
        if (named(m->m_media, "video") || named(m->m_proto, "RTP/SAVP")) {
            osip_list_remove(&sdp->m_medias, i);
            sdp_media_free(m);
            continue;
        }
        osip_free(m->m_port);
        m->m_port = dup("0");
        ++i;
    }
}

// "fmtp <pt> 0-15" after each audio telephone-event rtpmap, and "ptime" with gi_set_ptime.
void add_event_range_and_ptime(sdp_message_t* sdp) {
    for (int i = 0; !osip_list_eol(&sdp->m_medias, i); ++i) {
        sdp_media_t* m = media_at(sdp, i);
        if (!named(m->m_media, "audio")) continue;
        int pt = -1;
        for (int j = 0; !osip_list_eol(&m->a_attributes, j); ++j) {
            sdp_attribute_t* a = attribute_at(m, j);
            if (named(a->a_att_field, "rtpmap") && a->a_att_value != nullptr &&
                std::strstr(a->a_att_value, "telephone-event") != nullptr) {
                pt = std::atoi(a->a_att_value);
                break;
            }
        }
        if (pt >= 0)
            sdp_message_a_attribute_add(sdp, i, dup("fmtp"), dup(std::to_string(pt) + " 0-15"));
        if (gi_set_ptime > 0)
            sdp_message_a_attribute_add(sdp, i, dup("ptime"), dup(std::to_string(gi_set_ptime)));
    }
}

bool offer_has_acrypt(sdp_message_t* offer) {
    sdp_media_t* m = media_at(offer, 0);
    return m != nullptr && m->k_key != nullptr && named(m->k_key->k_keytype, "X-ACrypt");
}

sdp_message_t* fail(sdp_message_t* sdp, const char* why) {
    kdebug("%s", why);
    sdp_message_free(sdp);
    return nullptr;
}

}  // namespace

sdp_message_t* call_create_local_sdp(PhoneCall& call, const line& l, sdp_message_t* offer,
                                     osip_rfc3264* ctx, const AnswerMedia& media) {
    if (offer == nullptr) return nullptr;
    if (const int ptime = offer_ptime(offer); ptime > 0) gi_set_ptime = ptime;
    if (is_t38(l, offer)) return call_create_t38_sdp(call, media);
    if (ctx == nullptr) return nullptr;
    const std::string addr = !gs_wan_addr.empty() && gi_proxy ? gs_wan_addr : media.addr;

    std::vector<char> text(65535);
    if (osip_rfc3264_prepare_answer(ctx, offer, text.data(), static_cast<int>(text.size())) != 0)
        return nullptr;
    sdp_message_t* answer = nullptr;
    if (sdp_message_init(&answer) != 0) return nullptr;
    if (sdp_message_parse(answer, text.data()) != 0) return fail(answer, "answer parse error!");

    constexpr int kMax = 100;
    sdp_media_t* audio[kMax + 1];
    sdp_media_t* video[kMax + 1];
    sdp_media_t* t38[osip_rfc3264_max_t38 + 1];
    sdp_media_t* apps[kMax + 1];
    int matched = -1;
    for (int pos = 0; osip_rfc3264_match(ctx, offer, audio, video, t38, apps, pos, kMax) == 0;
         ++pos) {
        if (audio[0] == nullptr) continue;
        // A secure line is removed from the answer below: matching it would leave the answer
        // without the codecs it agreed.
        if (named(media_at(offer, pos)->m_proto, "RTP/SAVP")) continue;
        for (int k = 0; audio[k] != nullptr; ++k) {
            kdebug("media:%s:%s:%s", audio[k]->m_media ? audio[k]->m_media : "",
                   static_cast<const char*>(osip_list_get(&audio[k]->m_payloads, 0)),
                   audio[k]->m_proto ? audio[k]->m_proto : "");
            if (osip_rfc3264_complete_answer(ctx, offer, answer, audio[k], pos) != 0)
                return fail(answer, "complete answer error!");
        }
        matched = pos;
        break;
    }
    // Without any audio codec in common the call could carry no voice.
    if (matched < 0) return fail(answer, "no match audio codec");
    if (telephone_event_pt(answer) == -1 && gi_outband_dtmf_type == 1) {
        // The rtpmap and its payload number go on the matched audio line together.
        const std::string pt = std::to_string(call.dtmf_pt);
        sdp_message_a_attribute_add(answer, matched, dup("rtpmap"),
                                    dup(pt + " telephone-event/8000"));
        sdp_message_m_payload_add(answer, matched, dup(pt));
    }
    if (osip_list_size(&answer->m_medias) == 1 &&
        osip_list_size(&media_at(answer, 0)->a_attributes) == 1 && telephone_event_pt(answer) != -1)
        return fail(answer, "only dtmf payload matched!");
    set_session(answer, media, addr);
    media_port_zero(answer);
    if (osip_list_eol(&answer->m_medias, 0)) return fail(answer, "no media found!");
    sdp_media_t* first = media_at(answer, 0);
    osip_free(first->m_port);
    first->m_port = dup(std::to_string(media.port));
    if (gi_fast_crypt && offer_has_acrypt(offer))
        sdp_message_k_key_set(answer, 0, dup("X-ACrypt"), nullptr);
    add_event_range_and_ptime(answer);
    return answer;
}

sdp_message_t* call_create_t38_sdp(PhoneCall& call, const AnswerMedia& media) {
    sdp_message_t* sdp = nullptr;
    if (sdp_message_init(&sdp) != 0) {
        kdebug("sdp message init error!");
        return nullptr;
    }
    sdp_message_m_media_add(sdp, dup("image"), dup(std::to_string(media.port)), nullptr,
                            dup("udptl"));
    sdp_message_m_payload_add(sdp, 0, dup("t38"));
    sdp_message_v_version_set(sdp, dup("0"));
    set_session(sdp, media, media.addr);
    if (gi_fast_crypt) sdp_message_k_key_set(sdp, 0, dup("X-ACrypt"), nullptr);
    sdp_message_t_time_descr_add(sdp, dup("0"), dup("0"));
    call.t38 = 1;
    return sdp;
}
