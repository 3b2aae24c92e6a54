#include "vub/phone/incall_install.h"

#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/phone/answersdp.h"
#include "vub/phone/calldtmf.h"
#include "vub/phone/callmedia.h"
#include "vub/phone/callops.h"
#include "vub/phone/callout_phone.h"
#include "vub/phone/calltransfer.h"
#include "vub/phone/reinvite.h"
#include "vub/phone/sipphone.h"

namespace {

ReinviteEnv reinvite_env(SipPhone& sp) {
    ReinviteEnv env;
    // A repeat of the answered re-INVITE within 10 s is dropped by the receive path.
    env.keep_reinvite = [&sp](const osip_message_t* reinvite) {
        sp.rerecv().add_invite(reinvite, resend_now_ms());
    };
    env.user_agent = sp.reg_phone().user_agent;
    std::string addr = sp.reg_phone().public_addr;
    env.public_addr = addr;
    env.answer_sdp = [ua = env.user_agent](PhoneCall& call,
                                           sdp_message_t* offer) -> sdp_message_t* {
        AnswerMedia media;
        if (call.owner == nullptr || call_answer_media(call, media) != 0) return nullptr;
        media.user_agent = ua;
        return call_create_local_sdp(call, *call.owner, offer, call.owner->sdp_ctx, media);
    };
    return env;
}

SipPhone* g_sip_phone = nullptr;

}  // namespace

void incall_install(SipPhone& sp) {
    g_sip_phone = &sp;
    sp.reinvite_call = [&sp](osip_transaction_t* tr, osip_message_t* invite) {
        CallOut* co = phone_callout(&sp);
        PhoneCall* call = sp.accounts().search_call_by_dialog_uas(invite);
        if (co == nullptr || call == nullptr) return 481;
        return reinvite_process(*co, reinvite_env(sp), call, tr, invite);
    };
    sp.refer_transfer = [&sp](line& l, const std::string& refer_to) {
        CallOut* co = phone_callout(&sp);
        return co != nullptr ? phone_transfer_invite(*co, l, refer_to) : -1;
    };
    g_line_services.phonectl_with_info = [](line* l, const std::string& text) {
        CallOut* co = g_sip_phone != nullptr ? phone_callout(g_sip_phone) : nullptr;
        return co != nullptr && l != nullptr ? phonectl_with_info(*co, *l, text) : -1;
    };
}

void incall_refer_answered(SipPhone& sp, osip_message_t* response) {
    refer_answer_received(sp.accounts(), response);
}
