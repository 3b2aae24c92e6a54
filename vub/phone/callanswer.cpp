#include "vub/phone/callanswer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "vub/core/debug.h"
#include "vub/line/line.h"
#include "vub/line/line_sdp.h"
#include "vub/phone/callin.h"
#include "vub/phone/callin_read.h"
#include "vub/phone/callobj.h"
#include "vub/phone/callops.h"
#include "vub/phone/callout_phone.h"
#include "vub/phone/incall_send.h"
#include "vub/phone/reqin.h"
#include "vub/phone/sdputil.h"
#include "vub/phone/sipphone.h"

namespace {

constexpr int kLsHeld = 13;  // line control's held state

SipPhone* phone_of_line(line& l) {
    app* a = line_app(&l);
    return a != nullptr ? dynamic_cast<SipPhone*>(a->phone) : nullptr;
}

// An answered call that waits for its ACK, by its dialog (the line's call may change meanwhile).
struct AckWait {
    std::string call_id, local_tag;
};
std::map<line*, AckWait> g_waits;

bool same_dialog(const PhoneCall* call, const AckWait& w) {
    return call != nullptr && call->dialog != nullptr && call->dialog->call_id != nullptr &&
           call->dialog->local_tag != nullptr && w.call_id == call->dialog->call_id &&
           w.local_tag == call->dialog->local_tag;
}

PhoneCall* waiting_call(line* l, const AckWait& w) {
    if (same_dialog(current_call_of(*l), w)) return current_call_of(*l);
    for (void* c : l->calls)
        if (same_dialog(static_cast<PhoneCall*>(c), w)) return static_cast<PhoneCall*>(c);
    return nullptr;
}

bool on_line(const line* l, const PhoneCall* call) {
    return l->current_call == call || std::find(l->calls.begin(), l->calls.end(),
                                                static_cast<const void*>(call)) != l->calls.end();
}

// The BYE on a new non-INVITE client transaction of the phone's stack (it takes msg).
void send_request(CallOut& co, osip_message_t* msg) {
    osip_transaction_t* tr = nullptr;
    if (co.osip == nullptr || osip_transaction_init(&tr, NICT, co.osip, msg) != 0) {
        kdebug("transaction init error!");
        osip_message_free(msg);
        return;
    }
    osip_transaction_set_out_socket(tr, co.fd);
    osip_transaction_set_your_instance(tr, co.instance);
    const osip_uri_t* hop = msg->req_uri;
    if (auto* r = static_cast<osip_route_t*>(osip_list_get(&msg->routes, 0)); r != nullptr)
        hop = r->url;
    if (tr->nict_context->destination == nullptr && hop != nullptr && hop->host != nullptr)
        osip_nict_set_destination(tr->nict_context, osip_strdup(hop->host),
                                  hop->port != nullptr ? osip_atoi(hop->port) : 5060);
    osip_event_t* evt = osip_new_outgoing_sipmessage(msg);
    if (evt == nullptr) {
        if (co.remove) co.remove(tr);
        return;
    }
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
}

// The 200 of the line's call was never acknowledged: the far end is told with BYE, the line
// ends the call, and what the line did not free is freed here.
int ack_timeout(void* arg) {
    auto* l = static_cast<line*>(arg);
    const auto it = g_waits.find(l);
    if (it == g_waits.end()) return 0;
    const AckWait w = it->second;
    g_waits.erase(it);
    PhoneCall* call = waiting_call(l, w);
    if (call == nullptr) return 0;
    kdebug("no ACK for the answer of %s: the call ends", w.call_id.c_str());
    app* a = line_app(l);
    CallOut* co = phone_callout(a != nullptr ? a->phone : nullptr);
    osip_message_t* bye = nullptr;
    if (co != nullptr && build_bye_msg(&bye, co->msgs, call) != 0) bye = nullptr;
    if (current_call_of(*l) == call) line_post(l, REQIN_LNE_CALL_END);
    if (bye != nullptr) send_request(*co, bye);
    if (on_line(l, call)) {
        phone_close_media(*call);
        callin_drop(call);
    }
    return 0;
}

void wait_for_ack(line& l, const PhoneCall& call) {
    if (call.dialog == nullptr || call.dialog->call_id == nullptr ||
        call.dialog->local_tag == nullptr)
        return;
    app* a = line_app(&l);
    if (a == nullptr) return;
    g_waits[&l] = AckWait{call.dialog->call_id, call.dialog->local_tag};
    ktimer_reset(&a->timers, ack_timeout, &l);
    ktimer_set(&a->timers, CALL_ACK_WAIT_MS, ack_timeout, &l);
}

void acked(const PhoneCall& call) {
    line* l = call.owner;
    if (l == nullptr) return;
    const auto it = g_waits.find(l);
    if (it == g_waits.end() || !same_dialog(&call, it->second)) return;
    g_waits.erase(it);
    if (app* a = line_app(l)) ktimer_reset(&a->timers, ack_timeout, l);
}

}  // namespace

CallMediaEnv callin_media_env(line* l) {
    CallMediaEnv env;
    app* a = line_app(l);
    if (a != nullptr) env.res = &a->res;
    // A new channel's remote RTCP address is the SIP server's (a dotted address and port).
    if (auto* phone = a != nullptr ? dynamic_cast<SipPhone*>(a->phone) : nullptr) {
        std::string server = phone->server_text();
        int port = 5060;
        if (const size_t colon = server.find(':'); colon != std::string::npos) {
            port = std::atoi(server.c_str() + colon + 1);
            server.resize(colon);
        }
        in_addr addr{};
        if (inet_pton(AF_INET, server.c_str(), &addr) == 1 && port > 0 && port < 65536) {
            env.server_addr.sin_family = AF_INET;
            env.server_addr.sin_addr = addr;
            env.server_addr.sin_port = htons(static_cast<uint16_t>(port));
        }
    }
    env.create_answer = [](line* owner, sdp_message_t* remote) {
        return line_create_local_sdp(owner, remote);
    };
    return env;
}

bool callin_set_contact(osip_message_t* answer, const RegAccount* account, const PhoneGroup* group,
                        const RegPhone& reg) {
    if (account == nullptr && group != nullptr && !group->accounts.empty())
        account = group->accounts.front().get();
    if (account == nullptr || account->contacts.empty()) return false;
    const std::string text =
        "<sip:" + account->contacts.front()->dial_digits + "@" + reg.public_addr + ">";
    osip_message_set_contact(answer, text.c_str());
    return true;
}

osip_message_t* callin_answer(SipPhone& phone, line& l, const PhoneCall& call, int status) {
    auto* tr = static_cast<osip_transaction_t*>(const_cast<void*>(call.inv_trans));
    if (tr == nullptr || tr->orig_request == nullptr) {
        kdebug("no INVITE to answer");
        return nullptr;
    }
    osip_message_t* answer =
        reqin_build(phone.accounts(), tr->orig_request, status, false, phone.reg_phone().user_agent,
                    "build invite response error!");
    if (answer == nullptr) return nullptr;
    if (answer->to != nullptr && call.dialog != nullptr && call.dialog->local_tag != nullptr) {
        osip_generic_param_t* tag = nullptr;
        static char name[] = "tag";
        if (osip_generic_param_get_byname(&answer->to->gen_params, name, &tag) != 0 ||
            tag == nullptr)
            osip_to_set_tag(answer->to, osip_strdup(call.dialog->local_tag));
    }
    callin_set_contact(answer, static_cast<const RegAccount*>(l.account),
                       call_group_of_line(phone.accounts(), l), phone.reg_phone());
    return answer;
}

int phone_connect(CallOut&, line& l) {
    PhoneCall* call = current_call_of(l);
    SipPhone* phone = phone_of_line(l);
    if (call == nullptr || call->inv_trans == nullptr || phone == nullptr) {
        kdebug("no ringing call to answer");
        return 0;
    }
    auto* tr = static_cast<osip_transaction_t*>(const_cast<void*>(call->inv_trans));
    const CallMediaEnv env = callin_media_env(&l);
    // The caller's media host name was looked up while the call rang: a name that does not
    // exist cannot carry the call.
    const char* host = call->i_sdp_flag != 0 ? sdp_audio_address(call->remote_sdp) : nullptr;
    in_addr dotted{};
    const bool host_failed = host != nullptr && inet_pton(AF_INET, host, &dotted) != 1 &&
                             env.res != nullptr && resolver_failed(env.res, host);
    if (host_failed || (call->i_sdp_flag != 0 && phone->stun_server().empty())) {
        const int rc = host_failed      ? -1
                       : call->t38 != 0 ? phone_init_t38_media(env, *call, 1, 0)
                                        : phone_init_media(env, *call, 1, 0);
        // A channel that cannot reach the caller (an address that never resolved) would carry
        // no voice: the INVITE is refused instead of answered.
        if (rc != 0) {
            kdebug("media of the answer cannot be set up: 488");
            if (osip_message_t* refusal = callin_answer(*phone, l, *call, 488))
                reqin_queue(tr, refusal);
            return -1;
        }
    }
    osip_message_t* answer = callin_answer(*phone, l, *call, 200);
    if (answer == nullptr) return 0;
    sdp_set_acrypt_key(&call->local_sdp, call->remote_sdp);
    const std::string body = incall_sdp_text(call->local_sdp);
    if (!body.empty()) {
        kdebug("%s", body.c_str());
        incall_set_body(answer, body, "application/sdp");
    } else {
        osip_message_set_content_length(answer, "0");
    }
    osip_message_t* invite = tr->orig_request;
    if (!reqin_queue(tr, answer)) return 0;
    // A copy of the INVITE arriving again after the answer is dropped by the transport.
    phone->rerecv().add_invite(invite, resend_now_ms());
    wait_for_ack(l, *call);
    return 0;
}

int phone_unanswer(CallOut&, line& l, int status) {
    PhoneCall* call = current_call_of(l);
    SipPhone* phone = phone_of_line(l);
    if (call == nullptr || call->inv_trans == nullptr || phone == nullptr) return 0;
    if (osip_message_t* answer = callin_answer(*phone, l, *call, status))
        reqin_queue(static_cast<osip_transaction_t*>(const_cast<void*>(call->inv_trans)), answer);
    return 0;
}

int callin_forward(line& l) {
    PhoneCall* call = current_call_of(l);
    SipPhone* phone = phone_of_line(l);
    const auto* account = static_cast<const RegAccount*>(l.account);
    if (call == nullptr || phone == nullptr || account == nullptr ||
        account->forward_number.empty())
        return -1;
    osip_message_t* answer = callin_answer(*phone, l, *call, 302);
    if (answer == nullptr) return -1;
    while (osip_list_size(&answer->contacts) > 0) {
        auto* c = static_cast<osip_contact_t*>(osip_list_get(&answer->contacts, 0));
        osip_list_remove(&answer->contacts, 0);
        osip_contact_free(c);
    }
    const std::string target = "<sip:" + account->forward_number + "@" + account->server + ">";
    osip_message_set_contact(answer, target.c_str());
    return reqin_queue(static_cast<osip_transaction_t*>(const_cast<void*>(call->inv_trans)), answer)
               ? 0
               : -1;
}

int call_process_ack(SipPhone& phone, osip_message_t* ack) {
    kdebug("transport process ack");
    PhoneCall* call = phone.accounts().search_call_by_dialog_uas(ack);
    if (call != nullptr) acked(*call);
    line* l = call != nullptr ? call->owner : nullptr;
    const bool current = l != nullptr && current_call_of(*l) == call;
    if (current && call->i_sdp_flag != 0 && !phone.stun_server().empty() && l->state != kLsHeld) {
        phone_init_media(callin_media_env(l), *call, 1, 0);
        return 1;
    }
    sdp_message_t* sdp = nullptr;
    const int rc = get_sdp(ack, &sdp);
    if (rc == 1) {
        osip_body_t* body = nullptr;
        if (osip_message_get_body(ack, 0, &body) < 0 || body == nullptr) return 0;
        kdebug("no sdp in message for ack!");
        return 1;
    }
    if (rc != 0) return 0;
    if (call == nullptr) {
        kdebug("can't find call!");
        sdp_message_free(sdp);
        return 0;
    }
    if (!current) {
        kdebug("call is not current call");
        sdp_message_free(sdp);
        return 0;
    }
    if (call->i_sdp_flag != 0) {
        sdp_message_free(sdp);
        return 1;
    }
    // The offer went out in the 200: the ACK carries the answer.
    if (call->remote_sdp != nullptr) sdp_message_free(call->remote_sdp);
    call->remote_sdp = sdp;
    phone_init_media(callin_media_env(l), *call, 0, 0);
    return 0;
}

void callin_ist_killed(PhoneAccounts& accounts, const void* tr) {
    if (PhoneCall* call = accounts.search_call_by_inv_trans(tr)) {
        kdebug("remove call's inv trans!");
        call->inv_trans = nullptr;
    }
}

size_t callin_ack_waits() {
    return g_waits.size();
}
