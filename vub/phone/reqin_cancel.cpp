// CANCEL received: the far end withdraws the INVITE of a ringing or waiting call. The CANCEL
// gets 200 and the INVITE 487; a CANCEL of no known call gets 481.
#include <algorithm>

#include "vub/core/debug.h"
#include "vub/line/line.h"
#include "vub/phone/callmedia.h"
#include "vub/phone/callobj.h"
#include "vub/phone/reqin.h"
#include "vub/phone/sipphone.h"

void SipPhone::on_cancel(osip_transaction_t* tr, osip_message_t* cancel) {
    PhoneCall* call = accounts_.search_call_by_dialog_uas(cancel);
    if (call == nullptr || call->owner == nullptr) {
        reqin_reply(accounts_, tr, cancel, 481, false, reg_phone_.user_agent,
                    "build response error!");
        return;
    }
    if (!reqin_reply(accounts_, tr, cancel, 200, false, reg_phone_.user_agent,
                     "build response error!"))
        return;
    line* l = call->owner;
    auto* invite_tr = static_cast<osip_transaction_t*>(const_cast<void*>(call->inv_trans));
    if (invite_tr != nullptr) {
        osip_message_t* answer = reqin_build(accounts_, invite_tr->orig_request, 487, false,
                                             reg_phone_.user_agent, "build_response 487 error!");
        if (answer == nullptr) return;
        if (call->dialog != nullptr && call->dialog->local_tag != nullptr && answer->to != nullptr)
            osip_to_set_tag(answer->to, osip_strdup(call->dialog->local_tag));
        if (!reqin_queue(invite_tr, answer)) return;
    }
    if (current_call_of(*l) == call) {
        line_post(l, REQIN_LNE_CALL_END);
        if (auto* left = current_call_of(*l)) {
            phone_close_media(*left);
            call_destroy(left);
            l->current_call = nullptr;
        }
        return;
    }
    auto& calls = l->calls;
    call_close_media(*call);
    if (const auto it = std::find(calls.begin(), calls.end(), call); it != calls.end()) {
        calls.erase(it);
        call_destroy(call);
    }
    line_post(l, REQIN_LNE_REFRESH);
}
