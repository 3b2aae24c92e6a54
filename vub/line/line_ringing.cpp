// A line whose phone alerts: an incoming call (ringing), a call that comes back to an idle line
// (retrieving) and a call handed back after a failed transfer (local ringing). These handlers
// start the alerting with its two time-outs, answer or refuse the call, and tell the UI peer.
#include "vub/line/line_ringing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_callctl.h"
#include "vub/line/line_cdr.h"
#include "vub/line/line_common.h"
#include "vub/line/line_events.h"
#include "vub/line/line_handlers.h"
#include "vub/line/line_ui.h"
#include "vub/phone/callanswer.h"
#include "vub/phone/callobj.h"
#include "vub/phone/registration.h"

namespace {

// A call that cannot be answered leaves the ringing state from the loop, as a call the caller
// ended.
int line_call_refused_timer(void* arg) {
    line_post(static_cast<line*>(arg), LNE_CALL_END);
    return 0;
}

int connect_call(line* l) {
    CallOut* co = line_callout(l);
    return co != nullptr ? phone_connect(*co, *l) : 0;
}

void unanswer(line* l, int status) {
    if (CallOut* co = line_callout(l)) phone_unanswer(*co, *l, status);
}

// The call the alerting was about is missed: "ss", "idle", the waiting calls and the call
// detail record (classic); the record and the waiting calls (new); "hu" (old).
void missed_call_report(line* l, const std::string& number, const std::string& name) {
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "idle");
        line_show_pending_call(l);
        line_report_cdr(l, true, number, name, 0, 0);
    } else if (gi_old_ui == 2) {
        line_report_cdr(l, true, number, name, 0, 0);
        line_show_pending_call(l);
    } else {
        line_ui_cmd(l, "hu");
    }
}

// "ss" in every style, then the line at rest.
void alert_end_words(line* l) {
    line_ui_cmd(l, "ss");
    line_show_idle(l);
}

long seconds_since(const PhoneCall* call) {
    return call != nullptr ? line_now() - call->start_time : 0;
}

int reject(line* l, int status, bool clear_rpid) {
    missed_call_report(l, line_get_user_name(l), line_get_display_name(l));
    unanswer(l, status);
    line_drop_call(l, current_call_of(*l));
    if (clear_rpid) l->rpid.clear();
    return 0;
}

}  // namespace

int pending_call_contact_cmp(const void* call, const void* contact) {
    const auto* c = static_cast<const PhoneCall*>(call);
    return c != nullptr && c->contact == contact ? 0 : -1;
}

int pending_call_callid_cmp(const void* call, line* l) {
    const auto* c = static_cast<const PhoneCall*>(call);
    if (c == nullptr || l == nullptr || l->pending_dial.empty() || c->dialog == nullptr ||
        c->dialog->call_id == nullptr)
        return -1;
    const char* id = c->dialog->call_id;
    if (l->pending_dial.compare(0, std::strlen(id), id) != 0) return -1;
    l->pending_dial.clear();
    return 0;
}

int on_idle_lne_call_in(line* l) {
    kdebug("incoming call");
    PhoneCall* call = current_call_of(*l);
    line_show_caller(l);
    if (gi_gateway != 0 && call != nullptr && !call->called_number.empty()) {
        line_ui_cmdf(l, "fw%s", call->called_number.c_str());
        call->called_number.clear();
    } else if (gi_cs_phone != 0 && call != nullptr && call->dialog != nullptr &&
               call->dialog->call_id != nullptr) {
        line_ui_cmdf(l, "rg%d %s", l->ring_pattern, call->dialog->call_id);
    } else {
        line_ui_cmdf(l, "rg%d", l->ring_pattern);
    }
    line_timer_cancel(l, line_incoming_call_noresponse_timeout);
    line_timer_cancel(l, line_incoming_call_noanswer_forward);
    const auto* account = static_cast<const RegAccount*>(l->account);
    if (account != nullptr && (account->forward_type == 3 || account->forward_type == 4) &&
        !account->forward_number.empty())
        line_timer_set(l, unanswer_fw_exp, line_incoming_call_noanswer_forward);
    else
        line_timer_set(l, unanswer_exp, line_incoming_call_noresponse_timeout);
    return 0;
}

int on_ringing_lue_hook_on(line* l) {
    line_timer_cancel(l, line_incoming_call_noresponse_timeout);
    line_timer_cancel(l, line_incoming_call_noanswer_forward);
    line_timer_cancel(l, lne_caller_drop_call_timer);
    if (!l->pending_dial.empty()) {
        const auto it = std::find_if(l->calls.begin(), l->calls.end(),
                                     [l](void* c) { return pending_call_callid_cmp(c, l) == 0; });
        if (it != l->calls.end()) {
            auto* chosen = static_cast<PhoneCall*>(*it);
            l->calls.erase(it);
            if (PhoneCall* alerting = current_call_of(*l)) {
                alerting->is_pending = 1;
                l->calls.push_back(alerting);
            }
            l->current_call = chosen;
        }
    }
    PhoneCall* call = current_call_of(*l);
    if (call != nullptr) call->start_time = line_now();
    // The answer goes first: an offer whose media cannot be set up is refused (488), and the
    // line then ends the call as one the caller dropped.
    if (connect_call(l) != 0) {
        line_timer_set(l, 0, line_call_refused_timer);
        return -1;
    }
    const std::string number = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    line_ui_cmd(l, "ss");
    line_ui_cmd(l, "CONNECTED");
    line_ui_cmdf(l, "callstate %s,%s,0", number.c_str(), name.c_str());
    line_show_pending_call(l);
    report_used_alias_state(l, "USED", number);
    return 0;
}

int on_ringing_lue_hook_off(line* l) {
    int status = l->reject_code;
    if (status == 0) status = gi_gateway != 0 ? 503 : 486;
    l->reject_code = 0;
    return reject(l, status, true);
}

int on_ringing_lue_dnd(line* l) {
    return reject(l, 480, false);
}

int on_ringing_lne_call_end(line* l) {
    missed_call_report(l, line_get_user_name(l), line_get_display_name(l));
    line_drop_call(l, current_call_of(*l));
    line_timer_cancel(l, line_incoming_call_noresponse_timeout);
    line_timer_cancel(l, line_incoming_call_noanswer_forward);
    return 0;
}

int on_ringing_noresponse_timeout(line* l) {
    const std::string number = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    alert_end_words(l);
    if (gi_omode == 5) unanswer(l, 180);
    unanswer(l, 408);
    line_report_cdr(l, true, number, name, 0, 0);
    line_drop_call(l, current_call_of(*l));
    return 0;
}

int on_ringing_noanswer_forward(line* l) {
    kdebug("no answer forward");
    const std::string number = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    alert_end_words(l);
    callin_forward(*l);
    line_report_cdr(l, true, number, name, 0, 0);
    line_drop_call(l, current_call_of(*l));
    return 0;
}

int on_ringing_call_in(line* l) {
    if (gi_cs_phone == 0) return 0;
    if (l->calls.empty()) {
        line_ui_cmd(l, "LINEX NOPEND");
    } else if (gi_pending_lbc != 0) {
        for (const line_pending_call& c : line_pending_calls(l)) show_pending_call(c, l);
    }
    report_used_alias_state(l, "INCOMING", line_get_user_name(l));
    return 0;
}

int on_retrieving_lue_hook_on(line* l) {
    const std::string number = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    const long duration = seconds_since(current_call_of(*l));
    line_timer_cancel(l, line_incoming_call_noresponse_timeout);
    line_timer_cancel(l, lne_caller_drop_call_timer);
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "dial");
        line_ui_cmd(l, "ss");
    }
    line_show_call_state(l, number, name, duration);
    if (gi_old_ui == 0 || gi_old_ui == 2) line_show_pending_call(l);
    report_used_alias_state(l, "USED", number);
    line_timer_set(l, 500, lne_indication_tone_timer);
    return 0;
}

int on_retrieving_lne_call_end(line* l) {
    return on_ringing_lne_call_end(l);
}

int on_retrieving_lue_hook_off(line* l) {
    // A retrieved call is established: it is ended with BYE rather than refused on an INVITE
    // transaction that is long over.
    missed_call_report(l, line_get_user_name(l), line_get_display_name(l));
    line_bye_call(l, current_call_of(*l));
    l->reject_code = 0;
    l->rpid.clear();
    return 0;
}

int on_retrieving_noresponse_timeout(line* l) {
    alert_end_words(l);
    line_bye_call(l, current_call_of(*l));
    return 0;
}

int on_local_ringing_lue_hook_on(line* l) {
    PhoneCall* call = current_call_of(*l);
    if (call == nullptr) return 0;
    if (call->is_pending == 1) {
        call->start_time = line_now();
        connect_call(l);
    } else {
        CallOut* co = line_callout(l);
        if (co == nullptr || phone_reinvite(*co, *l, 1) != 0) {
            l->calls.insert(l->calls.begin(), call);
            l->current_call = nullptr;
            return -1;
        }
    }
    const std::string number = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    const long duration = seconds_since(call);
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "dial");
    }
    line_show_call_state(l, number, name, duration, "\n");
    line_show_pending_call(l);
    report_used_alias_state(l, "USED", number);
    return 0;
}

int on_local_ringing_lne_call_end(line* l) {
    if (gi_old_ui == 0) line_ui_cmd(l, "ss");
    line_show_idle(l);
    if (gi_old_ui == 1) line_ui_cmd(l, "hu");
    line_drop_call(l, current_call_of(*l));
    return 0;
}
