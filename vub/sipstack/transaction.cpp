// Stack object, transactions, events, queues, matching and the timer scan.
#include <osipparser2/osip_port.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "vub/sipstack/fsm_internal.h"
#include "vub/sipstack/message.h"
#include "vub/sipstack/tr_index.h"

// Runs the transaction layer of a SIP stack: creates transactions, routes messages to them as
// events and feeds those events to the state machine of their kind. A message becomes an event, is
// matched to a transaction or gives rise to a new one, waits in that transaction's queue, and runs
// when the execute call of its kind drains the queue. The timer calls add events to the same
// queues, so they take effect at a later drain. Lists and look-up tables are changed together, and
// each transition or change of state reports its timers to the tables. An event is owned by its
// caller until a queue accepts it, and is freed after it has run.
int retransmit_t1 = 500;
int retransmit_t2 = 4000;
// This is 64 times the default retransmit_t1 (64 * 500 = 32000) but is held as a value of its own:
// giving set_osip_timer_value a new t1 does not rescale it.
int invite_ts_exp = 32000;
int non_invite_ts_exp = 32000;

// Set from the agent's command line (option -r); the agent's own definition takes precedence.
__attribute__((weak)) int gi_disable_route_field = 0;

namespace {

// Monotonic time does not jump when the system date is set, so running timers keep their length.
// The values cannot be compared with wall-clock times such as birth_time.
void monotonic_clock(struct timeval* now) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    now->tv_sec = ts.tv_sec;
    now->tv_usec = ts.tv_nsec / 1000;
}

// Timer scans and the sleep time read time through this pointer, so a replacement clock moves them
// together.
osip_clock_fn g_clock = &monotonic_clock;
// Shared by all stacks in the process. Counting starts at 1, while a freshly parsed or outgoing
// event carries id 0 until it is tied to a transaction.
int g_transaction_counter = 1;
int g_stack_refs = 0;

// An unknown kind gives null here, whereas table_of_kind treats it as NIST. osip_transaction_init
// therefore settles ctx_type before it asks for the list.
osip_list_t* list_of(osip_t* osip, int kind) {
    switch (kind) {
        case ICT:
            return &osip->ict_transactions;
        case IST:
            return &osip->ist_transactions;
        case NICT:
            return &osip->nict_transactions;
        case NIST:
            return &osip->nist_transactions;
        default:
            return nullptr;
    }
}

sipstack::fsm_table table_of_kind(int kind) {
    switch (kind) {
        case ICT:
            return sipstack::ict_fsm();
        case IST:
            return sipstack::ist_fsm();
        case NICT:
            return sipstack::nict_fsm();
        default:
            return sipstack::nist_fsm();
    }
}

// Events that a transition adds to this same queue run in the same loop. The transaction is read
// again after each event, so a transition must not delete it.
void run_queue(osip_transaction_t* tr) {
    while (auto* evt = static_cast<osip_event_t*>(osip_fifo_tryget(tr->transactionff)))
        osip_transaction_execute(tr, evt);
}

// Only the transactions with queued events are visited, in list order.
int execute_list(osip_t* osip, int kind) {
    if (osip == nullptr) return -1;
    if (sipstack::index_drain(osip, kind, &run_queue)) return 0;
    for (__node_t* node = list_of(osip, kind)->node; node != nullptr; node = node->next)
        run_queue(static_cast<osip_transaction_t*>(node->element));
    return 0;
}

bool queue_empty(osip_transaction_t* tr) {
    return osip_fifo_size(tr->transactionff) == 0;
}

// Takes over the event in either case: a full queue refuses it and it is freed here. A null event,
// meaning no timer was due, is ignored.
void queue_event(osip_transaction_t* tr, osip_event_t* evt) {
    if (evt != nullptr && osip_transaction_add_event(tr, evt) != 0) osip_event_free(evt);
}

// These range tests rely on the order of the event types: requests come first in the received
// block and statuses follow up to RCV_STATUS_3456XX. A new type has to be placed with that in
// mind.
bool is_request_event(int type) {
    return type >= RCV_REQINVITE && type <= RCV_REQUEST;
}
bool is_incoming(int type) {
    return type >= RCV_REQINVITE && type <= RCV_STATUS_3456XX;
}
bool is_outgoing(int type) {
    return type >= SND_REQINVITE && type <= SND_STATUS_3456XX;
}

// The first transaction of the list that the event belongs to, by a walk.
osip_transaction_t* search(osip_list_t* list, osip_event_t* evt) {
    osip_message_t* msg = evt->sip;
    for (__node_t* node = list->node; node != nullptr; node = node->next) {
        auto* tr = static_cast<osip_transaction_t*>(node->element);
        bool hit = false;
        // Received requests also satisfy is_incoming, so they must be tested first or they would
        // be matched by the rules for responses.
        if (is_request_event(evt->type))
            hit = sipstack::server_match(tr, msg);
        else if (is_incoming(evt->type))
            hit = sipstack::client_match(tr, msg);
        else
            hit = tr->transactionid == evt->transactionid;
        if (hit) return tr;
    }
    return nullptr;
}

// Checks the event, works out which of the four kinds it belongs to, then looks only among the
// transactions of that kind. With consume set, the event is also queued. If the queue refuses it
// the result is null, as for no match, and the event stays with the caller.
osip_transaction_t* find(osip_t* osip, osip_event_t* evt, bool consume) {
    if (osip == nullptr || evt == nullptr || evt->sip == nullptr || evt->sip->cseq == nullptr ||
        evt->sip->cseq->method == nullptr)
        return nullptr;
    osip_message_t* msg = evt->sip;
    // An ACK counts with INVITE because it belongs to the INVITE server transaction. Other
    // methods, CANCEL included, go to the non-INVITE kinds.
    bool invite_like =
        std::strcmp(msg->cseq->method, "INVITE") == 0 || std::strcmp(msg->cseq->method, "ACK") == 0;
    bool request = msg->status_code == 0;
    int kind;
    // A response travels against its request, so direction and message type together give the
    // side. A received 200 with CSeq INVITE belongs to our client transaction (ICT), a 200 we send
    // for an INVITE belongs to IST, and a received BYE request belongs to NIST.
    if (is_incoming(evt->type))
        kind = request ? (invite_like ? IST : NIST) : (invite_like ? ICT : NICT);
    else if (is_outgoing(evt->type))
        kind = request ? (invite_like ? ICT : NICT) : (invite_like ? IST : NIST);
    else
        return nullptr;
    osip_transaction_t* tr = osip->index != nullptr ? sipstack::index_find(osip, kind, evt)
                                                    : search(list_of(osip, kind), evt);
    if (tr != nullptr && consume && osip_transaction_add_event(tr, evt) != 0) return nullptr;
    return tr;
}

// The far future of the sleep time: the time to wait with no timer running.
constexpr time_t far_seconds = 22896000;

// A scan of one kind: each transaction whose earliest timer is due is asked as step gives, in
// list order. The others cannot have a due timer and are not visited; without tables the whole
// list is walked.
template <typename Step>
void scan_kind(osip_t* osip, int kind, Step step) {
    if (osip == nullptr) return;
    struct timeval now;
    osip_gettimeofday(&now);
    // The due transactions are collected before any is asked, so the events that step queues
    // cannot disturb the table while it is being read. The pointers stay valid only as long as
    // step deletes no transaction.
    std::vector<osip_transaction_t*> due;
    if (sipstack::index_take_due(osip, kind, now, &due)) {
        for (osip_transaction_t* tr : due) step(tr);
        return;
    }
    for (__node_t* node = list_of(osip, kind)->node; node != nullptr; node = node->next)
        step(static_cast<osip_transaction_t*>(node->element));
}

}  // namespace

// Null restores the monotonic clock. Expiry times already stored are not converted, so a clock
// with another origin should be set before timers start.
void osip_set_clock(osip_clock_fn fn) {
    g_clock = fn != nullptr ? fn : &monotonic_clock;
}
void osip_gettimeofday(struct timeval* now) {
    g_clock(now);
}

// Adds ms, which may be negative, and keeps tv_usec within 0..999999. For 10.900000 plus 250 ms,
// us is 1150000, which gives 11.150000.
void add_gettimeofday(struct timeval* atv, int ms) {
    // Widened before the multiplication, since ms * 1000 would overflow an int from about 2.1
    // million ms, some 36 minutes.
    long long us = static_cast<long long>(atv->tv_usec) + static_cast<long long>(ms) * 1000;
    atv->tv_sec += static_cast<time_t>(us / 1000000);
    atv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    // Division truncates toward zero, so a negative sum leaves a negative remainder. For 10.100000
    // minus 300 ms, us is -200000: the seconds stay 10 and tv_usec is -200000, which the borrow
    // turns into 9.800000.
    if (atv->tv_usec < 0) {
        atv->tv_usec += 1000000;
        atv->tv_sec -= 1;
    }
}

// Lowers tv1 to tv2 if tv2 is earlier. A tv_sec of -1 marks a timer that is not running; without
// the check it would compare as the earliest of all.
void min_timercmp(struct timeval* tv1, struct timeval* tv2) {
    if (tv2->tv_sec == -1) return;
    if (timercmp(tv1, tv2, >)) *tv1 = *tv2;
}

// Zero or a negative value leaves a setting as it is, so single values can be changed. Note the
// argument order: the non-INVITE time comes before the INVITE time, while the printed line has
// them the other way round.
void set_osip_timer_value(int t1, int t2, int non_invite, int invite) {
    if (t1 > 0) retransmit_t1 = t1;
    if (t2 > 0) retransmit_t2 = t2;
    if (non_invite > 0) non_invite_ts_exp = non_invite;
    if (invite > 0) invite_ts_exp = invite;
    std::printf("t1=%d t2=%d iv_ts=%d non_iv_ts=%d\n", retransmit_t1, retransmit_t2, invite_ts_exp,
                non_invite_ts_exp);
    std::fflush(stdout);
}

// On failure after the allocation the output is null and the stack reference count is untouched,
// because the reference is taken as the last step.
int osip_init(osip_t** out) {
    if (out == nullptr) return -1;
    *out = new (std::nothrow) osip_t;
    if (*out == nullptr) return -1;
    osip_list_init(&(*out)->ict_transactions);
    osip_list_init(&(*out)->ist_transactions);
    osip_list_init(&(*out)->nict_transactions);
    osip_list_init(&(*out)->nist_transactions);
    (*out)->index = sipstack::index_new();
    if ((*out)->index == nullptr) {
        delete *out;
        *out = nullptr;
        return -1;
    }
    osip_global_ref_up();
    return 0;
}

// Transactions should be freed before this call: each keeps a pointer to the stack in config, and
// osip_transaction_free follows it to unlink the transaction. What is still in the lists is only
// unlinked here.
void osip_release(osip_t* osip) {
    if (osip == nullptr) return;
    // The four kinds are the values 0 to 3, which also index the kill and transport error callback
    // arrays.
    for (int k = 0; k < 4; ++k) {
        osip_list_t* l = list_of(osip, k);
        while (!osip_list_eol(l, 0)) osip_list_remove(l, 0);
    }
    sipstack::index_free(osip->index);
    delete osip;
    osip_global_ref_down();
}

void osip_set_application_context(osip_t* osip, void* context) {
    if (osip != nullptr) osip->application_context = context;
}
void* osip_get_application_context(osip_t* osip) {
    return osip != nullptr ? osip->application_context : nullptr;
}

// A null callback switches the notification off, since the callers below test for it. An id out of
// range is refused before it can index the array.
int osip_set_message_callback(osip_t* osip, int id, osip_message_cb_t cb) {
    if (osip == nullptr || id < 0 || id >= OSIP_MESSAGE_CALLBACK_COUNT) return -1;
    osip->msg_callbacks[id] = cb;
    return 0;
}
int osip_set_kill_transaction_callback(osip_t* osip, int kind, osip_kill_transaction_cb_t cb) {
    if (osip == nullptr || kind < 0 || kind > 3) return -1;
    osip->kill_callbacks[kind] = cb;
    return 0;
}
int osip_set_transport_error_callback(osip_t* osip, int kind, osip_transport_error_cb_t cb) {
    if (osip == nullptr || kind < 0 || kind > 3) return -1;
    osip->tp_error_callbacks[kind] = cb;
    return 0;
}
void osip_set_cb_send_message(osip_t* osip, osip_send_message_cb_t cb) {
    if (osip != nullptr) osip->cb_send_message = cb;
}
void osip_set_server_transaction_limit(osip_t* osip, int limit) {
    sipstack::index_set_server_limit(osip, limit);
}

// Silently does nothing when the transaction has no stack, the id is out of range or no callback
// is set, so the state machines can report without checking first.
void __osip_message_callback(int id, osip_transaction_t* tr, osip_message_t* msg) {
    if (tr == nullptr || tr->config == nullptr || id < 0 || id >= OSIP_MESSAGE_CALLBACK_COUNT)
        return;
    if (tr->config->msg_callbacks[id] != nullptr) tr->config->msg_callbacks[id](id, tr, msg);
}
void __osip_kill_transaction_callback(int kind, osip_transaction_t* tr) {
    if (tr == nullptr || tr->config == nullptr || kind < 0 || kind > 3) return;
    if (tr->config->kill_callbacks[kind] != nullptr) tr->config->kill_callbacks[kind](kind, tr);
}
void __osip_transport_error_callback(int kind, osip_transaction_t* tr, int error) {
    if (tr == nullptr || tr->config == nullptr || kind < 0 || kind > 3) return;
    if (tr->config->tp_error_callbacks[kind] != nullptr)
        tr->config->tp_error_callbacks[kind](kind, tr, error);
}

// Returns -1 for a null stack and otherwise 0, whether or not events ran. The same holds for the
// three calls below.
int osip_ict_execute(osip_t* osip) {
    return execute_list(osip, ICT);
}
int osip_ist_execute(osip_t* osip) {
    return execute_list(osip, IST);
}
int osip_nict_execute(osip_t* osip) {
    return execute_list(osip, NICT);
}
int osip_nist_execute(osip_t* osip) {
    return execute_list(osip, NIST);
}

// Asks each due transaction for its timers in a fixed order and queues at most one event per scan.
// The timeout (timer B) comes before the retransmission (timer A), so a transaction that has run
// out of time ends rather than sending once more.
void osip_timers_ict_execute(osip_t* osip) {
    scan_kind(osip, ICT, [](osip_transaction_t* tr) {
        // An event already waiting may change the state and with it the timers that apply, so it
        // has to run first. The scans of the other kinds make no such check.
        if (!queue_empty(tr)) return;
        osip_event_t* evt =
            __osip_ict_need_timer_b_event(tr->ict_context, tr->state, tr->transactionid);
        if (evt == nullptr)
            evt = __osip_ict_need_timer_a_event(tr->ict_context, tr->state, tr->transactionid);
        if (evt == nullptr)
            evt = __osip_ict_need_timer_d_event(tr->ict_context, tr->state, tr->transactionid);
        queue_event(tr, evt);
    });
}

void osip_timers_ist_execute(osip_t* osip) {
    scan_kind(osip, IST, [](osip_transaction_t* tr) {
        osip_event_t* evt =
            __osip_ist_need_timer_i_event(tr->ist_context, tr->state, tr->transactionid);
        if (evt == nullptr)
            evt = __osip_ist_need_timer_h_event(tr->ist_context, tr->state, tr->transactionid);
        if (evt == nullptr)
            evt = __osip_ist_need_timer_g_event(tr->ist_context, tr->state, tr->transactionid);
        if (evt == nullptr) evt = __osip_ist_need_reap_event(tr);
        queue_event(tr, evt);
    });
}

// Same order as for INVITE clients: K, which ends a completed transaction, and F, the timeout, go
// ahead of the retransmission timer E.
void osip_timers_nict_execute(osip_t* osip) {
    scan_kind(osip, NICT, [](osip_transaction_t* tr) {
        osip_event_t* evt =
            __osip_nict_need_timer_k_event(tr->nict_context, tr->state, tr->transactionid);
        if (evt == nullptr)
            evt = __osip_nict_need_timer_f_event(tr->nict_context, tr->state, tr->transactionid);
        if (evt == nullptr)
            evt = __osip_nict_need_timer_e_event(tr->nict_context, tr->state, tr->transactionid);
        queue_event(tr, evt);
    });
}

// A non-INVITE server transaction has only timer J, which ends it after its final answer. It
// repeats that answer only when the request comes again, so there is no retransmission timer to
// ask.
void osip_timers_nist_execute(osip_t* osip) {
    scan_kind(osip, NIST, [](osip_transaction_t* tr) {
        osip_event_t* evt =
            __osip_nist_need_timer_j_event(tr->nist_context, tr->state, tr->transactionid);
        if (evt == nullptr) evt = __osip_nist_need_reap_event(tr);
        queue_event(tr, evt);
    });
}

// Gives the time until the earliest timer as a duration, not a point in time. It is zero when a
// timer is overdue or an INVITE client has work queued, and far_seconds when no timer runs or the
// stack is null. Events queued for the other three kinds do not shorten it, so those queues must
// be drained before sleeping.
void osip_timers_gettimeout(osip_t* osip, struct timeval* out) {
    if (out == nullptr) return;
    struct timeval now;
    osip_gettimeofday(&now);
    struct timeval lower = now;
    lower.tv_sec += far_seconds;
    auto zero = [out] {
        out->tv_sec = 0;
        out->tv_usec = 0;
    };
    if (osip != nullptr) {
        // Only an INVITE client transaction with a queued event cuts the sleep short.
        if (osip->index == nullptr) {
            for (__node_t* node = osip->ict_transactions.node; node != nullptr; node = node->next)
                if (!queue_empty(static_cast<osip_transaction_t*>(node->element))) return zero();
        } else if (sipstack::index_ict_pending(osip)) {
            return zero();
        }
        sipstack::index_fold_earliest(osip, &lower);
        if (timercmp(&now, &lower, >)) return zero();
    }
    long long sec = static_cast<long long>(lower.tv_sec) - now.tv_sec;
    long long usec = static_cast<long long>(lower.tv_usec) - now.tv_usec;
    // Borrows a second when the microseconds go negative. From now 100.900000 to a timer at
    // 102.100000 the difference is 2 s and -800000 us, which becomes 1.200000.
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    if (sec < 0) return zero();
    if (usec >= 1000000) {
        usec -= 1000000;
        sec += 1;
    }
    out->tv_sec = static_cast<time_t>(sec);
    out->tv_usec = static_cast<suseconds_t>(usec);
}

// Unlinks the transaction from the list of its ctx_type and from the tables, without freeing it.
// Returns -1 if it is not in the list. The search compares ids and walks the list, so the cost
// grows with its length.
int osip_remove_transaction(osip_t* osip, osip_transaction_t* tr) {
    if (osip == nullptr || tr == nullptr) return -1;
    osip_list_t* list = list_of(osip, tr->ctx_type);
    if (list == nullptr) return -1;
    // The list removes by position, so i has to advance together with node.
    int i = 0;
    for (__node_t* node = list->node; node != nullptr; node = node->next, ++i) {
        auto* t = static_cast<osip_transaction_t*>(node->element);
        if (t->transactionid == tr->transactionid) {
            osip_list_remove(list, i);
            // The tables are updated after the unlinking, as index_remove expects, and t is still
            // valid because removal from the list does not delete the element.
            sipstack::index_remove(osip, t);
            return 0;
        }
    }
    return -1;
}

namespace {
// Refuses a transaction of another kind, so a caller cannot remove an ICT through the IST call.
int remove_kind(osip_t* osip, osip_transaction_t* tr, int kind) {
    if (tr == nullptr || tr->ctx_type != kind) return -1;
    return osip_remove_transaction(osip, tr);
}
// Appends at the end, which gives the list its order of creation. The kind should equal the
// transaction's ctx_type, because removal finds the list by ctx_type alone.
int add_kind(osip_t* osip, osip_transaction_t* tr, int kind) {
    if (osip == nullptr || tr == nullptr) return -1;
    if (osip_list_add(list_of(osip, kind), tr, -1) < 0) return -1;
    sipstack::index_add(osip, tr);
    return 0;
}
}  // namespace

int __osip_remove_ict_transaction(osip_t* osip, osip_transaction_t* tr) {
    return remove_kind(osip, tr, ICT);
}
int __osip_remove_ist_transaction(osip_t* osip, osip_transaction_t* tr) {
    return remove_kind(osip, tr, IST);
}
int __osip_remove_nict_transaction(osip_t* osip, osip_transaction_t* tr) {
    return remove_kind(osip, tr, NICT);
}
int __osip_remove_nist_transaction(osip_t* osip, osip_transaction_t* tr) {
    return remove_kind(osip, tr, NIST);
}
int __osip_add_ict(osip_t* osip, osip_transaction_t* tr) {
    return add_kind(osip, tr, ICT);
}
int __osip_add_ist(osip_t* osip, osip_transaction_t* tr) {
    return add_kind(osip, tr, IST);
}
int __osip_add_nict(osip_t* osip, osip_transaction_t* tr) {
    return add_kind(osip, tr, NICT);
}
int __osip_add_nist(osip_t* osip, osip_transaction_t* tr) {
    return add_kind(osip, tr, NIST);
}

void osip_global_load() {
    sipstack::ensure_parser_table();
}
void osip_global_unload() {}
// Counts live stacks. The parser table is prepared on the step from 0 to 1, before the first stack
// parses anything.
int osip_global_ref_up() {
    if (g_stack_refs++ == 0) osip_global_load();
    return g_stack_refs;
}
int osip_global_ref_down() {
    // The test for a positive count keeps surplus calls from driving it below zero, which would
    // make a later osip_global_ref_up miss the load.
    if (g_stack_refs > 0 && --g_stack_refs == 0) osip_global_unload();
    return g_stack_refs;
}

// The lock and unlock calls only report success and take no lock. Nothing here guards the lists,
// queues or counters, so calls must come from one thread at a time.
int osip_ict_lock(osip_t*) {
    return 0;
}
int osip_ict_unlock(osip_t*) {
    return 0;
}
int osip_ist_lock(osip_t*) {
    return 0;
}
int osip_ist_unlock(osip_t*) {
    return 0;
}
int osip_nict_lock(osip_t*) {
    return 0;
}
int osip_nict_unlock(osip_t*) {
    return 0;
}
int osip_nist_lock(osip_t*) {
    return 0;
}
int osip_nist_unlock(osip_t*) {
    return 0;
}

// --- transactions ----------------------------------------------------------------------------

int osip_transaction_init(osip_transaction_t** out, int kind, osip_t* osip,
                          osip_message_t* request) {
    if (out == nullptr) return -1;
    *out = nullptr;
    // The Call-ID is checked before an id is taken, so a request without one uses up no number,
    // while one lacking Via, From, To or CSeq does.
    if (osip == nullptr || request == nullptr || request->call_id == nullptr ||
        request->call_id->number == nullptr)
        return -1;
    // An id is taken by every creation that gets this far, even one that fails below.
    const int id = g_transaction_counter++;
    // A transaction needs the five headers that identify it.
    auto* via = static_cast<osip_via_t*>(osip_list_get(&request->vias, 0));
    if (via == nullptr || request->from == nullptr || request->to == nullptr ||
        request->cseq == nullptr)
        return -1;
    auto* tr = new (std::nothrow) osip_transaction_t;
    if (tr == nullptr) return -1;
    tr->birth_time = time(nullptr);
    tr->transactionid = id;
    // The chain stops at the first clone that fails. The transaction holds its own copies of these
    // headers, so matching does not depend on how long the request lives.
    bool ok = osip_via_clone(via, &tr->topvia) == 0 &&
              osip_from_clone(request->from, &tr->from) == 0 &&
              osip_to_clone(request->to, &tr->to) == 0 &&
              osip_call_id_clone(request->call_id, &tr->callid) == 0 &&
              osip_cseq_clone(request->cseq, &tr->cseq) == 0;
    tr->config = osip;
    tr->ctx_type = kind;
    tr->transactionff = new (std::nothrow) osip_fifo_t;
    ok = ok && tr->transactionff != nullptr;
    if (ok) {
        switch (kind) {
            case ICT:
                tr->state = ICT_PRE_CALLING;
                ok = sipstack::ict_init_context(&tr->ict_context, request) == 0;
                break;
            case IST:
                tr->state = IST_PRE_PROCEEDING;
                ok = sipstack::ist_init_context(&tr->ist_context, request) == 0;
                break;
            case NICT:
                tr->state = NICT_PRE_TRYING;
                ok = sipstack::nict_init_context(&tr->nict_context, request) == 0;
                break;
            // Any other kind becomes a NIST, and ctx_type is corrected to match so that the list,
            // the state table and later removal agree.
            default:
                tr->ctx_type = NIST;
                tr->state = NIST_PRE_TRYING;
                ok = sipstack::nist_init_context(&tr->nist_context, request) == 0;
                break;
        }
    }
    // A failed transaction is released with osip_transaction_free2 because it is in no list yet.
    // Only one that was appended enters the tables.
    if (!ok || osip_list_add(list_of(osip, tr->ctx_type), tr, -1) < 0) {
        osip_transaction_free2(tr);
        return -1;
    }
    sipstack::index_add(osip, tr);
    *out = tr;
    return 0;
}

// Unlinks and then deletes. The result of the removal is ignored, so a transaction already
// unlinked can be freed this way too while its stack still exists.
int osip_transaction_free(osip_transaction_t* tr) {
    if (tr == nullptr) return -1;
    osip_remove_transaction(tr->config, tr);
    return osip_transaction_free2(tr);
}

// Deletes the transaction with everything it owns but does not unlink it. The caller must already
// have removed it from its list and the tables, or they would keep a dangling pointer.
int osip_transaction_free2(osip_transaction_t* tr) {
    if (tr == nullptr) return -1;
    sipstack::ict_free_context(tr->ict_context);
    sipstack::ist_free_context(tr->ist_context);
    sipstack::nict_free_context(tr->nict_context);
    sipstack::nist_free_context(tr->nist_context);
    if (tr->transactionff != nullptr) {
        // Events that never ran are freed here along with their messages, because osip_fifo_free
        // does not touch the elements.
        while (auto* evt = static_cast<osip_event_t*>(osip_fifo_tryget(tr->transactionff)))
            osip_event_free(evt);
        osip_fifo_free(tr->transactionff);
    }
    if (tr->orig_request != nullptr) osip_message_free(tr->orig_request);
    if (tr->last_response != nullptr) osip_message_free(tr->last_response);
    if (tr->ack != nullptr) osip_message_free(tr->ack);
    if (tr->topvia != nullptr) osip_via_free(tr->topvia);
    if (tr->from != nullptr) osip_from_free(tr->from);
    if (tr->to != nullptr) osip_to_free(tr->to);
    if (tr->callid != nullptr) osip_call_id_free(tr->callid);
    if (tr->cseq != nullptr) osip_cseq_free(tr->cseq);
    delete tr;
    return 0;
}

// On success the queue owns the event. On -1, for instance when the queue is full, the caller
// still owns it, though its transactionid has already been set.
int osip_transaction_add_event(osip_transaction_t* tr, osip_event_t* evt) {
    if (tr == nullptr || evt == nullptr) return -1;
    evt->transactionid = tr->transactionid;
    if (osip_fifo_add(tr->transactionff, evt) != 0) return -1;
    // Without this mark the drain, which visits only marked transactions, would leave the event
    // lying in the queue.
    sipstack::index_mark_pending(tr);
    return 0;
}

// Runs one event and frees it along with its message, whether or not a transition matched. A
// handler that wants to keep the message must therefore detach it from the event. Returns 0 for
// KILL_TRANSACTION, which never reaches the state machine, and 1 for other events.
int osip_transaction_execute(osip_transaction_t* tr, osip_event_t* evt) {
    if (tr == nullptr || evt == nullptr) return -1;
    if (evt->type == KILL_TRANSACTION) {
        osip_event_free(evt);
        return 0;
    }
    if (sipstack::fsm_callmethod(evt->type, tr->state, table_of_kind(tr->ctx_type), evt, tr) != 0) {
        // No transition: an unexpected message is dropped.
    }
    // The transition may have started timers: the earliest of the kind takes them in.
    sipstack::index_note_timers(tr);
    osip_event_free(evt);
    return 1;
}

int osip_transaction_set_your_instance(osip_transaction_t* tr, void* instance) {
    if (tr == nullptr) return -1;
    tr->your_instance = instance;
    return 0;
}
void* osip_transaction_get_your_instance(osip_transaction_t* tr) {
    return tr != nullptr ? tr->your_instance : nullptr;
}
int osip_transaction_set_in_socket(osip_transaction_t* tr, int sock) {
    if (tr == nullptr) return -1;
    tr->in_socket = sock;
    return 0;
}
int osip_transaction_set_out_socket(osip_transaction_t* tr, int sock) {
    if (tr == nullptr) return -1;
    tr->out_socket = sock;
    return 0;
}
// The state must be changed through this call rather than by writing the field, so that the due
// order follows.
int __osip_transaction_set_state(osip_transaction_t* tr, int state) {
    if (tr == nullptr) return -1;
    tr->state = state;
    // The timers that run depend on the state.
    sipstack::index_note_timers(tr);
    return 0;
}

// Only client transactions have a destination; a server transaction gives -1. The host is a copy
// that the caller has to free, and it can be null even when 0 is returned, if no destination was
// set.
int osip_transaction_get_destination(osip_transaction_t* tr, char** host, int* port) {
    if (host == nullptr || port == nullptr) return -1;
    *host = nullptr;
    *port = 0;
    if (tr == nullptr) return -1;
    if (tr->ict_context != nullptr) {
        *host = tr->ict_context->destination != nullptr ? osip_strdup(tr->ict_context->destination)
                                                        : nullptr;
        *port = tr->ict_context->port;
        return 0;
    }
    if (tr->nict_context != nullptr) {
        *host = tr->nict_context->destination != nullptr
                    ? osip_strdup(tr->nict_context->destination)
                    : nullptr;
        *port = tr->nict_context->port;
        return 0;
    }
    return -1;
}

// Returning 0 hands the event over to the transaction. On -1 the caller keeps it and can still try
// osip_create_transaction with it.
int osip_find_transaction_and_add_event(osip_t* osip, osip_event_t* evt) {
    return find(osip, evt, true) != nullptr ? 0 : -1;
}

osip_transaction_t* osip_find_transaction(osip_t* osip, osip_event_t* evt) {
    return find(osip, evt, false);
}

// Searches just the given list and does not work out the kind, so the caller has to pass the list
// that suits the event.
osip_transaction_t* osip_transaction_find(osip_list_t* transactions, osip_event_t* evt) {
    if (transactions == nullptr || evt == nullptr || evt->sip == nullptr ||
        evt->sip->cseq == nullptr)
        return nullptr;
    return search(transactions, evt);
}

// Starts a transaction for a request, never for a response. The event is not queued, only stamped
// with the new id, so the caller still has to add it to get the transaction going.
osip_transaction_t* osip_create_transaction(osip_t* osip, osip_event_t* evt) {
    if (osip == nullptr || evt == nullptr || evt->sip == nullptr) return nullptr;
    osip_message_t* msg = evt->sip;
    if (msg->status_code != 0) return nullptr;
    if (msg->cseq == nullptr || msg->cseq->method == nullptr || msg->sip_method == nullptr)
        return nullptr;
    // A request whose CSeq names another method is malformed. It is turned away because the kind
    // below is chosen from the CSeq method.
    if (std::strcmp(msg->cseq->method, msg->sip_method) != 0) return nullptr;
    // An ACK never opens a transaction: it either belongs to an existing INVITE server transaction
    // or, after a 2xx, stands alone.
    if (std::strncmp(msg->sip_method, "ACK", 3) == 0) return nullptr;
    int kind;
    bool invite = std::strcmp(msg->cseq->method, "INVITE") == 0;
    if (is_incoming(evt->type) && is_request_event(evt->type)) {
        kind = invite ? IST : NIST;
        // A peer can grow the server lists: past their bound an answered one makes room.
        if (!sipstack::index_make_room_for_server(osip, kind)) return nullptr;
    } else if (evt->type >= SND_REQINVITE && evt->type <= SND_REQUEST) {
        kind = invite ? ICT : NICT;
    } else {
        return nullptr;
    }
    osip_transaction_t* tr = nullptr;
    if (osip_transaction_init(&tr, kind, osip, msg) != 0) return nullptr;
    evt->transactionid = tr->transactionid;
    return tr;
}

// --- events ----------------------------------------------------------------------------------

osip_event_t* __osip_event_new(int type, int transactionid) {
    auto* evt = new (std::nothrow) osip_event_t;
    if (evt == nullptr) return nullptr;
    evt->type = type;
    evt->transactionid = transactionid;
    return evt;
}

// Frees the attached message too, so an event and its message must not both be freed by the
// caller.
void osip_event_free(osip_event_t* evt) {
    if (evt == nullptr) return;
    if (evt->sip != nullptr) osip_message_free(evt->sip);
    delete evt;
}

int evt_set_type_incoming_sipmessage(osip_message_t* msg) {
    if (msg->status_code != 0) {
        if (msg->status_code >= 100 && msg->status_code <= 199) return RCV_STATUS_1XX;
        if (msg->status_code >= 200 && msg->status_code <= 299) return RCV_STATUS_2XX;
        return RCV_STATUS_3456XX;
    }
    if (std::strncmp(msg->sip_method, "INVITE", 6) == 0) return RCV_REQINVITE;
    if (std::strncmp(msg->sip_method, "ACK", 3) == 0) return RCV_REQACK;
    return RCV_REQUEST;
}

int evt_set_type_outgoing_sipmessage(osip_message_t* msg) {
    // Works by a fixed offset between the two blocks of types, so the SND_ types must stay in the
    // same order as the RCV_ ones.
    return evt_set_type_incoming_sipmessage(msg) + (SND_REQINVITE - RCV_REQINVITE);
}

// The event takes over msg, which is freed with it. When null is returned the message still
// belongs to the caller.
osip_event_t* osip_new_outgoing_sipmessage(osip_message_t* msg) {
    if (msg == nullptr) return nullptr;
    if (msg->status_code == 0 && (msg->sip_method == nullptr || msg->req_uri == nullptr))
        return nullptr;
    osip_event_t* evt = __osip_event_new(UNKNOWN_EVT, 0);
    if (evt == nullptr) return nullptr;
    evt->type = evt_set_type_outgoing_sipmessage(msg);
    evt->sip = msg;
    return evt;
}

// Returns an event that owns the parsed message, or null with nothing left to free. Text that
// parses but has neither a status code nor both a method and a URI is rejected, so typing the
// event can rely on sip_method.
osip_event_t* osip_parse(const char* buf, int length) {
    if (buf == nullptr || length < 0) return nullptr;
    osip_event_t* evt = __osip_event_new(UNKNOWN_EVT, 0);
    if (evt == nullptr) return nullptr;
    if (osip_message_init(&evt->sip) != 0) {
        delete evt;
        return nullptr;
    }
    if (osip_message_parse(evt->sip, buf, static_cast<size_t>(length)) != 0 ||
        (evt->sip->status_code == 0 &&
         (evt->sip->sip_method == nullptr || evt->sip->req_uri == nullptr))) {
        osip_event_free(evt);
        return nullptr;
    }
    evt->type = evt_set_type_incoming_sipmessage(evt->sip);
    return evt;
}

// Measures up to the first zero byte. For a body that may contain one, use the overload with a
// length.
osip_event_t* osip_parse(const char* buf) {
    if (buf == nullptr) return nullptr;
    return osip_parse(buf, static_cast<int>(std::strlen(buf)));
}

// --- queues ----------------------------------------------------------------------------------

int osip_fifo_init(osip_fifo_t* ff) {
    if (ff == nullptr) return -1;
    ff->queue.clear();
    ff->state = 2;
    return 0;
}

// Refuses when the queue is full. The element that brings the size to osip_fifo_max is still
// accepted and sets state 1; the next is turned away until osip_fifo_tryget takes one out.
int osip_fifo_add(osip_fifo_t* ff, void* el) {
    if (ff == nullptr || ff->state == 1) return -1;
    ff->queue.push_back(el);
    ff->state = static_cast<int>(ff->queue.size()) >= osip_fifo_max ? 1 : 0;
    return 0;
}

// Puts the element at the front, so it is the next one read, ahead of events already waiting. The
// limit is the same as for osip_fifo_add.
int osip_fifo_insert(osip_fifo_t* ff, void* el) {
    if (ff == nullptr || ff->state == 1) return -1;
    ff->queue.push_front(el);
    ff->state = static_cast<int>(ff->queue.size()) >= osip_fifo_max ? 1 : 0;
    return 0;
}

int osip_fifo_size(osip_fifo_t* ff) {
    return ff == nullptr ? 0 : static_cast<int>(ff->queue.size());
}

// Never waits: an empty queue gives null, which ends the drain loops. Taking an element always
// clears the full state.
void* osip_fifo_tryget(osip_fifo_t* ff) {
    if (ff == nullptr || ff->queue.empty()) return nullptr;
    void* el = ff->queue.front();
    ff->queue.pop_front();
    ff->state = ff->queue.empty() ? 2 : 0;
    return el;
}

// Deletes the queue only. The elements are untyped pointers it cannot free, so they have to be
// taken out first.
void osip_fifo_free(osip_fifo_t* ff) {
    delete ff;
}
