// re-INVITEs the far end sends in a call's dialog: hold (the session connection address
// 0.0.0.0), retrieve, new media and the switch to T.38 fax. Each is answered 100 and then 200
// with the call's new local SDP, and the line is told through its events.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_events.h"
#include "vub/line/line_sdp.h"
#include "vub/line/line_ui.h"
#include "vub/phone/callmedia.h"
#include "vub/phone/callobj.h"
#include "vub/phone/incall_send.h"
#include "vub/phone/reinvite.h"
#include "vub/phone/reqin.h"

int reinvite_get_sdp(const osip_message_t* msg, sdp_message_t** sdp) {
    *sdp = nullptr;
    osip_body_t* body = nullptr;
    if (osip_message_get_body(msg, 0, &body) < 0 || body == nullptr || body->body == nullptr)
        return 1;
    const osip_content_type_t* ct = msg->content_type;
    if (ct == nullptr || ct->type == nullptr || ct->subtype == nullptr ||
        strcasecmp(ct->type, "application") != 0 || strcasecmp(ct->subtype, "sdp") != 0)
        return 1;
    sdp_message_t* parsed = nullptr;
    if (sdp_message_init(&parsed) != 0) return -1;
    if (sdp_message_parse(parsed, body->body) != 0) {
        sdp_message_free(parsed);
        return -1;
    }
    *sdp = parsed;
    return 0;
}

namespace {

int post(CallOut& co, line& l, int event) {
    return co.post ? co.post(&l, event) : line_post(&l, event);
}

// The second Accept of the request naming "application/dtmf-relay": the call's digits go as
// INFO; any second Accept tells the UI.
void outband_dtmf_type(const osip_message_t* msg, PhoneCall& call) {
    osip_accept_t* accept = nullptr;
    if (osip_message_get_accept(msg, 1, &accept) < 0 || accept == nullptr) return;
    char* text = nullptr;
    if (osip_accept_to_str(accept, &text) == 0 && text != nullptr &&
        strcasecmp(text, "application/dtmf-relay") == 0)
        call.outband_dtmf_type = 2;
    osip_free(text);
    if (call.owner != nullptr) line_ui_cmd(call.owner, "T_OB_DTMF 1");
}

// P-Asserted-Identity: the user after "<sip:" up to '@' and the quoted display name.
void asserted_identity(const osip_message_t* msg, PhoneCall& call) {
    const char* value = reqin_header(msg, "P-Asserted-Identity");
    if (value == nullptr) return;
    std::string text(value);
    if (text.size() > 127) text.resize(127);
    call.pai_user.clear();
    call.pai_display.clear();
    if (const size_t at = text.find("<sip:"); at != std::string::npos) {
        size_t from = at + 5;
        while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) ++from;
        const size_t end = text.find('@', from);
        if (end != std::string::npos) call.pai_user = text.substr(from, end - from);
    }
    if (const size_t q = text.find('"'); q != std::string::npos)
        if (const size_t q2 = text.find('"', q + 1); q2 != std::string::npos)
            call.pai_display = text.substr(q + 1, q2 - q - 1);
}

std::string contact_of(const PhoneCall& call, const ReinviteEnv& env) {
    const RegContact* c = call.contact;
    if (c == nullptr && call.alias != nullptr && !call.alias->contacts.empty())
        c = call.alias->contacts.front().get();
    if (c == nullptr) return {};
    return "<sip:" + c->dial_digits + "@" + env.public_addr + ">";
}

// An answer of that status on tr with the request's To (and its tag) and the call's Contact.
bool reply(CallOut& co, const ReinviteEnv& env, PhoneCall& call, osip_transaction_t* tr,
           const osip_message_t* reinvite, int status, const std::string& body) {
    if (co.accounts == nullptr) return false;
    osip_message_t* answer = reqin_build(*co.accounts, reinvite, status, false, env.user_agent,
                                         "build invite response error!");
    if (answer == nullptr) return false;
    const std::string contact = contact_of(call, env);
    if (!contact.empty()) osip_message_set_contact(answer, contact.c_str());
    if (!body.empty()) incall_set_body(answer, body, "application/sdp");
    return reqin_queue(tr, answer);
}

void set_remote(PhoneCall& call, sdp_message_t* sdp) {
    if (call.remote_sdp != nullptr && call.remote_sdp != sdp) sdp_message_free(call.remote_sdp);
    call.remote_sdp = sdp;
}

// The switch of a connected call to T.38: the session and channel opened again and set for
// the fax; 0, or the final status of the failure.
int switch_to_t38(CallOut& co, const ReinviteEnv& env, line& l, PhoneCall& call,
                  sdp_message_t* offer) {
    phone_close_media(call);
    phone_close_channel(call);
    if (!co.open_media || co.open_media(&call) < 0) return 606;
    const CallMediaEnv media;
    if (phone_set_t38_channel_info(media, call, 1) < 0) {
        phone_close_media(call);
        phone_close_channel(call);
        kdebug("FUNCTION FAILED");
        return 403;
    }
    // The channel opened again may listen on another port than the one the answer was made
    // for: the answer follows the channel.
    if (env.answer_sdp)
        if (sdp_message_t* again = env.answer_sdp(call, offer)) {
            if (call.local_sdp != nullptr) sdp_message_free(call.local_sdp);
            call.local_sdp = again;
        }
    line_ui_cmd(&l, "T38");
    phone_enable_media(call);
    return 0;
}

}  // namespace

int reinvite_process(CallOut& co, const ReinviteEnv& env, PhoneCall* call, osip_transaction_t* tr,
                     osip_message_t* reinvite) {
    if (call == nullptr || call->owner == nullptr || tr == nullptr || reinvite == nullptr)
        return 403;
    line& l = *call->owner;
    outband_dtmf_type(reinvite, *call);
    if (current_call_of(l) != call) {
        auto waiting = std::find(l.calls.begin(), l.calls.end(), static_cast<void*>(call));
        if (l.current_call == nullptr && waiting != l.calls.end()) {
            kdebug("have pending call");
            l.calls.erase(waiting);
            l.current_call = call;
            call->inv_trans = tr;
        } else {
            kdebug("can not reinvite pending call!");
            return 403;
        }
    }
    sdp_message_t* offer = nullptr;
    const int rc = reinvite_get_sdp(reinvite, &offer);
    auto fail = [&](int code) {
        if (offer != nullptr && call->remote_sdp != offer) sdp_message_free(offer);
        post(co, l, LNE_RETRIEVE_FAIL);
        return code;
    };
    if (rc < 0) return fail(400);
    if (!reply(co, env, *call, tr, reinvite, 100, {})) {
        if (offer != nullptr) sdp_message_free(offer);
        return -2;
    }
    asserted_identity(reinvite, *call);

    sdp_message_t* local = nullptr;
    bool t38 = false;
    const char* addr = nullptr;
    if (rc == 1) {
        set_remote(*call, nullptr);
        call->i_sdp_flag = 0;
        local = line_create_sdp_with_call(&l, call);
    } else {
        t38 = is_t38(l, offer) != 0;
        addr = sdp_message_c_addr_get(offer, -1, 0);
        kdebug("%s:%s", env.public_addr.c_str(), addr != nullptr ? addr : "");
        local = env.answer_sdp ? env.answer_sdp(*call, offer) : nullptr;
    }
    if (local == nullptr) {
        kdebug("create local sdp error!");
        return fail(606);
    }
    if (call->local_sdp != nullptr) sdp_message_free(call->local_sdp);
    call->local_sdp = local;

    if (addr != nullptr && std::strcmp(addr, "0.0.0.0") == 0) {
        kdebug("SDP has hold message");
        post(co, l, LNE_HELD);
    } else {
        switch (l.state) {
            case LS_HOLDING:
            case LS_HELD:
            case LS_HELD_ON_DIALING:
            case LS_IDLE:
                post(co, l, LNE_RETRIEVE);
                break;
            case LS_HELD_ON_REMOTE_RINGING:
                break;
            default:
                kdebug("nm_state=%d", l.state);
                if (l.state == LS_DIAL) {
                    phone_enable_media(*call);
                    post(co, l, LNE_RETRIEVE);
                }
                if (l.state == LS_CALL_END) {
                    post(co, l, LNE_RETRIEVE);
                } else if (l.state == LS_CONNECTED) {
                    set_remote(*call, offer);
                    if (offer != nullptr) {
                        phone_disable_media(*call);
                        if (t38 && l.t38 != 0) {
                            if (const int code = switch_to_t38(co, env, l, *call, offer))
                                return fail(code);
                        } else {
                            const CallMediaEnv media;
                            phone_init_media(media, *call, 1, 0);
                        }
                    }
                    post(co, l, LNE_REFRESH);
                }
                break;
        }
    }

    std::string body;
    if (!(gi_link_test != 0 && rc == 1)) {
        body = incall_sdp_text(call->local_sdp);
        if (!body.empty()) kdebug("%s", body.c_str());
    }
    if (!reply(co, env, *call, tr, reinvite, 200, body)) {
        if (offer != nullptr && call->remote_sdp != offer) sdp_message_free(offer);
        return -2;
    }
    if (env.keep_reinvite) env.keep_reinvite(reinvite);
    if (l.state == LS_HELD_ON_REMOTE_RINGING) {
        kdebug("line state is LS_HELD_ON_REMOTE_RINGING");
        if (offer != nullptr) set_remote(*call, offer);
        post(co, l, LNE_RETRIEVE);
    }
    if (offer != nullptr && call->remote_sdp != offer) sdp_message_free(offer);
    return 0;
}
