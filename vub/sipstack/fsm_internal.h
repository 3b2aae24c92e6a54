// Shared by the transaction files: transition tables and send helpers.
#pragma once

#include "vub/sipstack/osip.h"

namespace sipstack {

using action_fn = void (*)(osip_transaction_t*, osip_event_t*);

struct transition {
    int state;
    int type;
    action_fn action;
};

struct fsm_table {
    const transition* rows;
    int count;
};

fsm_table ict_fsm();
fsm_table ist_fsm();
fsm_table nict_fsm();
fsm_table nist_fsm();

// Calls the action of the first transition with the given state and type; -1 when none.
int fsm_callmethod(int type, int state, fsm_table table, osip_event_t* evt, osip_transaction_t* tr);

int ict_init_context(osip_ict_t** out, osip_message_t* invite);
int ist_init_context(osip_ist_t** out, osip_message_t* invite);
int nict_init_context(osip_nict_t** out, osip_message_t* request);
int nist_init_context(osip_nist_t** out, osip_message_t* request);
void ict_free_context(osip_ict_t*);
void ist_free_context(osip_ist_t*);
void nict_free_context(osip_nict_t*);
void nist_free_context(osip_nist_t*);

// True when the transport of the request's top Via is reliable (TCP).
int top_via_reliability(osip_message_t* msg);  // 1 reliable, 0 unreliable, -1 no Via/protocol

// A timer that does not run.
inline void timer_stop(struct timeval* tv) {
    tv->tv_sec = -1;
    tv->tv_usec = 0;
}
bool timer_due(const struct timeval* expiry);

}  // namespace sipstack
