// Transfer of a parked call and the local three-party conference. The transfer key parks the
// call to transfer first in the call list; the line then collects the target, waits 2 seconds
// for a hang-up (blind transfer by REFER) and otherwise calls the target itself (consultation
// call, whose hang-up makes the attended transfer). The conference key joins the current call
// and the first parked call in a conference that qd mixes.
#include <cstdio>
#include <string>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_callctl.h"
#include "vub/line/line_cdr.h"
#include "vub/line/line_common.h"
#include "vub/line/line_handlers.h"
#include "vub/line/line_multi.h"
#include "vub/line/line_ui.h"

namespace {

// The call detail record of the line's current call, ended now.
void report_ended_call(line* l) {
    PhoneCall* call = current_call_of(*l);
    if (call == nullptr) return;
    call->end_time = line_now();
    line_report_cdr(l, call_is_incoming(call), line_get_user_name(l), line_get_display_name(l),
                    call->start_time, call->end_time - call->start_time);
}

void end_current_call(line* l) {
    PhoneCall* call = current_call_of(*l);
    if (call == nullptr) return;
    if (g_line_call_ops.bye(l, call) != 0) line_drop_call(l, call);
    l->current_call = nullptr;
}

void two_party_words(line* l) {
    const PhoneCall* call = current_call_of(*l);
    if (call == nullptr) return;
    line_ui_cmdf(l, "callstate %s,,%ld", call_get_user_name(call).c_str(),
                 line_now() - call->start_time);
}

}  // namespace

void line_wait_for_transfer_hang_up(line* l) {
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "display HANGUP FOR BLNDXFR");
    } else if (gi_old_ui == 2) {
        line_set_state_text(l, "message: HANGUP FOR BLIND TRANSFER\n");
    }
    line_timer_rearm(l, 2000, line_ct_waiting_timeout);
}

int on_ct_dial_lue_hook_off(line* l) {
    l->transfer_flag = 0;
    return on_dial_lue_hook_off(l);
}

int on_ct_dial_lue_input(line* l) {
    const std::string typed = line_input_number(l);
    l->transfer_number = typed;
    l->dial_number = line_clean_number(typed);
    line_wait_for_transfer_hang_up(l);
    return 0;
}

int on_ct_dial_lue_transfer(line* l) {
    if (gi_old_ui == 1 || l->transfer_flag == 0) return -1;
    PhoneCall* call = line_take_first_call(l);
    if (call == nullptr) return -1;
    l->current_call = call;
    l->transfer_flag = 0;
    if (line_reinvite(l, 1) != 0) {
        line_put_first(l, call);
        l->current_call = nullptr;
        return -1;
    }
    call->is_pending = CALL_ROLE_NONE;
    line_report_taken_back(l);
    return 0;
}

int on_ct_waiting_lue_hook_off(line* l) {
    return line_blind_refer(l);
}

int on_ct_waiting_lne_ct_wt_timeout(line* l) {
    // The wait is over in every way this handler is reached.
    line_timer_cancel(l, line_ct_waiting_timeout);
    l->dial_number = line_clean_number(l->dial_number);
    const int rc = g_line_call_ops.invite(l, l->dial_number);
    if (rc < 0) {
        line_show_invite_failed(l, rc);
        return -1;
    }
    if (gi_old_ui == 0) {
        line_show_connecting(l);
    } else if (gi_old_ui == 2) {
        line_set_state_text(l, "number: " + l->dial_number + "\n");
    }
    return 0;
}

int on_connected_lue_local_conf(line* l) {
    PhoneCall* current = current_call_of(*l);
    if (current == nullptr || current->is_pending == CALL_ROLE_CONF) return -1;
    PhoneCall* other = line_first_call(l);
    if (other == nullptr || other->is_pending == CALL_ROLE_WAITING) return -1;
    const std::string current_user = call_get_user_name(current);
    const std::string other_user = call_get_user_name(other);
    if (g_line_call_ops.enable_media_conf(l, current) != 0) {
        // The switch stops the channel first: a refused conference mode must not leave the
        // call without its voice.
        (void)g_line_call_ops.enable_media(l, current);
        return -1;
    }
    l->current_call = other;
    const int rc = line_reinvite(l, 2);
    l->current_call = current;
    if (rc != 0) return -1;
    current->is_pending = CALL_ROLE_CONF;
    other->is_pending = CALL_ROLE_CONF;
    line_ui_cmdf(l, "CONF(%s,%s)", current_user.c_str(), other_user.c_str());
    return 0;
}

int on_local_conf_lue_hook_off(line* l) {
    report_ended_call(l);
    end_current_call(l);
    PhoneCall* other = line_first_call(l);
    if (other != nullptr && other->is_pending == CALL_ROLE_CONF) {
        line_take_first_call(l);
        l->current_call = other;
        other->end_time = line_now();
        const bool incoming = call_is_incoming(other);
        const std::string number = line_get_user_name(l);
        const std::string name = line_get_display_name(l);
        const long duration = other->end_time - other->start_time;
        if (gi_old_ui == 0) {
            line_ui_cmd(l, "idle");
            line_show_pending_call(l);
            line_report_cdr(l, incoming, number, name, other->start_time, duration);
        } else if (gi_old_ui == 2) {
            line_report_cdr(l, incoming, number, name, other->start_time, duration);
            line_show_pending_call(l);
        }
        end_current_call(l);
    }
    l->rpid.clear();
    return 0;
}

int on_local_conf_lne_call_end(line* l) {
    PhoneCall* other = line_first_call(l);
    if (other == nullptr || other->is_pending != CALL_ROLE_CONF) return -1;
    line_take_first_call(l);
    PhoneCall* ending = current_call_of(*l);
    report_ended_call(l);
    line_drop_call(l, ending);
    l->current_call = other;
    other->is_pending = CALL_ROLE_NONE;
    two_party_words(l);
    return 0;
}

int on_local_conf_lne_refresh(line* l) {
    const PhoneCall* other = line_first_call(l);
    if (other != nullptr && other->is_pending == CALL_ROLE_CONF) return -1;
    PhoneCall* current = current_call_of(*l);
    if (current == nullptr) return -1;
    current->is_pending = CALL_ROLE_NONE;
    two_party_words(l);
    return 0;
}
