// The phone on the SIP stack: a received datagram through the filters into its transaction,
// the transaction loop and its timers, the requests started, and the stack's callbacks.
#include <arpa/inet.h>
#include <sys/time.h>

#include <cstring>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/phone/callanswer.h"
#include "vub/phone/callout.h"
#include "vub/phone/incall_install.h"
#include "vub/phone/info.h"
#include "vub/phone/refusal.h"
#include "vub/phone/sipphone.h"
#include "vub/phone/sipphone_shared.h"
#include "vub/sipstack/message.h"

using sipphone_shared::stun_timer;

namespace {

SipPhone* phone_of(osip_transaction_t* tr) {
    if (tr == nullptr || tr->config == nullptr) return nullptr;
    return static_cast<SipPhone*>(osip_get_application_context(tr->config));
}

// The method of a transaction's request, compared over the method's length.
bool request_is(const osip_transaction_t* tr, const char* method) {
    const osip_message_t* req = tr != nullptr ? tr->orig_request : nullptr;
    return req != nullptr && req->sip_method != nullptr &&
           std::strncmp(req->sip_method, method, std::strlen(method)) == 0;
}

// The method of a response's CSeq.
bool cseq_is(const osip_message_t* msg, const char* method) {
    return msg != nullptr && msg->cseq != nullptr && msg->cseq->method != nullptr &&
           std::strcmp(msg->cseq->method, method) == 0;
}

}  // namespace

void SipPhone::transaction_loop() {
    if (osip_ == nullptr) return;
    // Client kinds first: ICT, NICT, IST, NIST.
    osip_ict_execute(osip_);
    osip_nict_execute(osip_);
    osip_ist_execute(osip_);
    osip_nist_execute(osip_);
}

int64_t SipPhone::timers_timeout_ms() {
    if (osip_ == nullptr) return -1;
    if (osip_list_size(&osip_->ict_transactions) <= 0 &&
        osip_list_size(&osip_->ist_transactions) <= 0 &&
        osip_list_size(&osip_->nict_transactions) <= 0 &&
        osip_list_size(&osip_->nist_transactions) <= 0)
        return resend_.size() > 0 ? ResendList::kOkInterval : -1;
    timeval tv{};
    osip_timers_gettimeout(osip_, &tv);
    int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    if (resend_.size() > 0 && ms > ResendList::kOkInterval) ms = ResendList::kOkInterval;
    return ms;
}

void SipPhone::timers_execute() {
    if (osip_ == nullptr) return;
    osip_timers_ict_execute(osip_);
    osip_timers_ist_execute(osip_);
    osip_timers_nict_execute(osip_);
    osip_timers_nist_execute(osip_);
    if (resend_.size() > 0) resend_.tick(resend_now_ms());
}

void SipPhone::receive(const char* data, size_t length, const sockaddr_in& from) {
    if (osip_ == nullptr || length == 0) return;
    if (transport_spam_filter(data)) return;
    stamp_traffic();
    bool first = false;
    if (stun_.configured() && stun_.filter(data, length, from, &first) == 0) {
        kdebug("recv stun msg filtered!");
        reg_phone_.public_addr = stun_.public_addr();
        if (first && timers_ != nullptr) {
            ktimer_reset(timers_, stun_timer, this);
            ktimer_set(timers_, 30000, stun_timer, this);
            start_groups(true);
        }
        return;
    }
    char peer[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer) == nullptr) peer[0] = '\0';
    last_peer_ = std::string(peer) + ":" + std::to_string(ntohs(from.sin_port));
    osip_event_t* evt = osip_parse(data, static_cast<int>(length));
    if (evt == nullptr || evt->sip == nullptr) {
        osip_event_free(evt);
        return;
    }
    if (gi_nat_fw) transport_nat_rewrite(evt->sip, from);
    const resend_ms now = resend_now_ms();
    const auto ack_shortcut = [this](osip_message_t* ack) { return call_process_ack(*this, ack); };
    if (resend_.filter(evt->sip, now, ack_shortcut) || rerecv_.filter(evt->sip, now)) {
        osip_event_free(evt);
        return;
    }
    // A request that no transaction can serve is refused at once, without one.
    if (int status = refusal_status(evt->sip); status != 0) {
        std::string text, host;
        int port = 0;
        if (refusal_build(evt->sip, status, reg_phone_.user_agent, &text, &host, &port))
            send_text(text, host, port);
        osip_event_free(evt);
        return;
    }
    if (osip_find_transaction_and_add_event(osip_, evt) == 0) return;
    if (MSG_IS_RESPONSE(evt->sip)) {
        // A response to no transaction of ours.
        osip_event_free(evt);
        return;
    }
    osip_transaction_t* tr = osip_create_transaction(osip_, evt);
    if (tr == nullptr) {
        osip_event_free(evt);
        return;
    }
    osip_transaction_set_your_instance(tr, this);
    osip_transaction_set_in_socket(tr, fd_);
    osip_transaction_set_out_socket(tr, fd_);
    osip_transaction_add_event(tr, evt);
}

osip_transaction_t* SipPhone::start_request(osip_message_t* msg) {
    osip_transaction_t* tr = nullptr;
    if (osip_transaction_init(&tr, NICT, osip_, msg) != 0) {
        kdebug("transaction init error!");
        osip_message_free(msg);
        return nullptr;
    }
    osip_transaction_set_out_socket(tr, fd_);
    osip_transaction_set_your_instance(tr, this);
    // Without a Route the request goes where its Request-URI points.
    if (tr->nict_context->destination == nullptr && msg->req_uri != nullptr &&
        msg->req_uri->host != nullptr)
        osip_nict_set_destination(
            tr->nict_context, osip_strdup(msg->req_uri->host),
            msg->req_uri->port != nullptr ? osip_atoi(msg->req_uri->port) : 5060);
    osip_event_t* evt = osip_new_outgoing_sipmessage(msg);
    if (evt == nullptr) {
        accounts_.queue_removal(tr);
        return nullptr;
    }
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
    return tr;
}

int SipPhone::cb_send(osip_transaction_t* tr, osip_message_t* msg, char* host, int port,
                      int /*out_socket*/) {
    SipPhone* self = phone_of(tr);
    if (self == nullptr || msg == nullptr || host == nullptr || self->fd_ < 0) return -1;
    char* text = nullptr;
    size_t len = 0;
    // Route headers are left out when the -r option says so.
    if (osip_message_to_str_route_len(msg, &text, &len, gi_disable_route_field) != 0 ||
        text == nullptr)
        return -1;
    // A response that carries the outbound proxy's Route goes to the proxy, not along the Via.
    std::string to = host;
    int to_port = port > 0 ? port : 5060;
    response_route_destination(msg, &to, &to_port);
    self->send_text(std::string(text, len), to, to_port);
    osip_free(text);
    if (MSG_IS_RESPONSE(msg) && tr->orig_request != nullptr &&
        resend_wanted(msg->status_code, tr->orig_request))
        self->resend_.add(msg, to.c_str(), to_port, resend_now_ms(), unanswer_exp);
    return 0;
}

void SipPhone::cb_kill(int kind, osip_transaction_t* tr) {
    SipPhone* self = phone_of(tr);
    if (self == nullptr) return;
    if (kind == OSIP_NICT_KILL_TRANSACTION) {
        if (request_is(tr, "REGISTER"))
            self->on_register_end(tr);
        else if (request_is(tr, "SUBSCRIBE") && self->mwi_ != 0)
            self->on_subscribe_end(tr);
    }
    // An INVITE of a placed call that ends without its final answer times the call out.
    if (kind == OSIP_ICT_KILL_TRANSACTION && g_callout != nullptr && g_callout->instance == self)
        call_ict_killed(*g_callout, tr);
    if (kind == OSIP_IST_KILL_TRANSACTION) callin_ist_killed(self->accounts_, tr);
    self->accounts_.queue_removal(tr);
}

void SipPhone::cb_nict_final(int, osip_transaction_t* tr, osip_message_t* msg) {
    SipPhone* self = phone_of(tr);
    if (self == nullptr || msg == nullptr) return;
    if (cseq_is(msg, "REGISTER"))
        self->on_register_final(tr, msg);
    else if (cseq_is(msg, "SUBSCRIBE") && self->mwi_ != 0)
        self->on_subscribe_final(tr, msg);
    else if (cseq_is(msg, "REFER"))
        incall_refer_answered(*self, msg);
}

void SipPhone::cb_nist_request(int id, osip_transaction_t* tr, osip_message_t* msg) {
    SipPhone* self = phone_of(tr);
    if (self == nullptr || msg == nullptr || msg->sip_method == nullptr) return;
    if (std::strcmp(msg->sip_method, "OPTIONS") == 0) {
        self->on_options(tr, msg);
    } else if (std::strcmp(msg->sip_method, "INFO") == 0) {
        self->on_info(tr, msg);
    } else if (std::strcmp(msg->sip_method, "REGISTER") == 0) {
        self->on_register_request(tr, msg);
    } else if (id == OSIP_NIST_BYE_RECEIVED) {
        self->on_bye(tr, msg);
    } else if (id == OSIP_NIST_CANCEL_RECEIVED) {
        self->on_cancel(tr, msg);
    } else if (id == OSIP_NIST_NOTIFY_RECEIVED) {
        self->on_notify(tr, msg);
    } else if (id == OSIP_NIST_SUBSCRIBE_RECEIVED) {
        self->on_subscribe(tr, msg);
    } else if (id == OSIP_NIST_UNKNOWN_REQUEST_RECEIVED) {
        self->on_unknown_request(tr, msg);
    }
}
