#include "vub/phone/callout.h"

#include <algorithm>
#include <cstring>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_ctsession.h"
#include "vub/line/line_events.h"
#include "vub/line/line_sdp.h"
#include "vub/phone/callin.h"
#include "vub/phone/callin_read.h"
#include "vub/phone/callmedia.h"
#include "vub/phone/callobj.h"
#include "vub/phone/callretry.h"
#include "vub/phone/challenge.h"
#include "vub/phone/dialto.h"
#include "vub/phone/digest.h"
#include "vub/phone/incall_send.h"
#include "vub/phone/phone.h"
#include "vub/sipstack/dialog.h"
#include "vub/sipstack/message.h"

CallOut* g_callout = nullptr;

namespace {

int post(CallOut& co, line* l, int event) {
    if (l == nullptr) return -1;
    return co.post ? co.post(l, event) : line_post(l, event);
}

void close_media(CallOut& co, PhoneCall* call) {
    if (co.close_media && call != nullptr) co.close_media(call);
}

PhoneGroup* group_of(CallOut& co, const line& l) {
    return co.accounts != nullptr ? call_group_of_line(*co.accounts, l) : nullptr;
}

RegAccount* registered_alias(const PhoneGroup& g) {
    for (const auto& a : g.accounts)
        if (a->reg_state == REG_REGISTERED) return a.get();
    if (gi_p2p == 2 && !g.accounts.empty()) return g.accounts.front().get();
    return nullptr;
}

RegAccount* alias_by_id(const PhoneGroup& g, int id) {
    const int want = gi_roip != 0 ? id : id + 2;
    for (const auto& a : g.accounts)
        if (a->id == want) return a.get();
    return nullptr;
}

RegContact* contact_at(RegAccount& a, size_t index) {
    return index < a.contacts.size() ? a.contacts[index].get() : nullptr;
}

// The To of dial_text: as written, else with "sip:" put in front; a bare number gets the host:
// in proxy mode the address the built-in registrar keeps for the number, else the account's
// proxy.
osip_to_t* dial_to(CallOut& co, std::string& dial_text, const RegAccount& account) {
    osip_to_t* to = dial_to_parse(dial_text);
    if (to == nullptr) return nullptr;
    const osip_uri_t* uri = osip_to_get_url(to);
    if (uri->username == nullptr) {
        kdebug("no host");
        std::string host = account.proxy;
        if (gi_proxy != 0) {
            if (!dial_text.empty() && dial_text.back() == ' ') dial_text.pop_back();
            const std::string known = co.cli_addr ? co.cli_addr(dial_text) : std::string();
            if (!known.empty()) host = known;
        }
        dial_to_number_at(to, host, false);
    } else {
        kdebug("user = %s", uri->username);
        kdebug("host = %s", uri->host);
    }
    return to;
}

// The line's current call, found by its INVITE transaction.
line* line_of_trans(CallOut& co, const void* tr) {
    return co.accounts != nullptr ? co.accounts->search_line_by_transaction(tr) : nullptr;
}

// The first line whose current call's dialog the response belongs to.
line* line_of_dialog(CallOut& co, osip_message_t* response) {
    if (co.accounts == nullptr) return nullptr;
    for (const auto& g : co.accounts->groups)
        for (const auto& l : g->lines)
            if (call_dialog_uac_cmp(current_call_of(*l), response) == 0) return l.get();
    return nullptr;
}

void update_dialog(PhoneCall& call, osip_message_t* response, bool tag) {
    osip_dialog_update_route_set_as_uac(call.dialog, response);
    if (tag) osip_dialog_update_tag_as_uac(call.dialog, response);
    if (call.dialog->remote_contact_uri == nullptr) {
        auto* c = static_cast<osip_contact_t*>(osip_list_get(&response->contacts, 0));
        if (c != nullptr) osip_contact_clone(c, &call.dialog->remote_contact_uri);
    }
}

// The first body of the response parsed as SDP; null when there is none or it does not parse.
sdp_message_t* response_sdp(osip_message_t* response, bool need_type) {
    osip_body_t* body = nullptr;
    if (osip_message_get_body(response, 0, &body) < 0 || body == nullptr || body->body == nullptr) {
        kdebug("no body in message!");
        return nullptr;
    }
    if (need_type) {
        const osip_content_type_t* ct = response->content_type;
        if (ct == nullptr || ct->type == nullptr || ct->subtype == nullptr ||
            osip_strcasecmp(ct->type, "application") != 0 ||
            osip_strcasecmp(ct->subtype, "sdp") != 0) {
            kdebug("no sdp in message!");
            return nullptr;
        }
    }
    sdp_message_t* sdp = nullptr;
    if (sdp_message_init(&sdp) != 0) return nullptr;
    if (sdp_message_parse(sdp, body->body) != 0) {
        kdebug("parse sdp message error!");
        sdp_message_free(sdp);
        return nullptr;
    }
    return sdp;
}

void set_remote_sdp(PhoneCall& call, sdp_message_t* sdp) {
    if (call.remote_sdp != nullptr) sdp_message_free(call.remote_sdp);
    call.remote_sdp = sdp;
}

void clear_account_trans(CallOut& co, const void* tr) {
    if (co.accounts == nullptr) return;
    if (RegAccount* a = co.accounts->search_alias_by_inv_transaction(tr)) a->inv_trans = nullptr;
}

// The transfer session whose call placed the INVITE the response answers: by the dialog, else
// by the transaction (then the second call's dialog is made from the response).
CtSession* session_of(CallOut& co, osip_transaction_t* tr, osip_message_t* response) {
    if (co.accounts == nullptr) return nullptr;
    CtSession* s = co.accounts->search_ct_session_by_dialog_uac(response);
    if (s != nullptr) return s;
    kdebug("Can not find session by dialog uac!");
    s = co.accounts->search_ct_session_by_transaction(tr);
    if (s != nullptr && s->second_call != nullptr && s->second_call->dialog == nullptr) {
        kdebug("init dialog!");
        if (osip_dialog_init_as_uac(&s->second_call->dialog, response) != 0)
            s->second_call->dialog = nullptr;
    }
    return s;
}

// A provisional answer of the transfer target.
bool session_1xx(CallOut& co, osip_transaction_t* tr, osip_message_t* response) {
    const int status = response->status_code;
    if (status != 180 && status != 183) return false;
    CtSession* s = session_of(co, tr, response);
    if (s == nullptr) return false;
    if (s->second_call != nullptr && s->second_call->dialog != nullptr) {
        update_dialog(*s->second_call, response, false);
        ct_session_post(s, CTE_REMOTE_RINGING);
    }
    return true;
}

// The transfer target's 200: its SDP, the session's event, the ACK.
bool session_2xx(CallOut& co, osip_transaction_t* tr, osip_message_t* response) {
    CtSession* s = session_of(co, tr, response);
    if (s == nullptr) return false;
    PhoneCall* second = s->second_call;
    if (second != nullptr) {
        if (second->dialog == nullptr) return true;
        update_dialog(*second, response, true);
    }
    sdp_message_t* sdp = response_sdp(response, false);
    if (sdp == nullptr) return true;
    if (second != nullptr)
        set_remote_sdp(*second, sdp);
    else
        sdp_message_free(sdp);
    ct_session_post(s, CTE_REMOTE_ANSWER);
    // The session's handler may have taken the calls over; the one that placed tr is acked.
    PhoneCall* placed = s->first_call != nullptr && s->first_call->inv_trans == tr ? s->first_call
                        : s->second_call != nullptr && s->second_call->inv_trans == tr
                            ? s->second_call
                            : nullptr;
    if (placed == nullptr && co.accounts != nullptr)
        placed = co.accounts->search_call_by_inv_trans(tr);
    if (placed != nullptr) {
        phone_ack(co, placed);
        placed->inv_trans = nullptr;
    }
    return true;
}

// The transfer target refused: the session is told, and the failed call ends unless the
// session's handler has ended it already.
bool session_failure(CallOut& co, osip_transaction_t* tr) {
    if (co.accounts == nullptr) return false;
    CtSession* s = co.accounts->search_ct_session_by_transaction(tr);
    if (s == nullptr) return false;
    PhoneCall* call =
        s->first_call != nullptr && s->first_call->inv_trans == tr ? s->first_call : s->second_call;
    if (call != nullptr && call == s->second_call) {
        ct_session_post(s, CTE_REMOTE_BUSY);
        if (s->second_call == call) {
            close_media(co, call);
            s->second_call = nullptr;
            call_destroy(call);
        }
    }
    clear_account_trans(co, tr);
    return true;
}

void on_1xx(CallOut& co, osip_transaction_t* tr, osip_message_t* response) {
    if (session_1xx(co, tr, response)) return;
    line* lt = line_of_trans(co, tr);
    line* ld = line_of_dialog(co, response);
    if (lt == nullptr && ld == nullptr) {
        kdebug("something wrong!");
        return;
    }
    const int status = response->status_code;
    if (status == 100) {
        kdebug("100 received!");
        return;
    }
    const bool bodiless = osip_list_size(&response->bodies) == 0;
    if (status != 180 && status != 183) return;
    sdp_message_t* sdp = nullptr;
    if (status == 183 || !bodiless) {
        kdebug(status == 183 ? "183 received!" : "180 received!");
        sdp = response_sdp(response, true);
        if (sdp == nullptr) return;
    } else {
        kdebug("180 received!");
    }
    if (ld == nullptr) {
        PhoneCall* call = current_call_of(*lt);
        if (call->dialog == nullptr && osip_dialog_init_as_uac(&call->dialog, response) != 0) {
            call->dialog = nullptr;
            kdebug("dialog init failed");
            if (sdp != nullptr) sdp_message_free(sdp);
            return;
        }
        ld = lt;
    }
    PhoneCall* call = current_call_of(*ld);
    if (sdp == nullptr) {
        update_dialog(*call, response, false);
        post(co, ld, LNE_REMOTE_RINGING);
        return;
    }
    call->ack_cseq = call->dialog->local_cseq;
    update_dialog(*call, response, false);
    set_remote_sdp(*call, sdp);
    post(co, ld, LNE_REMOTE_IN_PROG);
}

// A 2xx that no call waits for any more (the call was cancelled before it came): the dialog it
// opened is acknowledged and ended at once.
void end_unwanted_dialog(CallOut& co, line* l, osip_message_t* response) {
    PhoneCall scratch;
    call_init(scratch, l);
    if (osip_dialog_init_as_uac(&scratch.dialog, response) != 0) {
        scratch.dialog = nullptr;
        return;
    }
    kdebug("answer after CANCEL: ACK and BYE");
    phone_ack(co, &scratch);
    osip_message_t* bye = nullptr;
    if (build_bye_msg(&bye, co.msgs, &scratch) == 0 && bye != nullptr)
        incall_start_client(co, NICT, bye);
    const std::string rpid = l != nullptr ? l->rpid : std::string();
    call_release(scratch);
    if (l != nullptr) l->rpid = rpid;  // the line's own caller text is not the scratch call's
}

// The answer to this side's T.38 offer: the call's media opened again as a T.38 channel.
void t38_answered(CallOut& co, PhoneCall& call, osip_message_t* response) {
    sdp_message_t* sdp = response_sdp(response, false);
    if (sdp == nullptr) {
        kdebug("no body");
        return;
    }
    set_remote_sdp(call, sdp);
    close_media(co, &call);
    phone_close_channel(call);
    if (!co.open_media || co.open_media(&call) != 0) {
        kdebug("FUNCTION FAILED");
        return;
    }
    const CallMediaEnv env;
    if (phone_set_t38_channel_info(env, call, 0) != 0) {
        close_media(co, &call);
        phone_close_channel(call);
        kdebug("FUNCTION FAILED");
        return;
    }
    phone_enable_media(call);
}

void on_2xx(CallOut& co, osip_transaction_t* tr, osip_message_t* response) {
    kdebug("CHECKPOINT");
    if (response->status_code == 200 && session_2xx(co, tr, response)) {
        clear_account_trans(co, tr);
        return;
    }
    if (response->status_code == 200) {
        PhoneCall* re =
            co.accounts != nullptr ? co.accounts->search_call_by_reinv_trans(tr) : nullptr;
        line* l = re == nullptr ? line_of_trans(co, tr) : nullptr;
        if (re != nullptr) {
            kdebug("200 response for re-INVITE");
            // The ACK repeats the re-INVITE's own number, whatever the dialog sent since.
            if (response->cseq != nullptr && response->cseq->number != nullptr)
                re->ack_cseq = osip_atoi(response->cseq->number);
            phone_ack(co, re);
            re->reinv_trans = nullptr;
            re->reinviting = false;
            if (re->t38 != 0) t38_answered(co, *re, response);
        } else if (l == nullptr) {
            auto it = co.cancelled.find(tr);
            if (it != co.cancelled.end())
                end_unwanted_dialog(co, it->second, response);
            else
                kdebug("something very wrong!");
        } else {
            PhoneCall* call = current_call_of(*l);
            bool ok = true;
            if (call->dialog == nullptr && osip_dialog_init_as_uac(&call->dialog, response) != 0) {
                call->dialog = nullptr;
                kdebug("dialog init failed");
                ok = false;
            }
            if (ok) {
                kdebug("update tag!");
                update_dialog(*call, response, true);
                sdp_message_t* sdp = response_sdp(response, false);
                if (sdp != nullptr) {
                    set_remote_sdp(*call, sdp);
                    const char* addr = sdp_message_c_addr_get(sdp, -1, 0);
                    const bool held = addr != nullptr && std::strcmp(addr, "0.0.0.0") == 0;
                    post(co, l, held ? LNE_HELD : LNE_REMOTE_ANSWER);
                    call->inv_trans = nullptr;
                }
            }
        }
    }
    clear_account_trans(co, tr);
}

// The call of the line fails: its media closed, the line told, the call gone.
void fail_call(CallOut& co, line* l, PhoneCall* call, const void* tr) {
    if (l != nullptr && call != nullptr && current_call_of(*l) == call) {
        close_media(co, call);
        post(co, l, call->reinv_trans == tr ? LNE_REINVITE_FAIL : LNE_REMOTE_BUSY);
        call_end(co, call);
    }
    clear_account_trans(co, tr);
}

void on_3xx(CallOut& co, osip_transaction_t* tr, osip_message_t* response) {
    if (response->status_code != 302 || co.accounts == nullptr) return;
    PhoneCall* call = co.accounts->search_call_by_inv_trans(tr);
    if (call == nullptr || call->owner == nullptr) return;
    line* l = call->owner;
    if (call->dialog == nullptr && osip_dialog_init_as_uac(&call->dialog, response) != 0)
        call->dialog = nullptr;
    // The stack acknowledges a final answer other than 2xx within its transaction.
    auto* contact = static_cast<osip_contact_t*>(osip_list_get(&response->contacts, 0));
    char* target = nullptr;
    if (contact != nullptr) osip_contact_to_str(contact, &target);
    const int followed = co.redirects[l];
    if (target == nullptr || followed >= CALL_MAX_REDIRECTS) {
        kdebug(target == nullptr ? "redirect without contact" : "too many redirects");
        osip_free(target);
        fail_call(co, l, call, tr);
        co.redirects.erase(l);
        return;
    }
    close_media(co, call);
    call_end(co, call);
    std::string text = target;
    osip_free(target);
    co.redirects[l] = followed + 1;
    const int keep = co.redirects[l];
    if (phone_invite(co, *l, text) != 0) {
        post(co, l, LNE_REMOTE_BUSY);
        co.redirects.erase(l);
        return;
    }
    co.redirects[l] = keep;  // phone_invite starts a dialled call's count afresh
}

// msg again with body as its offer, signed with the credential the challenge in response asks
// for (kept on the call for its later requests), on a new INVITE transaction. Null when it cannot
// be sent; msg is freed then.
osip_transaction_t* send_answered_challenge(CallOut& co, osip_message_t* msg,
                                            const std::string& body, osip_message_t* response,
                                            RegAccount& account, PhoneCall& call) {
    if (body.empty()) {
        osip_message_free(msg);
        kdebug("sdp message parse error!");
        return nullptr;
    }
    incall_set_body(msg, body, "application/sdp");
    RegContact* contact = call_contact_from_msg(response, account);
    if (contact == nullptr) {
        osip_message_free(msg);
        kdebug("can not get contact");
        return nullptr;
    }
    const DigestIdentity who{contact->login, contact->passwd, account.server};
    if (add_challenge_answer(msg, response, who, &call.proxy_authorization, &call.authorization) !=
        0) {
        osip_message_free(msg);
        return nullptr;
    }
    osip_transaction_t* next = incall_start_client(co, ICT, msg);
    if (next == nullptr) kdebug("something wrong!");
    return next;
}

// The credentialed INVITE for a challenge; 0 when it is under way.
int answer_challenge(CallOut& co, osip_transaction_t* tr, osip_message_t* response, line& l,
                     PhoneCall& call) {
    PhoneGroup* group = group_of(co, l);
    RegAccount* account = co.accounts->search_alias_by_inv_transaction(tr);
    if (account == nullptr && group != nullptr) account = registered_alias(*group);
    if (account == nullptr) {
        kdebug("No alias found!");
        return -1;
    }
    osip_message_t* msg = nullptr;
    if (build_invite_msg(&msg, co.msgs, l, response->to, response->call_id, response->from, 0) !=
            0 ||
        msg == nullptr) {
        kdebug("build invite msg error!");
        return -1;
    }
    osip_header_t* replaces = nullptr;
    if (tr->orig_request != nullptr &&
        osip_message_header_get_byname(tr->orig_request, "Replaces", 0, &replaces) >= 0 &&
        replaces != nullptr)
        osip_message_set_header(msg, "Replaces", replaces->hvalue);
    const std::string body = incall_sdp_text(call.local_sdp);
    osip_transaction_t* next = send_answered_challenge(co, msg, body, response, *account, call);
    if (next == nullptr) return -1;
    kdebug("old trans(%p),new trans(%p)", call.inv_trans, static_cast<void*>(next));
    account->inv_trans = next;
    call.inv_trans = next;
    call.invite_msg = msg;
    ++call.auth_count;
    return 0;
}

// The re-INVITE again with the credential for a 401 or 407 to it: the same offer (a hold offer
// made again from the call's SDP when it put the call on hold) on a new transaction. Each such
// repetition counts, so that a far end that challenges every time ends the call after four.
int reinvite_challenge(CallOut& co, osip_transaction_t* tr, osip_message_t* response, line& l,
                       PhoneCall& call) {
    RegAccount* account = co.accounts->search_alias_by_inv_transaction(tr);
    if (account == nullptr) account = call.alias;
    if (account == nullptr)
        if (PhoneGroup* group = group_of(co, l)) account = registered_alias(*group);
    if (account == nullptr) {
        kdebug("No alias found!");
        return -1;
    }
    osip_message_t* msg = nullptr;
    if (build_reinvite_msg2(&msg, co.msgs, &call, account) != 0 || msg == nullptr) {
        kdebug("build reinvite message error!");
        return -1;
    }
    std::string body;
    if (call.held) {
        sdp_message_t* hold = line_create_hold_sdp(call.local_sdp);
        body = incall_sdp_text(hold);
        if (hold != nullptr) sdp_message_free(hold);
    } else {
        body = incall_sdp_text(call.local_sdp);
    }
    osip_transaction_t* next = send_answered_challenge(co, msg, body, response, *account, call);
    if (next == nullptr) return -1;
    kdebug("old trans(%p),new trans(%p)", call.reinv_trans, static_cast<void*>(next));
    account->inv_trans = next;
    call.reinv_trans = next;
    ++call.auth_count;
    return 0;
}

void on_final_failure(CallOut& co, int id, osip_transaction_t* tr, osip_message_t* response) {
    kdebug("CHECKPOINT");
    if (co.accounts == nullptr || session_failure(co, tr)) return;
    line* l = line_of_trans(co, tr);
    PhoneCall* call = l != nullptr ? current_call_of(*l) : nullptr;
    bool reinvite = false;
    if (l == nullptr) {
        call = co.accounts->search_call_by_reinv_trans(tr);
        l = call != nullptr ? call->owner : nullptr;
        reinvite = call != nullptr;
    }
    if (l == nullptr || call == nullptr) {
        co.cancelled.erase(tr);
        return;
    }
    co.redirects.erase(l);
    if (id == OSIP_ICT_STATUS_4XX_RECEIVED) {
        if (response->cseq == nullptr || response->cseq->method == nullptr ||
            std::strcmp(response->cseq->method, "INVITE") != 0)
            return;
        const int status = response->status_code;
        if ((status == 401 || status == 407) && call->auth_count <= 4 &&
            (reinvite ? reinvite_challenge(co, tr, response, *l, *call)
                      : answer_challenge(co, tr, response, *l, *call)) == 0)
            return;
        if (status == 488 && reinvite) {
            // The call stays as it was; its next re-INVITE may go.
            call->reinv_trans = nullptr;
            call->reinviting = false;
            post(co, l, LNE_INVITE_FAIL);
            return;
        }
        l->failure_status = status;
    }
    fail_call(co, l, call, tr);
}

}  // namespace

int phone_invite(CallOut& co, line& l, std::string& dial_text) {
    co.redirects.erase(&l);
    gi_set_ptime = gi_ptime;
    int anonymous = 0;
    if (!dial_text.empty() && dial_text[0] == '_') {
        dial_text[0] = ' ';
        anonymous = 1;
    }
    PhoneGroup* group = group_of(co, l);
    if (group == nullptr) return -1;
    RegAccount* account = nullptr;
    RegContact* contact = nullptr;
    int id = 0;
    const bool selector = (gi_mul_svr != 0 || gi_mul_num != 0) && gi_p2p != 2;
    if (selector && dial_text.size() >= 2 && dial_text[0] == '#') {
        id = dial_text[1] - '1';
        dial_text.erase(0, 2);
    }
    if (gi_mul_svr != 0 && gi_p2p != 2) {
        account = alias_by_id(*group, id);
        if (account != nullptr && account->reg_state != REG_REGISTERED) account = nullptr;
        if (account != nullptr) contact = contact_at(*account, 0);
    } else {
        account = registered_alias(*group);
        if (account != nullptr)
            contact = contact_at(*account, gi_mul_num != 0 && gi_p2p != 2 && id >= 0 ? id : 0);
    }
    if (account == nullptr) {
        kdebug("Alias not found!");
        return -2;
    }
    l.account = account;
    osip_to_t* to = dial_to(co, dial_text, *account);
    if (to == nullptr) return -1;

    PhoneCall* call = call_create(&l);
    if (call == nullptr) {
        osip_to_free(to);
        return -1;
    }
    l.current_call = call;
    call->alias = account;
    call->contact = contact;
    if (contact != nullptr) ++contact->call_count;
    auto fail = [&](osip_message_t* msg, bool media) {
        if (msg != nullptr) osip_message_free(msg);
        if (media) close_media(co, call);
        call_end(co, call);
        return -1;
    };
    osip_message_t* msg = nullptr;
    const int built = build_invite_msg(&msg, co.msgs, l, to, nullptr, nullptr, anonymous);
    osip_to_free(to);
    if (built != 0 || msg == nullptr) {
        kdebug("build invite message error!");
        return fail(nullptr, false);
    }
    // The call reference value of the media scrambling comes from the INVITE's Call-ID, on
    // this side as on the called one.
    get_vos_key(msg, *call);
    if (co.open_media && co.open_media(call) != 0) {
        kdebug("open media error!");
        return fail(msg, false);
    }
    call->local_sdp = co.make_offer ? co.make_offer(&l) : line_create_sdp(&l);
    const std::string body = incall_sdp_text(call->local_sdp);
    if (body.empty()) {
        kdebug("create local sdp error!");
        return fail(msg, true);
    }
    incall_set_body(msg, body, "application/sdp");
    if (call->proxy_authorization != nullptr) {
        osip_authorization_t* copy = nullptr;
        if (osip_authorization_clone(call->proxy_authorization, &copy) == 0)
            osip_list_add(&msg->proxy_authorizations, copy, 0);
    }
    osip_transaction_t* tr = incall_start_client(co, ICT, msg);
    if (tr == nullptr) return fail(nullptr, true);
    account->inv_trans = tr;
    call->inv_trans = tr;
    call->invite_msg = msg;
    return 0;
}

int phone_ack(CallOut& co, PhoneCall* call) {
    kdebug("CHECKPOINT");
    osip_message_t* ack = nullptr;
    if (call == nullptr || build_ack_msg(&ack, co.msgs, call) != 0 || ack == nullptr) {
        kdebug("build ack message error!");
        return -1;
    }
    message_ptr guard(ack);
    // The next hop: the first Route, else the Request-URI.
    const osip_uri_t* hop = ack->req_uri;
    if (auto* r = static_cast<osip_route_t*>(osip_list_get(&ack->routes, 0)); r != nullptr)
        hop = r->url;
    if (hop == nullptr || hop->host == nullptr || !co.send_text) return 0;
    char* text = nullptr;
    size_t len = 0;
    if (osip_message_to_str(ack, &text, &len) != 0 || text == nullptr) return -1;
    co.send_text(std::string(text, len), hop->host,
                 hop->port != nullptr ? osip_atoi(hop->port) : 5060);
    osip_free(text);
    return 0;
}

int phone_cancel(CallOut& co, PhoneCall* call) {
    kdebug("CHECKPOINT");
    osip_message_t* msg = nullptr;
    if (call == nullptr || build_cancel_msg(&msg, co.msgs, call) != 0 || msg == nullptr) {
        kdebug("build cancel message error!");
        return -1;
    }
    if (incall_start_client(co, NICT, msg) == nullptr) return -1;
    co.cancelled[call->inv_trans] = call->owner;
    close_media(co, call);
    call_end(co, call);
    return 0;
}

int phone_bye(CallOut& co, PhoneCall* call) {
    osip_message_t* msg = nullptr;
    if (call == nullptr || build_bye_msg(&msg, co.msgs, call) != 0 || msg == nullptr) {
        kdebug("build bye msg error!");
        return -1;
    }
    incall_copy_auth(*call, msg);
    osip_transaction_t* tr = incall_start_client(co, NICT, msg);
    if (tr == nullptr) return -1;
    close_media(co, call);
    if (call->alias != nullptr) call->alias->bye_trans = tr;
    call_end(co, call);
    return 0;
}

void call_end(CallOut& co, PhoneCall* call) {
    (void)co;
    callin_drop(call);
}

void call_ict_received(CallOut& co, int id, osip_transaction_t* tr, osip_message_t* response) {
    if (tr == nullptr || response == nullptr) return;
    switch (id) {
        case OSIP_ICT_STATUS_1XX_RECEIVED:
            on_1xx(co, tr, response);
            break;
        case OSIP_ICT_STATUS_2XX_RECEIVED:
            on_2xx(co, tr, response);
            break;
        case OSIP_ICT_STATUS_3XX_RECEIVED:
            on_3xx(co, tr, response);
            break;
        case OSIP_ICT_STATUS_4XX_RECEIVED:
        case OSIP_ICT_STATUS_5XX_RECEIVED:
        case OSIP_ICT_STATUS_6XX_RECEIVED:
            on_final_failure(co, id, tr, response);
            break;
        default:
            break;
    }
}

void call_ict_killed(CallOut& co, osip_transaction_t* tr) {
    co.cancelled.erase(tr);
    clear_account_trans(co, tr);
    if (co.accounts == nullptr) return;
    if (PhoneCall* re = co.accounts->search_call_by_reinv_trans(tr)) re->reinv_trans = nullptr;
    if (line* l = line_of_trans(co, tr)) {
        // Still the call's INVITE: no final answer came.
        current_call_of(*l)->inv_trans = nullptr;
        post(co, l, LNE_TIMEOUT);
    }
}

void callout_install(CallOut& co) {
    g_callout = &co;
    if (co.osip == nullptr) return;
    for (int id :
         {OSIP_ICT_STATUS_1XX_RECEIVED, OSIP_ICT_STATUS_2XX_RECEIVED, OSIP_ICT_STATUS_3XX_RECEIVED,
          OSIP_ICT_STATUS_4XX_RECEIVED, OSIP_ICT_STATUS_5XX_RECEIVED, OSIP_ICT_STATUS_6XX_RECEIVED})
        osip_set_message_callback(co.osip, id,
                                  [](int type, osip_transaction_t* t, osip_message_t* m) {
                                      if (g_callout != nullptr)
                                          call_ict_received(*g_callout, type, t, m);
                                  });
}
