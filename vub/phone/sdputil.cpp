#include "vub/phone/sdputil.h"

#include <osipparser2/osip_port.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vub/core/debug.h"
#include "vub/core/settings.h"

namespace {

char* dup(const char* text) {
    return osip_strdup(text);
}

bool named(const char* text, const char* name) {
    return text != nullptr && osip_strcasecmp(text, name) == 0;
}

sdp_media_t* media_at(sdp_message_t* sdp, int pos) {
    return static_cast<sdp_media_t*>(osip_list_get(&sdp->m_medias, pos));
}

sdp_attribute_t* attribute_at(sdp_media_t* m, int pos) {
    return static_cast<sdp_attribute_t*>(osip_list_get(&m->a_attributes, pos));
}

bool is_audio(const sdp_media_t* m) {
    return m != nullptr && named(m->m_media, "audio");
}

// The first "rtpmap" of the media whose value names event; null when none.
sdp_attribute_t* rtpmap_naming(sdp_media_t* m, const char* event) {
    for (int j = 0; !osip_list_eol(&m->a_attributes, j); ++j) {
        sdp_attribute_t* a = attribute_at(m, j);
        if (named(a->a_att_field, "rtpmap") && a->a_att_value != nullptr &&
            std::strstr(a->a_att_value, event) != nullptr)
            return a;
    }
    return nullptr;
}

}  // namespace

char* sdp_dup_int(long n) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%ld", n);
    return osip_strdup(buf);
}

int filter_sdp(sdp_message_t* sdp) {
    if (sdp == nullptr) return 0;
    for (int i = 0; !osip_list_eol(&sdp->m_medias, i); ++i) {
        sdp_media_t* m = media_at(sdp, i);
        if (!is_audio(m)) continue;
        if (const sdp_attribute_t* a = rtpmap_naming(m, "telephone-event")) {
            char fmtp[32];
            std::snprintf(fmtp, sizeof fmtp, "%d 0-15", std::atoi(a->a_att_value));
            sdp_message_a_attribute_add(sdp, i, dup("fmtp"), dup(fmtp));
        }
        if (gi_set_ptime > 0)
            sdp_message_a_attribute_add(sdp, i, dup("ptime"), sdp_dup_int(gi_set_ptime));
    }
    return 0;
}

int sdp_get_ptime(sdp_message_t* sdp) {
    if (sdp == nullptr) return 0;
    for (int i = 0; !osip_list_eol(&sdp->m_medias, i); ++i) {
        sdp_media_t* m = media_at(sdp, i);
        if (!is_audio(m)) continue;
        for (int j = 0; !osip_list_eol(&m->a_attributes, j); ++j) {
            const sdp_attribute_t* a = attribute_at(m, j);
            if (!named(a->a_att_field, "ptime")) continue;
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
        if (!named(m->m_media, media_type)) continue;
        if (const sdp_attribute_t* a = rtpmap_naming(m, event)) return std::atoi(a->a_att_value);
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
        if (named(m->m_media, "video") || named(m->m_proto, "RTP/SAVP")) {
            osip_list_remove(&sdp->m_medias, i);
            sdp_media_free(m);
            continue;  // the next media now stands at i
        }
        osip_free(m->m_port);
        m->m_port = dup("0");
        ++i;
    }
}

void sdp_set_origin(sdp_message_t* sdp, const std::string& addr, const std::string& vendor) {
    const long now = static_cast<long>(std::time(nullptr));
    for (char** f : {&sdp->o_username, &sdp->o_sess_id, &sdp->o_sess_version, &sdp->o_nettype,
                     &sdp->o_addrtype, &sdp->o_addr, &sdp->s_name}) {
        osip_free(*f);
        *f = nullptr;
    }
    sdp_message_o_origin_set(sdp, dup(vendor.empty() ? "KOR" : vendor.c_str()), sdp_dup_int(now),
                             sdp_dup_int(now), dup("IN"), dup("IP4"), dup(addr.c_str()));
    sdp_message_s_name_set(sdp, dup(vendor.empty() ? "KOR Session" : vendor.c_str()));
}

void sdp_set_session_connection(sdp_message_t* sdp, const char* addr) {
    if (sdp->c_connection != nullptr) sdp_connection_free(sdp->c_connection);
    sdp->c_connection = nullptr;
    sdp_message_c_connection_add(sdp, -1, dup("IN"), dup("IP4"), dup(addr), nullptr, nullptr);
}

void sdp_offer_session(sdp_message_t* sdp, const std::string& addr, const std::string& vendor,
                       bool acrypt) {
    sdp_message_v_version_set(sdp, dup("0"));
    sdp_set_origin(sdp, addr, vendor);
    if (acrypt && gi_fast_crypt && !osip_list_eol(&sdp->m_medias, 0))
        sdp_message_k_key_set(sdp, 0, dup("X-ACrypt"), nullptr);
    sdp_set_session_connection(sdp, addr.c_str());
    sdp_message_t_time_descr_add(sdp, dup("0"), dup("0"));
}

sdp_message_t* sdp_create_t38(const std::string& addr, int port, const std::string& vendor) {
    sdp_message_t* sdp = nullptr;
    if (sdp_message_init(&sdp) != 0) {
        kdebug("sdp message init error!");
        return nullptr;
    }
    sdp_message_m_media_add(sdp, dup("image"), sdp_dup_int(port), nullptr, dup("udptl"));
    sdp_message_m_payload_add(sdp, 0, dup("t38"));
    sdp_offer_session(sdp, addr, vendor, true);
    return sdp;
}

sdp_message_t* sdp_prepare_answer(osip_rfc3264* ctx, sdp_message_t* offer, std::span<char> text) {
    if (text.empty()) return nullptr;
    std::memset(text.data(), 0, text.size());
    if (osip_rfc3264_prepare_answer(ctx, offer, text.data(), static_cast<int>(text.size())) != 0)
        return nullptr;
    sdp_message_t* answer = nullptr;
    if (sdp_message_init(&answer) != 0) return nullptr;
    if (sdp_message_parse(answer, text.data()) != 0) {
        sdp_message_free(answer);
        return nullptr;
    }
    return answer;
}

int sdp_match_audio(osip_rfc3264* ctx, sdp_message_t* offer, sdp_message_t* answer) {
    constexpr int kMax = 100;
    sdp_media_t* audio[kMax + 1];
    sdp_media_t* video[kMax + 1];
    sdp_media_t* t38[osip_rfc3264_max_t38 + 1];
    sdp_media_t* apps[kMax + 1];
    for (int pos = 0; osip_rfc3264_match(ctx, offer, audio, video, t38, apps, pos, kMax) == 0;
         ++pos) {
        if (audio[0] == nullptr) continue;
        // A secure line is removed from the answer by media_port_set: matching it would leave
        // the answer without the codecs it agreed.
        if (named(media_at(offer, pos)->m_proto, "RTP/SAVP")) continue;
        for (int k = 0; audio[k] != nullptr; ++k) {
            kdebug("media:%s:%s:%s", audio[k]->m_media ? audio[k]->m_media : "",
                   static_cast<const char*>(osip_list_get(&audio[k]->m_payloads, 0)),
                   audio[k]->m_proto ? audio[k]->m_proto : "");
            if (osip_rfc3264_complete_answer(ctx, offer, answer, audio[k], pos) != 0) {
                kdebug("complete answer error!");
                return -1;
            }
        }
        return pos;
    }
    kdebug("no match audio codec");
    return -1;
}

sdp_message_t* sdp_finish_answer(sdp_message_t* answer, sdp_message_t* offer,
                                 const std::string& addr, int port, const std::string& vendor) {
    if (osip_list_size(&answer->m_medias) == 1 &&
        osip_list_size(&media_at(answer, 0)->a_attributes) == 1 &&
        get_sdp_payload_type(answer, "audio", "telephone-event") != -1) {
        kdebug("only dtmf payload matched!");
        sdp_message_free(answer);
        return nullptr;
    }
    sdp_set_origin(answer, addr, vendor);
    sdp_set_session_connection(answer, addr.c_str());
    media_port_set(answer);
    if (osip_list_eol(&answer->m_medias, 0)) {
        kdebug("no media found!");
        sdp_message_free(answer);
        return nullptr;
    }
    sdp_media_t* first = media_at(answer, 0);
    osip_free(first->m_port);
    first->m_port = sdp_dup_int(port);
    sdp_set_acrypt_key(&answer, offer);
    filter_sdp(answer);
    return answer;
}
