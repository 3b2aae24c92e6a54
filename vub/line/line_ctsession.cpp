/*
 * Drives call transfers through state tables: ct_session_post hands an event to the state engine,
 * and the handler in the matching row tells the transferor, gives a call back to the line or ends
 * one. A call that leaves the session has its slot set to null, so whatever still sits in
 * first_call or second_call belongs to the session. Handlers that settle a transfer arm the
 * release timer instead of freeing the session themselves. That timer ends the remaining calls and
 * deletes the record.
 */
#include "vub/line/line_ctsession.h"

#include <algorithm>
#include <new>

#include "vub/core/app.h"
#include "vub/core/debug.h"
#include "vub/core/ktimer.h"
#include "vub/line/line.h"
#include "vub/line/line_callctl.h"
#include "vub/line/line_cdr.h"
#include "vub/line/line_events.h"
#include "vub/line/line_multi.h"
#include "vub/line/line_ui.h"
#include "vub/phone/callctnotify.h"
#include "vub/phone/callmedia.h"
#include "vub/phone/callobj.h"
#include "vub/sipstack/dialog.h"

namespace {

CtSession* as_session(void* object) {
    return static_cast<CtSession*>(object);
}

// Closes the call's media, takes it out of every place of its line and frees it. The call may
// still be the line's current call (the first call of a kind-1 session is).
void forget_and_destroy(line* l, PhoneCall* call) {
    if (call == nullptr) return;
    // The call's own owner comes before l, because it is that line's lists the call has to leave.
    line* owner = call->owner != nullptr ? call->owner : l;
    // With no line there is no list to clean, so the media is closed and the call freed directly.
    if (owner == nullptr) {
        call_close_media(*call);
        call_destroy(call);
        return;
    }
    line_drop_call(owner, call);
}

// The session's call handed back to its line: an idle line takes it as its current call (and
// rings for it); a line that does something else meanwhile keeps it held in its list, where
// the user can take it back, and keeps its own current call.
void hand_back(line* l, PhoneCall* call) {
    // A call that is already current stays as it is; listing it as held too would put it in two
    // places of the line.
    if (l == nullptr || call == nullptr || l->current_call == call) return;
    if (l->current_call == nullptr && (l->state == LS_IDLE || l->state == LS_IDLE_IN_HELD)) {
        l->current_call = call;
        return;
    }
    call->is_pending = CALL_ROLE_HELD;
    line_put_last(l, call);
    line_show_pending_call(l);
}

int notify_transferor(CtSession* ct, const char* sipfrag) {
    return g_line_call_ops.notify(ct_session_line(ct), ct->first_call, sipfrag);
}

// ---- handlers ---------------------------------------------------------------------------------

int on_ct_connecting_remote_ringing(void*) {
    // Ringing needs no work beyond the change of state, but that change matters: a busy answer is
    // then taken by on_ct_remote_ringing_remote_busy.
    return 0;
}

int on_ct_connecting_remote_busy(void* object) {
    CtSession* ct = as_session(object);
    if (ct->first_call == nullptr) {
        kdebug("first call is null!");
        return -1;
    }
    // The transferor is told while first_call is still set, since the NOTIFY travels on that call.
    // If it fails, the session keeps the call.
    if (notify_transferor(ct, CT_SIPFRAG_BUSY) != 0) return -1;
    PhoneCall* first = ct->first_call;
    // Emptied before the call is handed back, or the release timer would send a BYE on a call the
    // line has again.
    ct->first_call = nullptr;
    hand_back(ct_session_line(ct), first);
    ct_session_arm_release(ct, CT_SESSION_RELEASE_MS);
    return 0;
}

int on_ct_remote_ringing_remote_answer(void* object) {
    CtSession* ct = as_session(object);
    if (ct->first_call == nullptr) {
        kdebug("first call is null!");
        return -1;
    }
    if (ct->second_call == nullptr) {
        kdebug("second call is null!");
        return -1;
    }
    line* l = ct_session_line(ct);
    if (notify_transferor(ct, CT_SIPFRAG_OK) != 0) return -1;
    // The SIP side acknowledges every 2xx of a session's call itself, whatever the session
    // makes of it: a second ACK here would repeat it.
    PhoneCall* call = ct->second_call;
    // From here the line owns the call; left in the slot, it would be ended by the release timer
    // while the user talks on it.
    ct->second_call = nullptr;
    if (l != nullptr) {
        // The call to the transferor stays with the session (the release timer ends it); the
        // line talks on the new call from now on.
        std::erase(l->calls, static_cast<void*>(call));
        l->current_call = call;
        g_line_call_ops.init_media(l, call, 0, l->state == LS_HELD ? 1 : 0);
        line_post(l, LNE_RETRIEVE);
        // Set before LNE_REFRESH is posted, because on_connected_lne_refresh works out the talk
        // time from it.
        call->start_time = line_now();
        line_post(l, LNE_REFRESH);
    }
    ct_session_arm_release(ct, CT_SESSION_RELEASE_MS);
    return 0;
}

// Gives 0 even when the shared handler returns -1, whereas the row for the ringing state passes
// that result on.
int on_ct_connecting_remote_answer(void* object) {
    (void)on_ct_remote_ringing_remote_answer(object);
    return 0;
}

int on_ct_connecting_first_call_end(void* object) {
    CtSession* ct = as_session(object);
    if (ct->second_call == nullptr) {
        kdebug("second call is null!");
        return -1;
    }
    line* l = ct_session_line(ct);
    PhoneCall* second = ct->second_call;
    ct->second_call = nullptr;
    // The slot is already empty, so a CANCEL that cannot go out must free the call here; nothing
    // else would find it through the session.
    if (g_line_call_ops.cancel(l, second) != 0) forget_and_destroy(l, second);
    ct_session_arm_release(ct, CT_SESSION_RELEASE_MS);
    return 0;
}

int on_ct_remote_ringing_first_call_end(void* object) {
    (void)on_ct_connecting_first_call_end(object);
    return 0;
}

int on_ct_remote_ringing_remote_busy(void* object) {
    CtSession* ct = as_session(object);
    if (ct->first_call == nullptr) {
        kdebug("first_call is null!");
        return -1;
    }
    line* l = ct_session_line(ct);
    // The UI learns the target's user part before the NOTIFY is tried, so "REPLACE" goes out even
    // if that fails.
    if (ct->second_call != nullptr && ct->second_call->dialog != nullptr && l != nullptr)
        line_ui_cmdf(l, "REPLACE %s", call_get_user_name(ct->second_call).c_str());
    if (notify_transferor(ct, CT_SIPFRAG_BUSY) != 0) return -1;
    // Unlike the busy case before ringing, both slots stay filled and first_call is not handed
    // back: the release timer ends both calls, here without the usual delay.
    ct_session_arm_release(ct, 0);
    if (l != nullptr) line_post(l, LNE_REMOTE_BUSY);
    return 0;
}

// A 2xx to a REFER only says that the request was accepted; the outcome comes by NOTIFY, so the
// session moves on to wait for it.
int on_ct_waiting_refer_response_success(void*) {
    return 0;
}

int on_ct_waiting_notify_success(void* object) {
    CtSession* ct = as_session(object);
    if (ct->first_call == nullptr) {
        kdebug("no first call!");
        return -1;
    }
    // When the BYE cannot be sent, the call stays in its slot and no release is armed.
    if (g_line_call_ops.bye(ct_session_line(ct), ct->first_call) != 0) return -1;
    // The BYE ended the call and took it out of the session already.
    ct->first_call = nullptr;
    // A second call still in the session is left to the release timer.
    ct_session_arm_release(ct, CT_SESSION_RELEASE_MS);
    return 0;
}

int on_ct_waiting_notify_failed(void* object) {
    CtSession* ct = as_session(object);
    if (ct->first_call == nullptr) {
        kdebug("no first call!");
        return -1;
    }
    line* l = ct_session_line(ct);
    PhoneCall* first = ct->first_call;
    // The original call goes back to the line and the call to the target is ended, so a failed
    // transfer leaves the user with the first party.
    ct->first_call = nullptr;
    hand_back(l, first);
    if (ct->second_call != nullptr) {
        PhoneCall* second = ct->second_call;
        ct->second_call = nullptr;
        if (g_line_call_ops.bye(l, second) != 0) forget_and_destroy(l, second);
    }
    // Posted after hand_back, so the line's current call or held list already contains the
    // returned call when the event is handled.
    if (l != nullptr) line_post(l, LNE_LOCAL_RING);
    ct_session_arm_release(ct, CT_SESSION_RELEASE_MS);
    return 0;
}

int on_ct_waiting_refer_response_failed(void* object) {
    (void)on_ct_waiting_notify_failed(object);
    return 0;
}

int on_ct_waiting_refer_response_notify_failed(void* object) {
    (void)on_ct_waiting_notify_failed(object);
    return 0;
}

int on_ct_waiting_refer_response_notify_success(void* object) {
    (void)on_ct_waiting_notify_success(object);
    return 0;
}

// Ends nothing itself: calls still in the slots are left to the release timer.
int on_ct_waiting_notify_first_call_end(void* object) {
    ct_session_arm_release(as_session(object), CT_SESSION_RELEASE_MS);
    return 0;
}

// After CTE_SECOND_CALL_END the transfer's outcome is still open, so only this call is freed and
// the row keeps the session in CTS_WAITING_NOTIFY. An empty slot is no error.
int on_ct_waiting_notify_second_call_end(void* object) {
    CtSession* ct = as_session(object);
    if (ct->second_call != nullptr) {
        PhoneCall* second = ct->second_call;
        ct->second_call = nullptr;
        forget_and_destroy(ct_session_line(ct), second);
    }
    return 0;
}

#define R(event, handler, next) \
    { event, handler, next }
// Event 0 alone does not mark the end, as CTE_REFER_SUCCESS is 0 too; the null handler and state 0
// set this row apart from real ones.
#define END \
    { 0, nullptr, 0 }

const state_op connecting_ops[] = {
    R(CTE_REMOTE_RINGING, on_ct_connecting_remote_ringing, CTS_REMOTE_RINGING),
    R(CTE_REMOTE_BUSY, on_ct_connecting_remote_busy, CTS_DONE),
    R(CTE_REMOTE_ANSWER, on_ct_connecting_remote_answer, CTS_DONE),
    R(CTE_FIRST_CALL_END, on_ct_connecting_first_call_end, CTS_DONE),
    END,
};
// A further provisional answer finds no row here, since the session is already in the ringing
// state.
const state_op remote_ringing_ops[] = {
    R(CTE_REMOTE_ANSWER, on_ct_remote_ringing_remote_answer, CTS_DONE),
    R(CTE_FIRST_CALL_END, on_ct_remote_ringing_first_call_end, CTS_DONE),
    R(CTE_REMOTE_BUSY, on_ct_remote_ringing_remote_busy, CTS_DONE),
    END,
};
// A NOTIFY can overtake the answer to the REFER, so this state settles the transfer on the NOTIFY
// events as well.
const state_op waiting_refer_response_ops[] = {
    R(CTE_REFER_SUCCESS, on_ct_waiting_refer_response_success, CTS_WAITING_NOTIFY),
    R(CTE_REFER_FAILED, on_ct_waiting_refer_response_failed, CTS_DONE),
    R(CTE_NOTIFY_SUCCESS, on_ct_waiting_refer_response_notify_success, CTS_DONE),
    R(CTE_NOTIFY_FAILED, on_ct_waiting_refer_response_notify_failed, CTS_DONE),
    END,
};
const state_op waiting_notify_ops[] = {
    R(CTE_NOTIFY_SUCCESS, on_ct_waiting_notify_success, CTS_DONE),
    R(CTE_NOTIFY_FAILED, on_ct_waiting_notify_failed, CTS_DONE),
    R(CTE_FIRST_CALL_END, on_ct_waiting_notify_first_call_end, CTS_DONE),
    R(CTE_SECOND_CALL_END, on_ct_waiting_notify_second_call_end, CTS_WAITING_NOTIFY),
    R(CTE_REMOTE_BUSY, on_ct_waiting_notify_second_call_end, CTS_DONE),
    END,
};
// CTS_DONE has no table: a settled session has no handlers left and only waits for its release.
const state_entry ct_session_state_entry[] = {
    {CTS_CONNECTING, connecting_ops},
    {CTS_REMOTE_RINGING, remote_ringing_ops},
    {CTS_WAITING_REFER_RESPONSE, waiting_refer_response_ops},
    {CTS_WAITING_NOTIFY, waiting_notify_ops},
    {0, nullptr},
};

#undef R
#undef END

}  // namespace

const state_handle ct_session_state_handle = {ct_session_state_entry, nullptr};

// Meant for a record that holds no calls: the slots are overwritten without ending what they point
// at.
int ct_session_init(CtSession* ct, line* l) {
    if (ct == nullptr) return -1;
    *ct = CtSession{};
    ct->owner = l;
    return 0;
}

CtSession* ct_session_create(line* l) {
    auto* ct = new (std::nothrow) CtSession;
    if (ct == nullptr) {
        kdebug("ct_session create, malloc fail!");
        return nullptr;
    }
    ct_session_init(ct, l);
    return ct;
}

// The owner is tried first, so a session with both slots empty can still find its line.
line* ct_session_line(const CtSession* ct) {
    if (ct == nullptr) return nullptr;
    if (ct->owner != nullptr) return ct->owner;
    if (ct->first_call != nullptr && ct->first_call->owner != nullptr) return ct->first_call->owner;
    if (ct->second_call != nullptr) return ct->second_call->owner;
    return nullptr;
}

int ct_session_destroy(CtSession* ct) {
    if (ct == nullptr) return -1;
    // Looked up before the slots are emptied, because the line may be known only through one of
    // the calls.
    line* l = ct_session_line(ct);
    // The timer's argument is this record; left pending, it would run on freed memory.
    if (l != nullptr) ktimer_reset(&line_app(l)->timers, ct_session_release_timer, ct);
    PhoneCall* first = ct->first_call;
    PhoneCall* second = ct->second_call;
    // The session lets go of both calls before they are freed, so it never points at a freed call.
    ct->first_call = ct->second_call = nullptr;
    forget_and_destroy(l, first);
    // If both slots name the same call it is freed only once.
    if (second != first) forget_and_destroy(l, second);
    delete ct;
    return 0;
}

// l must not be null, as its list is used without a check. On a null result the caller still has
// both calls to deal with.
CtSession* ct_session_start(line* l, int kind, PhoneCall* first, PhoneCall* second, int state) {
    CtSession* ct = ct_session_create(l);
    if (ct == nullptr) return nullptr;
    ct->kind = kind;
    ct->first_call = first;
    ct->second_call = second;
    ct->state = state;
    if (kind == CT_SESSION_REPLACES)
        l->ct_sessions.insert(l->ct_sessions.begin(), ct);
    else
        l->ct_sessions.push_back(ct);
    return ct;
}

int ct_session_post(CtSession* ct, int event) {
    if (ct == nullptr) return -1;
    return state_proc_event(&ct_session_state_handle, event, &ct->state, ct);
}

void ct_session_arm_release(CtSession* ct, int ms) {
    line* l = ct_session_line(ct);
    if (l == nullptr) return;
    // Fixes the line now, because the slots may be empty by the time the timer runs and could no
    // longer lead to it.
    ct->owner = l;
    ktimer* timers = &line_app(l)->timers;
    // Arming again replaces the earlier timer, so a session has one release pending at most: a
    // second arming with 2000 restarts the full wait.
    ktimer_reset(timers, ct_session_release_timer, ct);
    ktimer_set(timers, ms, ct_session_release_timer, ct);
}

int ct_session_delete(CtSession* ct) {
    line* l = ct_session_line(ct);
    if (l == nullptr) return -1;
    auto& list = l->ct_sessions;
    const auto at = std::find_if(list.begin(), list.end(), [ct](void* s) {
        return ct_session_cmp_common(static_cast<CtSession*>(s), ct) == 0;
    });
    if (at == list.end()) return -1;
    // Off the list before it is destroyed, so the line never holds a pointer to a freed session.
    list.erase(at);
    ct_session_destroy(ct);
    return 0;
}

int ct_session_release_timer(void* arg) {
    CtSession* ct = as_session(arg);
    // Kept in l for the whole loop, which empties the slots the line might be found by.
    line* l = ct_session_line(ct);
    for (PhoneCall** slot : {&ct->first_call, &ct->second_call}) {
        PhoneCall* call = *slot;
        if (call == nullptr) continue;
        *slot = nullptr;
        // A BYE that cannot go out still ends the call here.
        if (g_line_call_ops.bye(l, call) != 0) forget_and_destroy(l, call);
    }
    // A session that is in no list is still freed here, since ct_session_delete returns -1 without
    // touching it.
    if (ct_session_delete(ct) != 0) ct_session_destroy(ct);
    return 0;
}

void line_destroy_ct_sessions(line* l) {
    std::vector<void*> sessions;
    // The line's list is empty before the first session is destroyed, so nothing run on the way
    // can reach a half-destroyed entry or disturb the loop.
    sessions.swap(l->ct_sessions);
    for (void* s : sessions) ct_session_destroy(static_cast<CtSession*>(s));
}

int ct_session_cmp_trans(const CtSession* ct, const void* transaction) {
    // A null transaction must not match, or it would equal the inv_trans of a call that has none.
    if (ct == nullptr || transaction == nullptr) return 1;
    if (ct->first_call != nullptr && ct->first_call->inv_trans == transaction) return 0;
    if (ct->second_call != nullptr && ct->second_call->inv_trans == transaction) return 0;
    return 1;
}

int ct_session_cmp_dialog_uac(const CtSession* ct, osip_message_t* msg) {
    if (ct == nullptr || msg == nullptr) return 1;
    // Either call may match; one without a dialog is passed over, as there is nothing to compare
    // yet.
    for (const PhoneCall* c : {ct->first_call, ct->second_call})
        if (c != nullptr && c->dialog != nullptr && osip_dialog_match_as_uac(c->dialog, msg) == 0)
            return 0;
    return 1;
}

// The counterpart for requests from the far end, where this side is the dialog's server; the uac
// form serves answers to requests sent from here.
int ct_session_cmp_dialog_uas(const CtSession* ct, osip_message_t* msg) {
    if (ct == nullptr || msg == nullptr) return 1;
    for (const PhoneCall* c : {ct->first_call, ct->second_call})
        if (c != nullptr && c->dialog != nullptr && osip_dialog_match_as_uas(c->dialog, msg) == 0)
            return 0;
    return 1;
}

int ct_session_cmp_call(const CtSession* ct, const PhoneCall* call) {
    // Without this check a null call would match any session with an empty slot.
    if (ct == nullptr || call == nullptr) return 1;
    return ct->first_call == call || ct->second_call == call ? 0 : 1;
}

// Compares identity, not contents. Two nulls count as equal here, while the other comparisons
// treat null as no match.
int ct_session_cmp_common(const CtSession* a, const CtSession* b) {
    return a == b ? 0 : 1;
}
