#include "vub/phone/answersdp.h"

#include <osipparser2/osip_port.h>

#include <vector>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/phone/callobj.h"
#include "vub/phone/sdputil.h"

namespace {

char* dup(const std::string& text) {
    return osip_strdup(text.c_str());
}

}  // namespace

sdp_message_t* call_create_local_sdp(PhoneCall& call, const line& l, sdp_message_t* offer,
                                     osip_rfc3264* ctx, const AnswerMedia& media) {
    if (offer == nullptr) return nullptr;
    if (const int ptime = sdp_get_ptime(offer); ptime > 0) gi_set_ptime = ptime;
    if (is_t38(l, offer)) return call_create_t38_sdp(call, media);
    if (ctx == nullptr) return nullptr;
    const std::string addr = !gs_wan_addr.empty() && gi_proxy ? gs_wan_addr : media.addr;

    std::vector<char> text(65535);
    sdp_message_t* answer = sdp_prepare_answer(ctx, offer, text);
    if (answer == nullptr) return nullptr;
    const int matched = sdp_match_audio(ctx, offer, answer);
    // Without any audio codec in common the call could carry no voice.
    if (matched < 0) {
        sdp_message_free(answer);
        return nullptr;
    }
    if (get_sdp_payload_type(answer, "audio", "telephone-event") == -1 &&
        gi_outband_dtmf_type == 1) {
        // The rtpmap and its payload number go on the matched audio line together.
        const std::string pt = std::to_string(call.dtmf_pt);
        sdp_message_a_attribute_add(answer, matched, dup("rtpmap"),
                                    dup(pt + " telephone-event/8000"));
        sdp_message_m_payload_add(answer, matched, dup(pt));
    }
    return sdp_finish_answer(answer, offer, addr, media.port, media.user_agent);
}

sdp_message_t* call_create_t38_sdp(PhoneCall& call, const AnswerMedia& media) {
    sdp_message_t* sdp = sdp_create_t38(media.addr, media.port, media.user_agent);
    if (sdp != nullptr) call.t38 = 1;
    return sdp;
}
