// SIP transaction layer: the stack object with its four transaction lists and callback tables,
// transactions, events and their queues, the four transaction state machines and their timers.
#pragma once

#include <osipparser2/osip_parser.h>
#include <sys/time.h>

#include <deque>

struct osip_t;
struct osip_transaction_t;
struct osip_event_t;
namespace sipstack {
struct tr_index;
}

// Transaction kinds.
enum { ICT = 0, IST = 1, NICT = 2, NIST = 3 };

// States of all kinds, and the dialog states after them.
enum {
    ICT_PRE_CALLING = 0,
    ICT_CALLING,
    ICT_PROCEEDING,
    ICT_COMPLETED,
    ICT_TERMINATED,
    IST_PRE_PROCEEDING,
    IST_PROCEEDING,
    IST_COMPLETED,
    IST_CONFIRMED,
    IST_TERMINATED,
    NICT_PRE_TRYING,
    NICT_TRYING,
    NICT_PROCEEDING,
    NICT_COMPLETED,
    NICT_TERMINATED,
    NIST_PRE_TRYING,
    NIST_TRYING,
    NIST_PROCEEDING,
    NIST_COMPLETED,
    NIST_TERMINATED,
    DIALOG_EARLY,
    DIALOG_CONFIRMED
};

// Event types.
enum type_t {
    TIMEOUT_A = 0,
    TIMEOUT_B,
    TIMEOUT_D,
    TIMEOUT_E,
    TIMEOUT_F,
    TIMEOUT_K,
    TIMEOUT_G,
    TIMEOUT_H,
    TIMEOUT_I,
    TIMEOUT_J,
    RCV_REQINVITE,
    RCV_REQACK,
    RCV_REQUEST,
    RCV_STATUS_1XX,
    RCV_STATUS_2XX,
    RCV_STATUS_3456XX,
    SND_REQINVITE,
    SND_REQACK,
    SND_REQUEST,
    SND_STATUS_1XX,
    SND_STATUS_2XX,
    SND_STATUS_3456XX,
    KILL_TRANSACTION,
    UNKNOWN_EVT
};

// Kill and transport-error callback ids (the kinds).
enum {
    OSIP_ICT_KILL_TRANSACTION = 0,
    OSIP_IST_KILL_TRANSACTION,
    OSIP_NICT_KILL_TRANSACTION,
    OSIP_NIST_KILL_TRANSACTION
};
enum {
    OSIP_ICT_TRANSPORT_ERROR = 0,
    OSIP_IST_TRANSPORT_ERROR,
    OSIP_NICT_TRANSPORT_ERROR,
    OSIP_NIST_TRANSPORT_ERROR
};

// Message callback ids.
enum {
    OSIP_ICT_INVITE_SENT = 0,
    OSIP_ICT_INVITE_SENT_AGAIN,
    OSIP_ICT_ACK_SENT,
    OSIP_ICT_ACK_SENT_AGAIN,
    OSIP_ICT_STATUS_1XX_RECEIVED,
    OSIP_ICT_STATUS_2XX_RECEIVED,
    OSIP_ICT_STATUS_2XX_RECEIVED_AGAIN,
    OSIP_ICT_STATUS_3XX_RECEIVED,
    OSIP_ICT_STATUS_4XX_RECEIVED,
    OSIP_ICT_STATUS_5XX_RECEIVED,
    OSIP_ICT_STATUS_6XX_RECEIVED,
    OSIP_ICT_STATUS_3456XX_RECEIVED_AGAIN,
    OSIP_IST_INVITE_RECEIVED,
    OSIP_IST_INVITE_RECEIVED_AGAIN,
    OSIP_IST_ACK_RECEIVED,
    OSIP_IST_ACK_RECEIVED_AGAIN,
    OSIP_IST_STATUS_1XX_SENT,
    OSIP_IST_STATUS_2XX_SENT,
    OSIP_IST_STATUS_2XX_SENT_AGAIN,
    OSIP_IST_STATUS_3XX_SENT,
    OSIP_IST_STATUS_4XX_SENT,
    OSIP_IST_STATUS_5XX_SENT,
    OSIP_IST_STATUS_6XX_SENT,
    OSIP_IST_STATUS_3456XX_SENT_AGAIN,
    OSIP_NICT_REGISTER_SENT,
    OSIP_NICT_BYE_SENT,
    OSIP_NICT_OPTIONS_SENT,
    OSIP_NICT_INFO_SENT,
    OSIP_NICT_CANCEL_SENT,
    OSIP_NICT_NOTIFY_SENT,
    OSIP_NICT_SUBSCRIBE_SENT,
    OSIP_NICT_UNKNOWN_REQUEST_SENT,
    OSIP_NICT_REQUEST_SENT_AGAIN,
    OSIP_NICT_STATUS_1XX_RECEIVED,
    OSIP_NICT_STATUS_2XX_RECEIVED,
    OSIP_NICT_STATUS_2XX_RECEIVED_AGAIN,
    OSIP_NICT_STATUS_3XX_RECEIVED,
    OSIP_NICT_STATUS_4XX_RECEIVED,
    OSIP_NICT_STATUS_5XX_RECEIVED,
    OSIP_NICT_STATUS_6XX_RECEIVED,
    OSIP_NICT_STATUS_3456XX_RECEIVED_AGAIN,
    OSIP_NIST_REGISTER_RECEIVED,
    OSIP_NIST_BYE_RECEIVED,
    OSIP_NIST_OPTIONS_RECEIVED,
    OSIP_NIST_INFO_RECEIVED,
    OSIP_NIST_CANCEL_RECEIVED,
    OSIP_NIST_NOTIFY_RECEIVED,
    OSIP_NIST_SUBSCRIBE_RECEIVED,
    OSIP_NIST_UNKNOWN_REQUEST_RECEIVED,
    OSIP_NIST_REQUEST_RECEIVED_AGAIN,
    OSIP_NIST_STATUS_1XX_SENT,
    OSIP_NIST_STATUS_2XX_SENT,
    OSIP_NIST_STATUS_2XX_SENT_AGAIN,
    OSIP_NIST_STATUS_3XX_SENT,
    OSIP_NIST_STATUS_4XX_SENT,
    OSIP_NIST_STATUS_5XX_SENT,
    OSIP_NIST_STATUS_6XX_SENT,
    OSIP_NIST_STATUS_3456XX_SENT_AGAIN,
    OSIP_MESSAGE_CALLBACK_COUNT
};

using osip_message_cb_t = void (*)(int type, osip_transaction_t*, osip_message_t*);
using osip_kill_transaction_cb_t = void (*)(int type, osip_transaction_t*);
using osip_transport_error_cb_t = void (*)(int type, osip_transaction_t*, int error);
using osip_send_message_cb_t = int (*)(osip_transaction_t*, osip_message_t*, char* host, int port,
                                       int out_socket);

struct osip_t {
    void* application_context = nullptr;
    osip_list_t ict_transactions{};
    osip_list_t ist_transactions{};
    osip_list_t nict_transactions{};
    osip_list_t nist_transactions{};
    osip_message_cb_t msg_callbacks[OSIP_MESSAGE_CALLBACK_COUNT] = {};
    osip_kill_transaction_cb_t kill_callbacks[4] = {};
    osip_transport_error_cb_t tp_error_callbacks[4] = {};
    osip_send_message_cb_t cb_send_message = nullptr;
    // Look-up tables kept in step with the four lists (owned).
    sipstack::tr_index* index = nullptr;
};

// Event queue: state 0 holds elements, 1 full (1000 or more), 2 empty.
struct osip_fifo_t {
    std::deque<void*> queue;
    int state = 2;
};
inline constexpr int osip_fifo_max = 1000;

struct osip_event_t {
    int type = UNKNOWN_EVT;
    int transactionid = 0;
    osip_message_t* sip = nullptr;
};

struct osip_ict_t {
    int timer_a_length;
    struct timeval timer_a_start;
    int timer_b_length;
    struct timeval timer_b_start;
    int timer_d_length;
    struct timeval timer_d_start;
    char* destination;
    int port;
};

struct osip_ist_t {
    int timer_g_length;
    struct timeval timer_g_start;
    int timer_h_length;
    struct timeval timer_h_start;
    int timer_i_length;
    struct timeval timer_i_start;
    // A received INVITE that is never answered at all is reaped at this time (64 x T1 after
    // it arrived), so that unanswered requests cannot grow the list without end.
    struct timeval reap_start;
};

struct osip_nict_t {
    int timer_e_length;
    struct timeval timer_e_start;
    int timer_f_length;
    struct timeval timer_f_start;
    int timer_k_length;
    struct timeval timer_k_start;
    char* destination;
    int port;
};

struct osip_nist_t {
    int timer_j_length;
    struct timeval timer_j_start;
    // A request never answered is reaped at this time (64 x T1 after it arrived).
    struct timeval reap_start;
};

struct osip_transaction_t {
    void* your_instance = nullptr;
    int transactionid = 0;
    osip_fifo_t* transactionff = nullptr;
    osip_via_t* topvia = nullptr;
    osip_from_t* from = nullptr;
    osip_to_t* to = nullptr;
    osip_call_id_t* callid = nullptr;
    osip_cseq_t* cseq = nullptr;
    osip_message_t* orig_request = nullptr;
    osip_message_t* last_response = nullptr;
    osip_message_t* ack = nullptr;
    int state = 0;
    time_t birth_time = 0;
    int in_socket = -1;
    int out_socket = -1;
    osip_t* config = nullptr;
    int ctx_type = 0;
    osip_ict_t* ict_context = nullptr;
    osip_ist_t* ist_context = nullptr;
    osip_nict_t* nict_context = nullptr;
    osip_nist_t* nist_context = nullptr;
};

// Timer settings (milliseconds).
extern int retransmit_t1;
extern int retransmit_t2;
extern int invite_ts_exp;
extern int non_invite_ts_exp;
void set_osip_timer_value(int t1, int t2, int non_invite_ts_exp, int invite_ts_exp);

// The agent's option -r: the ACK built for a final non-2xx response carries no Route header.
extern int gi_disable_route_field;

// Clock of every timer: the monotonic clock unless a test puts its own in place.
using osip_clock_fn = void (*)(struct timeval* now);
void osip_set_clock(osip_clock_fn fn);
void osip_gettimeofday(struct timeval* now);
void add_gettimeofday(struct timeval* atv, int ms);
void min_timercmp(struct timeval* tv1, struct timeval* tv2);

// Stack.
int osip_init(osip_t** out);
void osip_release(osip_t* osip);
void osip_set_application_context(osip_t* osip, void* context);
void* osip_get_application_context(osip_t* osip);
int osip_set_message_callback(osip_t* osip, int id, osip_message_cb_t cb);
int osip_set_kill_transaction_callback(osip_t* osip, int kind, osip_kill_transaction_cb_t cb);
int osip_set_transport_error_callback(osip_t* osip, int kind, osip_transport_error_cb_t cb);
void osip_set_cb_send_message(osip_t* osip, osip_send_message_cb_t cb);
// The number of live server transactions of one kind (INVITE or non-INVITE) past which the
// oldest answered one is ended to make room for a new request (256 unless set).
void osip_set_server_transaction_limit(osip_t* osip, int limit);
void __osip_message_callback(int id, osip_transaction_t* tr, osip_message_t* msg);
void __osip_kill_transaction_callback(int kind, osip_transaction_t* tr);
void __osip_transport_error_callback(int kind, osip_transaction_t* tr, int error);
int osip_ict_execute(osip_t* osip);
int osip_ist_execute(osip_t* osip);
int osip_nict_execute(osip_t* osip);
int osip_nist_execute(osip_t* osip);
void osip_timers_ict_execute(osip_t* osip);
void osip_timers_ist_execute(osip_t* osip);
void osip_timers_nict_execute(osip_t* osip);
void osip_timers_nist_execute(osip_t* osip);
void osip_timers_gettimeout(osip_t* osip, struct timeval* out);
int osip_remove_transaction(osip_t* osip, osip_transaction_t* tr);
int __osip_remove_ict_transaction(osip_t* osip, osip_transaction_t* tr);
int __osip_remove_ist_transaction(osip_t* osip, osip_transaction_t* tr);
int __osip_remove_nict_transaction(osip_t* osip, osip_transaction_t* tr);
int __osip_remove_nist_transaction(osip_t* osip, osip_transaction_t* tr);
// Append a new transaction at the end of the list of its kind.
int __osip_add_ict(osip_t* osip, osip_transaction_t* tr);
int __osip_add_ist(osip_t* osip, osip_transaction_t* tr);
int __osip_add_nict(osip_t* osip, osip_transaction_t* tr);
int __osip_add_nist(osip_t* osip, osip_transaction_t* tr);
// The first transaction of a list that an event belongs to (the rules of osip_find_transaction).
osip_transaction_t* osip_transaction_find(osip_list_t* transactions, osip_event_t* evt);
// One-time set-up shared by all stacks (the transition tables are static; the message
// library's header-parser table is built here), counted by the stacks in use.
void osip_global_load();
void osip_global_unload();
int osip_global_ref_up();
int osip_global_ref_down();
int osip_ict_lock(osip_t*);
int osip_ict_unlock(osip_t*);
int osip_ist_lock(osip_t*);
int osip_ist_unlock(osip_t*);
int osip_nict_lock(osip_t*);
int osip_nict_unlock(osip_t*);
int osip_nist_lock(osip_t*);
int osip_nist_unlock(osip_t*);

// Transactions.
int osip_transaction_init(osip_transaction_t** out, int kind, osip_t* osip,
                          osip_message_t* request);
int osip_transaction_free(osip_transaction_t* tr);
int osip_transaction_free2(osip_transaction_t* tr);
int osip_transaction_add_event(osip_transaction_t* tr, osip_event_t* evt);
int osip_transaction_execute(osip_transaction_t* tr, osip_event_t* evt);
int osip_transaction_set_your_instance(osip_transaction_t* tr, void* instance);
void* osip_transaction_get_your_instance(osip_transaction_t* tr);
int osip_transaction_set_in_socket(osip_transaction_t* tr, int sock);
int osip_transaction_set_out_socket(osip_transaction_t* tr, int sock);
int __osip_transaction_set_state(osip_transaction_t* tr, int state);
// *host is a copy (or null), which the caller frees.
int osip_transaction_get_destination(osip_transaction_t* tr, char** host, int* port);
int osip_find_transaction_and_add_event(osip_t* osip, osip_event_t* evt);
osip_transaction_t* osip_find_transaction(osip_t* osip, osip_event_t* evt);
osip_transaction_t* osip_create_transaction(osip_t* osip, osip_event_t* evt);
int osip_ict_set_destination(osip_ict_t* ctx, char* host, int port);
int osip_nict_set_destination(osip_nict_t* ctx, char* host, int port);
// Where a response goes by its top Via: the maddr, else the received, else the sent-by host; the
// rport, else the sent-by port, else 5060. host points into the response. -1 without a Via host.
int osip_response_get_destination(osip_message_t* response, char** host, int* port);

// Events.
osip_event_t* osip_parse(const char* buf, int length);
osip_event_t* osip_parse(const char* buf);
osip_event_t* osip_new_outgoing_sipmessage(osip_message_t* msg);
void osip_event_free(osip_event_t* evt);
osip_event_t* __osip_event_new(int type, int transactionid);
int evt_set_type_incoming_sipmessage(osip_message_t* msg);
int evt_set_type_outgoing_sipmessage(osip_message_t* msg);

// Queues.
int osip_fifo_init(osip_fifo_t* ff);
int osip_fifo_add(osip_fifo_t* ff, void* el);
int osip_fifo_insert(osip_fifo_t* ff, void* el);
int osip_fifo_size(osip_fifo_t* ff);
void* osip_fifo_tryget(osip_fifo_t* ff);
void osip_fifo_free(osip_fifo_t* ff);

// Timer tests (a new timer event when due, else null).
osip_event_t* __osip_ict_need_timer_a_event(osip_ict_t*, int state, int transactionid);
osip_event_t* __osip_ict_need_timer_b_event(osip_ict_t*, int state, int transactionid);
osip_event_t* __osip_ict_need_timer_d_event(osip_ict_t*, int state, int transactionid);
osip_event_t* __osip_ist_need_timer_g_event(osip_ist_t*, int state, int transactionid);
osip_event_t* __osip_ist_need_timer_h_event(osip_ist_t*, int state, int transactionid);
osip_event_t* __osip_ist_need_timer_i_event(osip_ist_t*, int state, int transactionid);
osip_event_t* __osip_nict_need_timer_e_event(osip_nict_t*, int state, int transactionid);
osip_event_t* __osip_nict_need_timer_f_event(osip_nict_t*, int state, int transactionid);
osip_event_t* __osip_nict_need_timer_k_event(osip_nict_t*, int state, int transactionid);
osip_event_t* __osip_nist_need_timer_j_event(osip_nist_t*, int state, int transactionid);
// The reaping of a server transaction that has sent nothing (TIMEOUT_H in IST_PROCEEDING,
// TIMEOUT_J in NIST_TRYING), 64 x T1 after its request arrived.
osip_event_t* __osip_ist_need_reap_event(osip_transaction_t* tr);
osip_event_t* __osip_nist_need_reap_event(osip_transaction_t* tr);

// ACK for a final non-2xx response of an INVITE client transaction.
osip_message_t* ict_create_ack(osip_transaction_t* tr, osip_message_t* response);
// Response skeleton for a request of an INVITE server transaction: copies of the request's
// From, To, Call-ID and CSeq and of every Via of the transaction's first request.
osip_message_t* ist_create_resp_100(osip_transaction_t* tr, osip_message_t* request);
