// BYE received: the far end ends a call of a line (the current one, a waiting or a held one),
// or a call of a transfer session. A BYE of no known call gets 481 (200 in pmode 1).
#include <algorithm>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_ui.h"
#include "vub/phone/callctbye.h"
#include "vub/phone/callin.h"
#include "vub/phone/callmedia.h"
#include "vub/phone/callobj.h"
#include "vub/phone/reqin.h"
#include "vub/phone/sipphone.h"

void SipPhone::on_bye(osip_transaction_t* tr, osip_message_t* bye) {
    if (CtSession* s = accounts_.search_ct_session_by_dialog_uas(bye)) {
        const auto in = [bye](const PhoneCall* c) {
            return c != nullptr && call_dialog_uas_cmp(c, bye) == 0;
        };
        if (in(s->first_call) || in(s->second_call)) {
            reqin_reply(accounts_, tr, bye, 200, false, reg_phone_.user_agent,
                        "build response message.");
            ct_session_bye_received(s, bye);
            return;
        }
    }
    PhoneCall* call = accounts_.search_call_by_dialog_uas(bye);
    if (call == nullptr || call->owner == nullptr) {
        reqin_reply(accounts_, tr, bye, gi_pmode == 1 ? 200 : 481, false, reg_phone_.user_agent,
                    "build response message!");
        return;
    }
    if (!reqin_reply(accounts_, tr, bye, 200, false, reg_phone_.user_agent,
                     "build response message."))
        return;
    line* l = call->owner;
    auto& calls = l->calls;
    const auto listed = std::find(calls.begin(), calls.end(), call);
    if (current_call_of(*l) == call) {
        // The line reports the end and frees the call.
        line_post(l, REQIN_LNE_CALL_END);
        const auto still = std::find(calls.begin(), calls.end(), call);
        if (still != calls.end()) {
            calls.erase(still);
            line_show_pending_call(l);
        }
        return;
    }
    // A waiting or held call: its media go; a held call stays listed while the line holds.
    call_close_media(*call);
    if (listed != calls.end() && l->state != REQIN_LS_HOLDING) callin_drop(call);
    line_post(l, REQIN_LNE_REFRESH);
}
