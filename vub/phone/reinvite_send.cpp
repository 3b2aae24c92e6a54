// The re-INVITEs this side sends in the line's current call. A call has at most one re-INVITE
// of its own under way: another one waits until the first is answered or ends.
#include "vub/core/debug.h"
#include "vub/line/line_sdp.h"
#include "vub/phone/callmedia.h"
#include "vub/phone/callops.h"
#include "vub/phone/incall_send.h"
#include "vub/phone/reinvite.h"

sdp_message_t* reinvite_retrieve_sdp(const sdp_message_t* sdp) {
    if (sdp == nullptr) return nullptr;
    sdp_message_t* copy = nullptr;
    if (sdp_message_clone(const_cast<sdp_message_t*>(sdp), &copy) != 0 || copy == nullptr)
        return nullptr;
    if (!osip_list_eol(&copy->m_medias, 0))
        sdp_message_a_attribute_add(copy, 0, osip_strdup("sendrecv"), nullptr);
    return copy;
}

namespace {

// The body of a re-INVITE of that kind, after the call's channel was set for it; empty (with
// the reason logged) when either fails.
std::string reinvite_body(line& l, PhoneCall& call, int kind) {
    std::string body;
    switch (kind) {
        case REINVITE_HOLD: {
            kdebug("hold!!");
            if (phone_disable_media(call) != 0) {
                kdebug("disable media error!");
                return {};
            }
            sdp_message_t* hold = line_create_hold_sdp(call.local_sdp);
            body = incall_sdp_text(hold);
            if (hold != nullptr) sdp_message_free(hold);
            if (!body.empty()) call.held = true;
            break;
        }
        case REINVITE_RETRIEVE: {
            kdebug("retrieve!!");
            if (phone_enable_media(call) != 0) {
                kdebug("enable media error!");
                return {};
            }
            sdp_message_t* back = reinvite_retrieve_sdp(call.local_sdp);
            body = incall_sdp_text(back);
            if (back != nullptr) sdp_message_free(back);
            break;
        }
        case REINVITE_CONFERENCE:
            kdebug("conference!!");
            if (phone_enable_media_conf(call) != 0) {
                kdebug("enable media error!");
                return {};
            }
            body = incall_sdp_text(call.local_sdp);
            break;
        case REINVITE_T38: {
            kdebug("T38!!");
            if (phone_disable_media(call) != 0) {
                kdebug("disable media error!");
                return {};
            }
            sdp_message_t* t38 = line_create_t38_sdp(&l);
            body = incall_sdp_text(t38);
            if (t38 == nullptr) break;
            if (call.local_sdp != nullptr) sdp_message_free(call.local_sdp);
            call.local_sdp = t38;
            break;
        }
        default:
            break;
    }
    if (body.empty()) kdebug("sdp message parse error!");
    return body;
}

}  // namespace

int phone_reinvite(CallOut& co, line& l, int kind) {
    PhoneCall* call = current_call_of(l);
    if (call == nullptr || co.accounts == nullptr) return -1;
    RegAccount* account = call_account_of_line(*co.accounts, l, false);
    if (account == nullptr) return -1;
    if (call->reinv_trans != nullptr) {
        // The far end has not answered the last one yet; a second offer would cross it.
        kdebug("re-INVITE still pending");
        return -1;
    }
    osip_message_t* msg = nullptr;
    if (build_reinvite_msg(&msg, co.msgs, l, account) != 0 || msg == nullptr) {
        kdebug("build reinvite message error!");
        return -1;
    }
    call->held = false;
    call->reinviting = true;
    const std::string body = reinvite_body(l, *call, kind);
    if (body.empty()) {
        osip_message_free(msg);
        return -1;
    }
    incall_set_body(msg, body, "application/sdp");
    incall_copy_auth(*call, msg);
    osip_transaction_t* tr = incall_start_client(co, ICT, msg);
    if (tr == nullptr) return -1;
    account->inv_trans = tr;
    call->reinv_trans = tr;
    return 0;
}
