// Offer/answer matching on any remote SDP: every m= line is matched against a fixed local codec
// set, and the answer is prepared (into a small buffer as well) and completed.
#include <osipparser2/osip_port.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vub/sipstack/rfc3264.h"

namespace {

sdp_media_t* media(const char* kind, const char* payload, const char* rtpmap) {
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

osip_rfc3264* local_codecs() {
    osip_rfc3264* ctx = nullptr;
    osip_rfc3264_init(&ctx);
    osip_rfc3264_add_audio_media(ctx, media("audio", "0", "0 PCMU/8000"), -1);
    osip_rfc3264_add_audio_media(ctx, media("audio", "8", "8 PCMA/8000"), -1);
    osip_rfc3264_add_audio_media(ctx, media("audio", "4", "4 G723/8000"), -1);
    osip_rfc3264_add_audio_media(ctx, media("audio", "18", "18 G729/8000"), -1);
    osip_rfc3264_add_audio_media(ctx, media("audio", "101", "101 telephone-event/8000"), -1);
    osip_rfc3264_add_video_media(ctx, media("video", "34", "34 H263/90000"), -1);
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static osip_rfc3264* ctx = local_codecs();
    // The agent parses SDP from message bodies, which keep zero bytes after their content (the
    // library's SDP parser may read a byte past the end of a malformed text).
    std::string text(reinterpret_cast<const char*>(data), size);
    text.append(8, '\0');
    sdp_message_t* remote = nullptr;
    sdp_message_init(&remote);
    if (sdp_message_parse(remote, text.c_str()) == 0) {
        static char answer[4096];
        static char small[64];
        osip_rfc3264_prepare_answer(ctx, remote, small, sizeof small);
        if (osip_rfc3264_prepare_answer(ctx, remote, answer, sizeof answer) == 0) {
            sdp_message_t* local = nullptr;
            sdp_message_init(&local);
            bool parsed = sdp_message_parse(local, answer) == 0;
            for (int pos = 0; pos < 16; ++pos) {
                sdp_media_t* audio[8];
                sdp_media_t* video[8];
                sdp_media_t* t38[8];
                sdp_media_t* app[8];
                if (osip_rfc3264_match(ctx, remote, audio, video, t38, app, pos, 8) != 0) break;
                for (int i = 0; parsed && audio[i] != nullptr; ++i)
                    osip_rfc3264_complete_answer(ctx, remote, local, audio[i], pos);
                for (int i = 0; parsed && video[i] != nullptr; ++i)
                    osip_rfc3264_complete_answer(ctx, remote, local, video[i], pos);
            }
            sdp_message_free(local);
        }
    }
    sdp_message_free(remote);
    return 0;
}
