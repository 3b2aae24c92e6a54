// The local codec set that offer/answer matching is tried against: PCMU, PCMA, G723, G729 and
// telephone events for audio, H263 for video.
#pragma once

#include <osipparser2/osip_port.h>

#include "vub/sipstack/rfc3264.h"

namespace sipstack_test {

// A media line of one payload with its rtpmap attribute, port 0 over RTP/AVP.
inline sdp_media_t* media(const char* kind, const char* payload, const char* rtpmap) {
    sdp_media_t* m = nullptr;
    sdp_media_init(&m);
    m->m_media = osip_strdup(kind);
    m->m_port = osip_strdup("0");
    m->m_proto = osip_strdup("RTP/AVP");
    osip_list_add(&m->m_payloads, osip_strdup(payload), -1);
    sdp_attribute_t* a = nullptr;
    sdp_attribute_init(&a);
    a->a_att_field = osip_strdup("rtpmap");
    a->a_att_value = osip_strdup(rtpmap);
    osip_list_add(&m->a_attributes, a, -1);
    return m;
}

inline void add_local_codecs(osip_rfc3264* ctx) {
    osip_rfc3264_add_audio_media(ctx, media("audio", "0", "0 PCMU/8000"), -1);
    osip_rfc3264_add_audio_media(ctx, media("audio", "8", "8 PCMA/8000"), -1);
    osip_rfc3264_add_audio_media(ctx, media("audio", "4", "4 G723/8000"), -1);
    osip_rfc3264_add_audio_media(ctx, media("audio", "18", "18 G729/8000"), -1);
    osip_rfc3264_add_audio_media(ctx, media("audio", "101", "101 telephone-event/8000"), -1);
    osip_rfc3264_add_video_media(ctx, media("video", "34", "34 H263/90000"), -1);
}

}  // namespace sipstack_test
