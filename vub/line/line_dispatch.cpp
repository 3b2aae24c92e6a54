// The dispatch console's choices for a second incoming call that waits while the line is in a
// call: answer it and hold it at once, refuse it, let it wait, drop the current call for it, or
// hold the current call for it.
#include <map>

#include "vub/core/debug.h"
#include "vub/line/line.h"
#include "vub/line/line_callctl.h"
#include "vub/line/line_handlers.h"
#include "vub/line/line_multi.h"

namespace {

// The call that "keep and hold" answered, per line, until its hold timer runs: the timer holds
// only that call, never another one that came to the head of the list meanwhile.
std::map<const line*, const PhoneCall*>& answered_for_hold() {
    static std::map<const line*, const PhoneCall*> calls;
    return calls;
}

// The waiting call at the head of the call list, taken off it; null (and the list unchanged)
// when the list is empty (*result -1) or its head is no waiting call (*result 0).
PhoneCall* take_waiting_call(line* l, int* result) {
    PhoneCall* call = line_take_first_call(l);
    if (call == nullptr) {
        kdebug("No pending call");
        *result = -1;
        return nullptr;
    }
    if (call->is_pending != CALL_ROLE_WAITING) {
        line_put_first(l, call);
        *result = 0;
        return nullptr;
    }
    return call;
}

// The waiting call becomes the line's current call, answered now.
void answer_waiting(line* l, PhoneCall* waiting) {
    l->current_call = waiting;
    waiting->is_pending = CALL_ROLE_NONE;
    waiting->start_time = line_now();
    (void)g_line_call_ops.connect(l);
    on_connected_lne_refresh(l);
}

}  // namespace

int on_connected_dispatching_keep_hold(line* l) {
    int result = 0;
    PhoneCall* waiting = take_waiting_call(l, &result);
    if (waiting == nullptr) return result;
    PhoneCall* active = current_call_of(*l);
    l->current_call = waiting;
    (void)g_line_call_ops.connect(l);
    l->current_call = active;
    answered_for_hold()[l] = waiting;
    line_timer_rearm(l, 100, dispatching_holding);
    line_put_first(l, waiting);
    return 0;
}

int dispatching_holding(void* arg) {
    auto* l = static_cast<line*>(arg);
    const PhoneCall* answered = nullptr;
    if (auto it = answered_for_hold().find(l); it != answered_for_hold().end()) {
        answered = it->second;
        answered_for_hold().erase(it);
    }
    PhoneCall* listed = line_take_first_call(l);
    if (listed == nullptr) {
        kdebug("No pending call");
        return -1;
    }
    if (listed->is_pending != CALL_ROLE_WAITING || listed != answered) {
        line_put_first(l, listed);
        return 0;
    }
    PhoneCall* active = current_call_of(*l);
    l->current_call = listed;
    listed->start_time = line_now();
    if (line_reinvite(l, 0) != 0) {
        kdebug("reinvite failed!");
        l->current_call = active;
        line_put_first(l, listed);
        return -1;
    }
    listed->is_pending = CALL_ROLE_HELD;
    line_put_first(l, listed);
    l->current_call = active;
    on_connected_lne_refresh(l);
    return 0;
}

int on_connected_dispatching_keep_reject(line* l) {
    int result = 0;
    PhoneCall* waiting = take_waiting_call(l, &result);
    if (waiting == nullptr) return result;
    PhoneCall* active = current_call_of(*l);
    l->current_call = waiting;
    (void)g_line_call_ops.unanswer(l, 486);
    l->current_call = active;
    line_drop_call(l, waiting);
    return 0;
}

int on_connected_dispatching_keep_wait(line* l) {
    return on_connected_lne_refresh(l);
}

int on_connected_dispatching_drop_answer(line* l) {
    int result = 0;
    PhoneCall* waiting = take_waiting_call(l, &result);
    if (waiting == nullptr) return result;
    if (PhoneCall* active = current_call_of(*l)) {
        if (g_line_call_ops.bye(l, active) != 0) line_drop_call(l, active);
        l->current_call = nullptr;
    }
    answer_waiting(l, waiting);
    return 0;
}

int on_connected_dispatching_hold_answer(line* l) {
    int result = 0;
    PhoneCall* waiting = take_waiting_call(l, &result);
    if (waiting == nullptr) return result;
    PhoneCall* active = current_call_of(*l);
    if (active == nullptr || line_reinvite(l, 0) != 0) {
        kdebug("reinvite failed!");
        line_put_first(l, waiting);
        return -1;
    }
    active->is_pending = CALL_ROLE_HELD;
    line_put_last(l, active);
    answer_waiting(l, waiting);
    return 0;
}
