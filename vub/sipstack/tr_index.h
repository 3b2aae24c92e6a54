// Look-up tables of the stack's transaction lists: matching an incoming message by its branch
// (or Call-ID) and an outgoing one by its transaction id without walking the lists, the
// transactions of each kind in the order their timers fall due, and the bound on live server
// transactions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vub/sipstack/osip.h"

namespace sipstack {

struct tr_index;

tr_index* index_new();
void index_free(tr_index* index);

// Kept in step with the lists: called after a transaction was appended to the list of its kind
// and after it was unlinked from it.
void index_add(osip_t* osip, osip_transaction_t* tr);
void index_remove(osip_t* osip, osip_transaction_t* tr);

// The first transaction of the list of kind that the event belongs to (the rules of
// osip_find_transaction), or null.
osip_transaction_t* index_find(osip_t* osip, int kind, osip_event_t* evt);

// The matching rules themselves, for a walk over a list.
bool client_match(osip_transaction_t* tr, osip_message_t* response);
bool server_match(osip_transaction_t* tr, osip_message_t* request);

// The due order of each kind: every transaction with a running timer, by the expiry of its
// earliest one. index_note_timers takes in the transaction's timers as they are now; it is
// called whenever a transition or a change of state may have started or stopped one.
void index_note_timers(osip_transaction_t* tr);
void transaction_earliest(osip_transaction_t* tr, struct timeval* lower);
// The transactions of kind whose earliest timer expired before now, in list order; the walk
// stops at the first one not yet due. False when the stack has no tables (the caller walks the
// list).
bool index_take_due(osip_t* osip, int kind, const struct timeval& now,
                    std::vector<osip_transaction_t*>* out);
void index_fold_earliest(osip_t* osip, struct timeval* lower);
// For tests and statistics: the transactions of kind with a running timer, and how many
// transactions the timer scans of kind have visited so far.
std::size_t index_timed_count(osip_t* osip, int kind);
std::uint64_t index_scan_visits(osip_t* osip, int kind);

// Transactions with queued events, per kind in list order: the drain visits only these, and
// the sleep time asks only whether an INVITE client transaction has one.
void index_mark_pending(osip_transaction_t* tr);
// Drains the queues of one kind as a walk of the list in order would, running each event
// with run; false when the stack has no tables (the caller walks the list).
bool index_drain(osip_t* osip, int kind, void (*run)(osip_transaction_t*));
bool index_ict_pending(osip_t* osip);

// Live server transactions of each kind are bounded: at the limit the oldest one whose final
// answer was sent is ended (without sending anything) to make room for a new request of that
// kind; with none such the request gets no transaction. Ended ones waiting for their removal
// count up to twice the limit.
bool index_make_room_for_server(osip_t* osip, int kind);
void index_set_server_limit(osip_t* osip, int limit);
inline constexpr int default_server_limit = 256;

}  // namespace sipstack
