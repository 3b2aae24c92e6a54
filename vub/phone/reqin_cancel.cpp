// CANCEL received: the far end withdraws the INVITE of a ringing or waiting call. The CANCEL
// gets 200 and the INVITE 487; a CANCEL of no known call gets 481. A waiting call that is
// cancelled is reported to the UI peer as a missed call.
#include <cstdio>
#include <string>

#include "vub/core/config.h"
#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_ui.h"
#include "vub/phone/callin.h"
#include "vub/phone/callmedia.h"
#include "vub/phone/callobj.h"
#include "vub/phone/reqin.h"
#include "vub/phone/sipphone.h"

namespace {

std::string caller_user(const PhoneCall& call) {
    const osip_to_t* who = call.dialog != nullptr ? call.dialog->remote_uri : nullptr;
    return who != nullptr && who->url != nullptr && who->url->username != nullptr
               ? who->url->username
               : "";
}

// The caller's display name without its quotes.
std::string caller_name(const PhoneCall& call) {
    const osip_to_t* who = call.dialog != nullptr ? call.dialog->remote_uri : nullptr;
    if (who == nullptr || who->displayname == nullptr) return {};
    std::string name = who->displayname;
    if (const size_t open = name.find('"'); open != std::string::npos) {
        name.erase(0, open + 1);
        if (const size_t close = name.find('"'); close != std::string::npos) name.resize(close);
    }
    return name.substr(0, 255);
}

}  // namespace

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
            callin_drop(left);
        }
        return;
    }
    // A waiting call was cancelled: a missed call for the UI peer.
    const std::string user = caller_user(*call);
    const std::string name = caller_name(*call);
    if (gi_old_ui == 0) {
        PhoneGroup* group = reqin_group_by_alias(accounts_, user);
        if (group == nullptr && !accounts_.groups.empty()) group = accounts_.groups.front().get();
        const RegAccount* account =
            group != nullptr ? reqin_alias_by_dial_digits(*group, reqin_uri_user(cancel)) : nullptr;
        if (account != nullptr) {
            if (gi_mul_svr != 0)
                line_ui_cmdf(l, "CDR I #%d%s \"%s\" %d %d", account->id - 1, user.c_str(),
                             name.c_str(), 0, 0);
            else
                line_ui_cmdf(l, "CDR I %s \"%s\" %d %d", user.c_str(), name.c_str(), 0, 0);
        }
    } else if (gi_old_ui == 2) {
        char text[512];
        build_cdr(text, "IN", user.c_str(), name.c_str(), 0, 0);
        line_ui_cmd(l, text);
    }
    call_close_media(*call);
    callin_drop(call);
    line_post(l, REQIN_LNE_REFRESH);
}
