// The four transaction state machines and their timers.
#include <osipparser2/osip_port.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "vub/sipstack/fsm_internal.h"

namespace sipstack {

bool timer_due(const struct timeval* expiry) {
    if (expiry->tv_sec == -1) return false;
    struct timeval now;
    osip_gettimeofday(&now);
    return timercmp(&now, expiry, >);
}

int top_via_reliability(osip_message_t* msg) {
    auto* via = static_cast<osip_via_t*>(osip_list_get(&msg->vias, 0));
    if (via == nullptr) return -1;
    const char* proto = via_get_protocol(via);
    if (proto == nullptr) return -1;
    return osip_strncasecmp(proto, "TCP", 3) == 0 ? 1 : 0;
}

int fsm_callmethod(int type, int state, fsm_table table, osip_event_t* evt,
                   osip_transaction_t* tr) {
    for (int i = 0; i < table.count; ++i) {
        if (table.rows[i].state == state && table.rows[i].type == type) {
            table.rows[i].action(tr, evt);
            return 0;
        }
    }
    return -1;
}

namespace {

void expire_in(struct timeval* tv, int ms) {
    osip_gettimeofday(tv);
    add_gettimeofday(tv, ms);
}

// Host and port of the first Route of msg (port 5060 when it has none); false without Route.
bool first_route(osip_message_t* msg, char** host, int* port) {
    auto* route = static_cast<osip_route_t*>(osip_list_get(&msg->routes, 0));
    if (route == nullptr || route->url == nullptr || route->url->host == nullptr) return false;
    *host = osip_strdup(route->url->host);
    *port = route->url->port != nullptr ? osip_atoi(route->url->port) : 5060;
    return true;
}

void replace_message(osip_message_t** slot, osip_message_t* msg) {
    if (*slot != nullptr && *slot != msg) osip_message_free(*slot);
    *slot = msg;
}

int send(osip_transaction_t* tr, osip_message_t* msg, char* host, int port) {
    osip_send_message_cb_t cb = tr->config != nullptr ? tr->config->cb_send_message : nullptr;
    if (cb == nullptr) return -1;
    return cb(tr, msg, host, port, tr->out_socket);
}

int send_response(osip_transaction_t* tr, osip_message_t* response) {
    char* host = nullptr;
    int port = 0;
    if (osip_response_get_destination(response, &host, &port) != 0) return -1;
    return send(tr, response, host, port);
}

int status_class_id(int code, int id3, int id4, int id5, int id6) {
    if (code >= 300 && code <= 399) return id3;
    if (code >= 400 && code <= 499) return id4;
    if (code >= 500 && code <= 599) return id5;
    return id6;
}

int method_id(const char* method, int base) {
    static constexpr const char* names[] = {"REGISTER", "BYE",    "OPTIONS",  "INFO",
                                            "CANCEL",   "NOTIFY", "SUBSCRIBE"};
    if (method != nullptr)
        for (int i = 0; i < 7; ++i)
            if (std::strncmp(method, names[i], std::strlen(names[i])) == 0) return base + i;
    return base + 7;
}

void terminate(osip_transaction_t* tr, int state, int kind) {
    __osip_transaction_set_state(tr, state);
    __osip_kill_transaction_callback(kind, tr);
}

void send_failed(osip_transaction_t* tr, int error, int state, int kind) {
    __osip_transport_error_callback(kind, tr, error);
    terminate(tr, state, kind);
}

// --- INVITE client ---------------------------------------------------------------------------

void ict_send_failed(osip_transaction_t* tr, int error) {
    send_failed(tr, error, ICT_TERMINATED, ICT);
}

int ict_send(osip_transaction_t* tr, osip_message_t* msg) {
    return send(tr, msg, tr->ict_context->destination, tr->ict_context->port);
}

void ict_snd_invite(osip_transaction_t* tr, osip_event_t* evt) {
    tr->orig_request = evt->sip;
    evt->sip = nullptr;
    int r = ict_send(tr, tr->orig_request);
    if (r != 0) return ict_send_failed(tr, r);
    __osip_message_callback(OSIP_ICT_INVITE_SENT, tr, tr->orig_request);
    __osip_transaction_set_state(tr, ICT_CALLING);
}

void osip_ict_timeout_a_event(osip_transaction_t* tr, osip_event_t*) {
    osip_ict_t* c = tr->ict_context;
    if (c->timer_a_length < INT_MAX / 2) c->timer_a_length *= 2;  // no cap, but no overflow either
    expire_in(&c->timer_a_start, c->timer_a_length);
    int r = ict_send(tr, tr->orig_request);
    if (r != 0) return ict_send_failed(tr, r);
    __osip_message_callback(OSIP_ICT_INVITE_SENT_AGAIN, tr, tr->orig_request);
}

void osip_ict_timeout_b_event(osip_transaction_t* tr, osip_event_t*) {
    tr->ict_context->timer_b_length = -1;
    timer_stop(&tr->ict_context->timer_b_start);
    terminate(tr, ICT_TERMINATED, ICT);
}

void ict_rcv_1xx(osip_transaction_t* tr, osip_event_t* evt) {
    replace_message(&tr->last_response, evt->sip);
    evt->sip = nullptr;
    __osip_message_callback(OSIP_ICT_STATUS_1XX_RECEIVED, tr, tr->last_response);
    __osip_transaction_set_state(tr, ICT_PROCEEDING);
}

void ict_rcv_2xx(osip_transaction_t* tr, osip_event_t* evt) {
    replace_message(&tr->last_response, evt->sip);
    evt->sip = nullptr;
    __osip_message_callback(OSIP_ICT_STATUS_2XX_RECEIVED, tr, tr->last_response);
    terminate(tr, ICT_TERMINATED, ICT);
}

void ict_rcv_3456xx(osip_transaction_t* tr, osip_event_t* evt) {
    replace_message(&tr->last_response, evt->sip);
    evt->sip = nullptr;
    osip_message_t* response = tr->last_response;
    if (tr->ack != nullptr) osip_message_free(tr->ack);
    tr->ack = ict_create_ack(tr, response);
    if (tr->ack == nullptr) return terminate(tr, ICT_TERMINATED, ICT);
    osip_ict_t* c = tr->ict_context;
    if (c->destination == nullptr) {
        char* host = nullptr;
        int port = 5060;
        if (!first_route(tr->ack, &host, &port) && tr->ack->req_uri != nullptr &&
            tr->ack->req_uri->host != nullptr) {
            host = osip_strdup(tr->ack->req_uri->host);
            port = tr->ack->req_uri->port != nullptr ? osip_atoi(tr->ack->req_uri->port) : 5060;
        }
        osip_ict_set_destination(c, host, port);
    }
    int r = ict_send(tr, tr->ack);
    if (r != 0) return ict_send_failed(tr, r);
    __osip_message_callback(
        status_class_id(response->status_code, OSIP_ICT_STATUS_3XX_RECEIVED,
                        OSIP_ICT_STATUS_4XX_RECEIVED, OSIP_ICT_STATUS_5XX_RECEIVED,
                        OSIP_ICT_STATUS_6XX_RECEIVED),
        tr, response);
    __osip_message_callback(OSIP_ICT_ACK_SENT, tr, response);
    expire_in(&c->timer_d_start, c->timer_d_length);
    __osip_transaction_set_state(tr, ICT_COMPLETED);
}

void ict_retransmit_ack(osip_transaction_t* tr, osip_event_t* evt) {
    __osip_message_callback(OSIP_ICT_STATUS_3456XX_RECEIVED_AGAIN, tr, evt->sip);
    osip_message_free(evt->sip);
    evt->sip = nullptr;
    int r = ict_send(tr, tr->ack);
    if (r != 0) return ict_send_failed(tr, r);
    __osip_message_callback(OSIP_ICT_ACK_SENT_AGAIN, tr, tr->ack);
}

void osip_ict_timeout_d_event(osip_transaction_t* tr, osip_event_t*) {
    tr->ict_context->timer_d_length = -1;
    timer_stop(&tr->ict_context->timer_d_start);
    terminate(tr, ICT_TERMINATED, ICT);
}

constexpr transition ict_rows[] = {
    {ICT_PRE_CALLING, SND_REQINVITE, &ict_snd_invite},
    {ICT_CALLING, TIMEOUT_A, &osip_ict_timeout_a_event},
    {ICT_CALLING, TIMEOUT_B, &osip_ict_timeout_b_event},
    {ICT_CALLING, RCV_STATUS_1XX, &ict_rcv_1xx},
    {ICT_CALLING, RCV_STATUS_2XX, &ict_rcv_2xx},
    {ICT_CALLING, RCV_STATUS_3456XX, &ict_rcv_3456xx},
    {ICT_PROCEEDING, RCV_STATUS_1XX, &ict_rcv_1xx},
    {ICT_PROCEEDING, RCV_STATUS_2XX, &ict_rcv_2xx},
    {ICT_PROCEEDING, RCV_STATUS_3456XX, &ict_rcv_3456xx},
    {ICT_COMPLETED, RCV_STATUS_3456XX, &ict_retransmit_ack},
    {ICT_COMPLETED, TIMEOUT_D, &osip_ict_timeout_d_event},
};

// A server transaction that never sent anything ends quietly.
void server_reap(osip_transaction_t* tr, osip_event_t*) {
    if (tr->last_response != nullptr) return;
    if (tr->ctx_type == IST)
        terminate(tr, IST_TERMINATED, IST);
    else
        terminate(tr, NIST_TERMINATED, NIST);
}

// --- INVITE server ---------------------------------------------------------------------------

void ist_send_failed(osip_transaction_t* tr, int error) {
    send_failed(tr, error, IST_TERMINATED, IST);
}

void ist_rcv_invite(osip_transaction_t* tr, osip_event_t* evt) {
    if (tr->state == IST_PRE_PROCEEDING) {
        tr->orig_request = evt->sip;
        evt->sip = nullptr;
        __osip_message_callback(OSIP_IST_INVITE_RECEIVED, tr, tr->orig_request);
        __osip_transaction_set_state(tr, IST_PROCEEDING);
        return;
    }
    osip_message_free(evt->sip);
    evt->sip = nullptr;
    __osip_message_callback(OSIP_IST_INVITE_RECEIVED_AGAIN, tr, tr->orig_request);
    if (tr->last_response == nullptr) return;
    int r = send_response(tr, tr->last_response);
    if (r != 0) return ist_send_failed(tr, r);
    int code = tr->last_response->status_code;
    int id = code < 200 ? OSIP_IST_STATUS_1XX_SENT
                        : (code < 300 ? OSIP_IST_STATUS_2XX_SENT_AGAIN
                                      : OSIP_IST_STATUS_3456XX_SENT_AGAIN);
    __osip_message_callback(id, tr, tr->last_response);
}

void osip_ist_timeout_g_event(osip_transaction_t* tr, osip_event_t*) {
    osip_ist_t* c = tr->ist_context;
    c->timer_g_length = std::min(c->timer_g_length * 2, 4000);
    expire_in(&c->timer_g_start, c->timer_g_length);
    int r = send_response(tr, tr->last_response);
    if (r != 0) return ist_send_failed(tr, r);
    __osip_message_callback(OSIP_IST_STATUS_3456XX_SENT_AGAIN, tr, tr->last_response);
}

void osip_ist_timeout_h_event(osip_transaction_t* tr, osip_event_t*) {
    tr->ist_context->timer_h_length = -1;
    timer_stop(&tr->ist_context->timer_h_start);
    terminate(tr, IST_TERMINATED, IST);
}

void ist_snd_1xx(osip_transaction_t* tr, osip_event_t* evt) {
    replace_message(&tr->last_response, evt->sip);
    evt->sip = nullptr;
    int r = send_response(tr, tr->last_response);
    if (r != 0) return ist_send_failed(tr, r);
    __osip_message_callback(OSIP_IST_STATUS_1XX_SENT, tr, tr->last_response);
}

void ist_snd_2xx(osip_transaction_t* tr, osip_event_t* evt) {
    replace_message(&tr->last_response, evt->sip);
    evt->sip = nullptr;
    int r = send_response(tr, tr->last_response);
    if (r != 0) return ist_send_failed(tr, r);
    __osip_message_callback(OSIP_IST_STATUS_2XX_SENT, tr, tr->last_response);
    terminate(tr, IST_TERMINATED, IST);
}

void ist_snd_3456xx(osip_transaction_t* tr, osip_event_t* evt) {
    replace_message(&tr->last_response, evt->sip);
    evt->sip = nullptr;
    int r = send_response(tr, tr->last_response);
    if (r != 0) return ist_send_failed(tr, r);
    __osip_message_callback(status_class_id(tr->last_response->status_code,
                                            OSIP_IST_STATUS_3XX_SENT, OSIP_IST_STATUS_4XX_SENT,
                                            OSIP_IST_STATUS_5XX_SENT, OSIP_IST_STATUS_6XX_SENT),
                            tr, tr->last_response);
    osip_ist_t* c = tr->ist_context;
    if (c->timer_g_length != -1) expire_in(&c->timer_g_start, c->timer_g_length);
    expire_in(&c->timer_h_start, c->timer_h_length);
    __osip_transaction_set_state(tr, IST_COMPLETED);
}

void ist_rcv_ack(osip_transaction_t* tr, osip_event_t* evt) {
    replace_message(&tr->ack, evt->sip);
    evt->sip = nullptr;
    __osip_message_callback(
        tr->state == IST_COMPLETED ? OSIP_IST_ACK_RECEIVED : OSIP_IST_ACK_RECEIVED_AGAIN, tr,
        tr->ack);
    expire_in(&tr->ist_context->timer_i_start, tr->ist_context->timer_i_length);
    __osip_transaction_set_state(tr, IST_CONFIRMED);
}

void osip_ist_timeout_i_event(osip_transaction_t* tr, osip_event_t*) {
    tr->ist_context->timer_i_length = -1;
    timer_stop(&tr->ist_context->timer_i_start);
    terminate(tr, IST_TERMINATED, IST);
}

constexpr transition ist_rows[] = {
    {IST_PRE_PROCEEDING, RCV_REQINVITE, &ist_rcv_invite},
    {IST_PROCEEDING, RCV_REQINVITE, &ist_rcv_invite},
    {IST_COMPLETED, RCV_REQINVITE, &ist_rcv_invite},
    {IST_COMPLETED, TIMEOUT_G, &osip_ist_timeout_g_event},
    {IST_COMPLETED, TIMEOUT_H, &osip_ist_timeout_h_event},
    {IST_PROCEEDING, SND_STATUS_1XX, &ist_snd_1xx},
    {IST_PROCEEDING, SND_STATUS_2XX, &ist_snd_2xx},
    {IST_PROCEEDING, SND_STATUS_3456XX, &ist_snd_3456xx},
    {IST_COMPLETED, RCV_REQACK, &ist_rcv_ack},
    {IST_CONFIRMED, RCV_REQACK, &ist_rcv_ack},
    {IST_CONFIRMED, TIMEOUT_I, &osip_ist_timeout_i_event},
    {IST_PROCEEDING, TIMEOUT_H, &server_reap},
};

// --- non-INVITE client -----------------------------------------------------------------------

void nict_send_failed(osip_transaction_t* tr, int error) {
    send_failed(tr, error, NICT_TERMINATED, NICT);
}

int nict_send(osip_transaction_t* tr, osip_message_t* msg) {
    return send(tr, msg, tr->nict_context->destination, tr->nict_context->port);
}

void nict_snd_request(osip_transaction_t* tr, osip_event_t* evt) {
    tr->orig_request = evt->sip;
    evt->sip = nullptr;
    int r = nict_send(tr, tr->orig_request);
    if (r != 0) return nict_send_failed(tr, r);
    __osip_message_callback(method_id(tr->orig_request->sip_method, OSIP_NICT_REGISTER_SENT), tr,
                            tr->orig_request);
    __osip_transaction_set_state(tr, NICT_TRYING);
}

void osip_nict_timeout_e_event(osip_transaction_t* tr, osip_event_t*) {
    osip_nict_t* c = tr->nict_context;
    if (tr->state == NICT_TRYING)
        c->timer_e_length = std::min(
            c->timer_e_length < INT_MAX / 2 ? c->timer_e_length * 2 : INT_MAX, retransmit_t2);
    else
        c->timer_e_length = 4000;
    expire_in(&c->timer_e_start, c->timer_e_length);
    int r = nict_send(tr, tr->orig_request);
    if (r != 0) return nict_send_failed(tr, r);
    __osip_message_callback(OSIP_NICT_REQUEST_SENT_AGAIN, tr, tr->orig_request);
}

void osip_nict_timeout_f_event(osip_transaction_t* tr, osip_event_t*) {
    tr->nict_context->timer_f_length = -1;
    timer_stop(&tr->nict_context->timer_f_start);
    terminate(tr, NICT_TERMINATED, NICT);
}

void osip_nict_timeout_k_event(osip_transaction_t* tr, osip_event_t*) {
    tr->nict_context->timer_k_length = -1;
    timer_stop(&tr->nict_context->timer_k_start);
    terminate(tr, NICT_TERMINATED, NICT);
}

void nict_rcv_1xx(osip_transaction_t* tr, osip_event_t* evt) {
    replace_message(&tr->last_response, evt->sip);
    evt->sip = nullptr;
    __osip_message_callback(OSIP_NICT_STATUS_1XX_RECEIVED, tr, tr->last_response);
    __osip_transaction_set_state(tr, NICT_PROCEEDING);
}

void nict_rcv_23456xx(osip_transaction_t* tr, osip_event_t* evt) {
    replace_message(&tr->last_response, evt->sip);
    evt->sip = nullptr;
    int id = evt->type == RCV_STATUS_2XX
                 ? OSIP_NICT_STATUS_2XX_RECEIVED
                 : status_class_id(tr->last_response->status_code, OSIP_NICT_STATUS_3XX_RECEIVED,
                                   OSIP_NICT_STATUS_4XX_RECEIVED, OSIP_NICT_STATUS_5XX_RECEIVED,
                                   OSIP_NICT_STATUS_6XX_RECEIVED);
    __osip_message_callback(id, tr, tr->last_response);
    expire_in(&tr->nict_context->timer_k_start, tr->nict_context->timer_k_length);
    __osip_transaction_set_state(tr, NICT_COMPLETED);
}

constexpr transition nict_rows[] = {
    {NICT_PRE_TRYING, SND_REQUEST, &nict_snd_request},
    {NICT_TRYING, TIMEOUT_F, &osip_nict_timeout_f_event},
    {NICT_TRYING, TIMEOUT_E, &osip_nict_timeout_e_event},
    {NICT_TRYING, RCV_STATUS_1XX, &nict_rcv_1xx},
    {NICT_TRYING, RCV_STATUS_2XX, &nict_rcv_23456xx},
    {NICT_TRYING, RCV_STATUS_3456XX, &nict_rcv_23456xx},
    {NICT_PROCEEDING, TIMEOUT_F, &osip_nict_timeout_f_event},
    {NICT_PROCEEDING, TIMEOUT_E, &osip_nict_timeout_e_event},
    {NICT_PROCEEDING, RCV_STATUS_1XX, &nict_rcv_1xx},
    {NICT_PROCEEDING, RCV_STATUS_2XX, &nict_rcv_23456xx},
    {NICT_PROCEEDING, RCV_STATUS_3456XX, &nict_rcv_23456xx},
    {NICT_COMPLETED, TIMEOUT_K, &osip_nict_timeout_k_event},
};

// --- non-INVITE server -----------------------------------------------------------------------

void nist_send_failed(osip_transaction_t* tr, int error) {
    send_failed(tr, error, NIST_TERMINATED, NIST);
}

void nist_rcv_request(osip_transaction_t* tr, osip_event_t* evt) {
    if (tr->state == NIST_PRE_TRYING) {
        tr->orig_request = evt->sip;
        evt->sip = nullptr;
        __osip_message_callback(
            method_id(tr->orig_request->sip_method, OSIP_NIST_REGISTER_RECEIVED), tr,
            tr->orig_request);
        __osip_transaction_set_state(tr, NIST_TRYING);
        return;
    }
    osip_message_free(evt->sip);
    evt->sip = nullptr;
    __osip_message_callback(OSIP_NIST_REQUEST_RECEIVED_AGAIN, tr, tr->orig_request);
    if (tr->last_response == nullptr) return;
    int r = send_response(tr, tr->last_response);
    if (r != 0) return nist_send_failed(tr, r);
    int code = tr->last_response->status_code;
    int id = code < 200 ? OSIP_NIST_STATUS_1XX_SENT
                        : (code < 300 ? OSIP_NIST_STATUS_2XX_SENT_AGAIN
                                      : OSIP_NIST_STATUS_3456XX_SENT_AGAIN);
    __osip_message_callback(id, tr, tr->last_response);
}

void nist_snd_1xx(osip_transaction_t* tr, osip_event_t* evt) {
    replace_message(&tr->last_response, evt->sip);
    evt->sip = nullptr;
    int r = send_response(tr, tr->last_response);
    if (r != 0) return nist_send_failed(tr, r);
    __osip_message_callback(OSIP_NIST_STATUS_1XX_SENT, tr, tr->last_response);
    __osip_transaction_set_state(tr, NIST_PROCEEDING);
}

void nist_snd_23456xx(osip_transaction_t* tr, osip_event_t* evt) {
    replace_message(&tr->last_response, evt->sip);
    evt->sip = nullptr;
    int r = send_response(tr, tr->last_response);
    if (r != 0) return nist_send_failed(tr, r);
    int id = evt->type == SND_STATUS_2XX
                 ? OSIP_NIST_STATUS_2XX_SENT
                 : status_class_id(tr->last_response->status_code, OSIP_NIST_STATUS_3XX_SENT,
                                   OSIP_NIST_STATUS_4XX_SENT, OSIP_NIST_STATUS_5XX_SENT,
                                   OSIP_NIST_STATUS_6XX_SENT);
    __osip_message_callback(id, tr, tr->last_response);
    expire_in(&tr->nist_context->timer_j_start, tr->nist_context->timer_j_length);
    __osip_transaction_set_state(tr, NIST_COMPLETED);
}

void osip_nist_timeout_j_event(osip_transaction_t* tr, osip_event_t*) {
    tr->nist_context->timer_j_length = -1;
    timer_stop(&tr->nist_context->timer_j_start);
    terminate(tr, NIST_TERMINATED, NIST);
}

constexpr transition nist_rows[] = {
    {NIST_PRE_TRYING, RCV_REQUEST, &nist_rcv_request},
    {NIST_TRYING, SND_STATUS_1XX, &nist_snd_1xx},
    {NIST_TRYING, SND_STATUS_2XX, &nist_snd_23456xx},
    {NIST_TRYING, SND_STATUS_3456XX, &nist_snd_23456xx},
    {NIST_PROCEEDING, SND_STATUS_1XX, &nist_snd_1xx},
    {NIST_PROCEEDING, SND_STATUS_2XX, &nist_snd_23456xx},
    {NIST_PROCEEDING, SND_STATUS_3456XX, &nist_snd_23456xx},
    {NIST_PROCEEDING, RCV_REQUEST, &nist_rcv_request},
    {NIST_COMPLETED, TIMEOUT_J, &osip_nist_timeout_j_event},
    {NIST_COMPLETED, RCV_REQUEST, &nist_rcv_request},
    {NIST_TRYING, TIMEOUT_J, &server_reap},
};

template <std::size_t N>
fsm_table table_of(const transition (&rows)[N]) {
    return {rows, static_cast<int>(N)};
}

template <typename T>
T* alloc_zeroed() {
    auto* p = static_cast<T*>(osip_malloc(sizeof(T)));
    if (p != nullptr) std::memset(p, 0, sizeof(T));
    return p;
}

osip_event_t* timer_event(const struct timeval* expiry, bool state_ok, int type, int id) {
    if (!state_ok || !timer_due(expiry)) return nullptr;
    return __osip_event_new(type, id);
}

}  // namespace

fsm_table ict_fsm() {
    return table_of(ict_rows);
}
fsm_table ist_fsm() {
    return table_of(ist_rows);
}
fsm_table nict_fsm() {
    return table_of(nict_rows);
}
fsm_table nist_fsm() {
    return table_of(nist_rows);
}

int ict_init_context(osip_ict_t** out, osip_message_t* invite) {
    *out = nullptr;
    int reliable = top_via_reliability(invite);
    if (reliable < 0) return -1;
    auto* c = alloc_zeroed<osip_ict_t>();
    if (c == nullptr) return -1;
    timer_stop(&c->timer_a_start);
    timer_stop(&c->timer_d_start);
    if (reliable == 0) {
        c->timer_a_length = retransmit_t1;
        expire_in(&c->timer_a_start, c->timer_a_length);
        c->timer_d_length = 32000;
    } else {
        c->timer_a_length = -1;
        c->timer_d_length = 0;
    }
    c->port = 5060;
    first_route(invite, &c->destination, &c->port);
    c->timer_b_length = invite_ts_exp;
    expire_in(&c->timer_b_start, c->timer_b_length);
    *out = c;
    return 0;
}

int ist_init_context(osip_ist_t** out, osip_message_t* invite) {
    *out = nullptr;
    int reliable = top_via_reliability(invite);
    if (reliable < 0) return -1;
    auto* c = alloc_zeroed<osip_ist_t>();
    if (c == nullptr) return -1;
    c->timer_g_length = reliable == 0 ? retransmit_t1 : -1;
    c->timer_i_length = reliable == 0 ? 5000 : 0;
    c->timer_h_length = 32000;
    expire_in(&c->reap_start, 64 * retransmit_t1);
    timer_stop(&c->timer_g_start);
    timer_stop(&c->timer_h_start);
    timer_stop(&c->timer_i_start);
    *out = c;
    return 0;
}

int nict_init_context(osip_nict_t** out, osip_message_t* request) {
    *out = nullptr;
    int reliable = top_via_reliability(request);
    if (reliable < 0) return -1;
    auto* c = alloc_zeroed<osip_nict_t>();
    if (c == nullptr) return -1;
    timer_stop(&c->timer_e_start);
    timer_stop(&c->timer_k_start);
    if (reliable == 0) {
        c->timer_e_length = retransmit_t1;
        expire_in(&c->timer_e_start, c->timer_e_length);
        c->timer_k_length = 5000;
    } else {
        c->timer_e_length = -1;
        c->timer_k_length = 0;
    }
    c->port = 5060;
    first_route(request, &c->destination, &c->port);
    c->timer_f_length = non_invite_ts_exp;
    expire_in(&c->timer_f_start, c->timer_f_length);
    *out = c;
    return 0;
}

int nist_init_context(osip_nist_t** out, osip_message_t* request) {
    *out = nullptr;
    int reliable = top_via_reliability(request);
    if (reliable < 0) return -1;
    auto* c = alloc_zeroed<osip_nist_t>();
    if (c == nullptr) return -1;
    c->timer_j_length = reliable == 0 ? 32000 : 0;
    expire_in(&c->reap_start, 64 * retransmit_t1);
    timer_stop(&c->timer_j_start);
    *out = c;
    return 0;
}

void ict_free_context(osip_ict_t* c) {
    if (c == nullptr) return;
    osip_free(c->destination);
    osip_free(c);
}
void ist_free_context(osip_ist_t* c) {
    osip_free(c);
}
void nict_free_context(osip_nict_t* c) {
    if (c == nullptr) return;
    osip_free(c->destination);
    osip_free(c);
}
void nist_free_context(osip_nist_t* c) {
    osip_free(c);
}

}  // namespace sipstack

using sipstack::timer_event;

osip_event_t* __osip_ict_need_timer_a_event(osip_ict_t* c, int state, int id) {
    return c == nullptr ? nullptr
                        : timer_event(&c->timer_a_start, state == ICT_CALLING, TIMEOUT_A, id);
}
osip_event_t* __osip_ict_need_timer_b_event(osip_ict_t* c, int state, int id) {
    return c == nullptr ? nullptr
                        : timer_event(&c->timer_b_start, state == ICT_CALLING, TIMEOUT_B, id);
}
osip_event_t* __osip_ict_need_timer_d_event(osip_ict_t* c, int state, int id) {
    return c == nullptr ? nullptr
                        : timer_event(&c->timer_d_start, state == ICT_COMPLETED, TIMEOUT_D, id);
}
osip_event_t* __osip_ist_need_timer_g_event(osip_ist_t* c, int state, int id) {
    return c == nullptr ? nullptr
                        : timer_event(&c->timer_g_start, state == IST_COMPLETED, TIMEOUT_G, id);
}
osip_event_t* __osip_ist_need_timer_h_event(osip_ist_t* c, int state, int id) {
    return c == nullptr ? nullptr
                        : timer_event(&c->timer_h_start, state == IST_COMPLETED, TIMEOUT_H, id);
}
osip_event_t* __osip_ist_need_timer_i_event(osip_ist_t* c, int state, int id) {
    return c == nullptr ? nullptr
                        : timer_event(&c->timer_i_start, state == IST_CONFIRMED, TIMEOUT_I, id);
}
osip_event_t* __osip_nict_need_timer_e_event(osip_nict_t* c, int state, int id) {
    bool ok = state == NICT_TRYING || state == NICT_PROCEEDING;
    return c == nullptr ? nullptr : timer_event(&c->timer_e_start, ok, TIMEOUT_E, id);
}
osip_event_t* __osip_nict_need_timer_f_event(osip_nict_t* c, int state, int id) {
    bool ok = state == NICT_TRYING || state == NICT_PROCEEDING;
    return c == nullptr ? nullptr : timer_event(&c->timer_f_start, ok, TIMEOUT_F, id);
}
osip_event_t* __osip_nict_need_timer_k_event(osip_nict_t* c, int state, int id) {
    return c == nullptr ? nullptr
                        : timer_event(&c->timer_k_start, state == NICT_COMPLETED, TIMEOUT_K, id);
}
osip_event_t* __osip_nist_need_timer_j_event(osip_nist_t* c, int state, int id) {
    return c == nullptr ? nullptr
                        : timer_event(&c->timer_j_start, state == NIST_COMPLETED, TIMEOUT_J, id);
}

osip_event_t* __osip_ist_need_reap_event(osip_transaction_t* tr) {
    if (tr == nullptr || tr->ist_context == nullptr || tr->state != IST_PROCEEDING ||
        tr->last_response != nullptr)
        return nullptr;
    return timer_event(&tr->ist_context->reap_start, true, TIMEOUT_H, tr->transactionid);
}
osip_event_t* __osip_nist_need_reap_event(osip_transaction_t* tr) {
    if (tr == nullptr || tr->nist_context == nullptr || tr->state != NIST_TRYING) return nullptr;
    return timer_event(&tr->nist_context->reap_start, true, TIMEOUT_J, tr->transactionid);
}

int osip_response_get_destination(osip_message_t* response, char** host, int* port) {
    auto* via =
        response != nullptr ? static_cast<osip_via_t*>(osip_list_get(&response->vias, 0)) : nullptr;
    if (via == nullptr || via->host == nullptr) return -1;
    osip_generic_param_t *maddr = nullptr, *received = nullptr, *rport = nullptr;
    osip_via_param_get_byname(via, const_cast<char*>("maddr"), &maddr);
    osip_via_param_get_byname(via, const_cast<char*>("received"), &received);
    osip_via_param_get_byname(via, const_cast<char*>("rport"), &rport);
    *host = via->host;
    if (maddr != nullptr && maddr->gvalue != nullptr)
        *host = maddr->gvalue;
    else if (received != nullptr && received->gvalue != nullptr)
        *host = received->gvalue;
    *port = 5060;
    if (rport != nullptr && rport->gvalue != nullptr)
        *port = osip_atoi(rport->gvalue);
    else if (via->port != nullptr)
        *port = osip_atoi(via->port);
    return 0;
}

int osip_ict_set_destination(osip_ict_t* ctx, char* host, int port) {
    if (ctx == nullptr) return -1;
    if (ctx->destination != host) osip_free(ctx->destination);
    ctx->destination = host;
    ctx->port = port;
    return 0;
}

int osip_nict_set_destination(osip_nict_t* ctx, char* host, int port) {
    if (ctx == nullptr) return -1;
    if (ctx->destination != host) osip_free(ctx->destination);
    ctx->destination = host;
    ctx->port = port;
    return 0;
}

osip_message_t* ict_create_ack(osip_transaction_t* tr, osip_message_t* response) {
    if (tr == nullptr || response == nullptr || tr->orig_request == nullptr) return nullptr;
    osip_message_t* orig = tr->orig_request;
    osip_message_t* ack = nullptr;
    if (osip_message_init(&ack) != 0) return nullptr;
    bool ok = response->from != nullptr && response->to != nullptr &&
              response->call_id != nullptr && response->cseq != nullptr && orig->req_uri != nullptr;
    ok = ok && osip_from_clone(response->from, &ack->from) == 0 &&
         osip_to_clone(response->to, &ack->to) == 0 &&
         osip_call_id_clone(response->call_id, &ack->call_id) == 0 &&
         osip_cseq_clone(response->cseq, &ack->cseq) == 0;
    if (ok) {
        osip_free(ack->cseq->method);
        ack->cseq->method = osip_strdup("ACK");
        ack->sip_method = osip_strdup("ACK");
        ack->sip_version =
            osip_strdup(orig->sip_version != nullptr ? orig->sip_version : "SIP/2.0");
        ack->status_code = 0;
        ok = ack->cseq->method != nullptr && ack->sip_method != nullptr &&
             ack->sip_version != nullptr && osip_uri_clone(orig->req_uri, &ack->req_uri) == 0;
    }
    auto* via = static_cast<osip_via_t*>(osip_list_get(&orig->vias, 0));
    if (ok && via != nullptr) {
        osip_via_t* copy = nullptr;
        ok = osip_via_clone(via, &copy) == 0 && osip_list_add(&ack->vias, copy, -1) >= 0;
    } else {
        ok = false;
    }
    if (ok && gi_disable_route_field == 0) {
        for (int i = 0; ok && !osip_list_eol(&orig->routes, i); ++i) {
            osip_route_t* copy = nullptr;
            ok = osip_route_clone(static_cast<osip_route_t*>(osip_list_get(&orig->routes, i)),
                                  &copy) == 0 &&
                 osip_list_add(&ack->routes, copy, -1) >= 0;
        }
    }
    if (!ok) {
        osip_message_free(ack);
        return nullptr;
    }
    ack->message_property = 2;
    return ack;
}

osip_message_t* ist_create_resp_100(osip_transaction_t* tr, osip_message_t* request) {
    if (tr == nullptr || request == nullptr || tr->orig_request == nullptr) return nullptr;
    osip_message_t* r = nullptr;
    if (osip_message_init(&r) != 0) return nullptr;
    bool ok = request->from != nullptr && request->to != nullptr && request->call_id != nullptr &&
              request->cseq != nullptr && osip_from_clone(request->from, &r->from) == 0 &&
              osip_to_clone(request->to, &r->to) == 0 &&
              osip_call_id_clone(request->call_id, &r->call_id) == 0 &&
              osip_cseq_clone(request->cseq, &r->cseq) == 0;
    for (__node_t* node = tr->orig_request->vias.node; ok && node != nullptr; node = node->next) {
        osip_via_t* copy = nullptr;
        ok = osip_via_clone(static_cast<osip_via_t*>(node->element), &copy) == 0 &&
             osip_list_add(&r->vias, copy, -1) >= 0;
    }
    if (!ok) {
        osip_message_free(r);
        return nullptr;
    }
    return r;
}
