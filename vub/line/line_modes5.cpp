// The handlers of operation mode 5: the consultation call is placed as soon as the target is
// dialled, the blind-transfer key drops both parties, a hold the far end refused is undone,
// and the new UI gets words of its own.
#include <cstdio>
#include <string>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_callctl.h"
#include "vub/line/line_cdr.h"
#include "vub/line/line_common.h"
#include "vub/line/line_events.h"
#include "vub/line/line_handlers.h"
#include "vub/line/line_multi.h"
#include "vub/line/line_ui.h"

namespace {

void cancel_current(line* l) {
    if (PhoneCall* call = current_call_of(*l))
        if (g_line_call_ops.cancel(l, call) != 0) line_drop_call(l, call);
}

// The hold of modes 5's flash and hold keys: refused while the list holds one call less than
// it may.
int mode5_hold(line* l) {
    if (static_cast<int>(l->calls.size()) == gi_max_pending_call - 1) {
        kdebug("disable retrieve");
        return -1;
    }
    return line_hold_current(l);
}

// A re-INVITE of this side was refused with 488: the parked call is current again.
int lne_invite_fail(line* l, int state) {
    kdebug("re-INVITE refused in state %d", state);
    PhoneCall* call = line_take_first_call(l);
    if (call == nullptr) {
        kdebug("Cann't find pending call");
        return -1;
    }
    if (PhoneCall* other = current_call_of(*l)) {
        // Keep whatever the line had meanwhile in view as a held call.
        other->is_pending = CALL_ROLE_HELD;
        line_put_last(l, other);
    }
    l->current_call = call;
    call->is_pending = CALL_ROLE_NONE;
    (void)g_line_call_ops.enable_media(l, call);
    const std::string user = line_get_user_name(l);
    if (gi_old_ui == 0)
        line_ui_cmdf(l, "callstate %s,%s,%ld", user.c_str(), line_get_display_name(l).c_str(),
                     line_now() - call->start_time);
    report_used_alias_state(l, "USED", user);
    return 0;
}

}  // namespace

int mode5_on_dial_lue_input(line* l) {
    l->dial_number = line_clean_number(line_input_number(l));
    (void)g_line_call_ops.invite(l, l->dial_number);
    if (!l->calls.empty()) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "display PRESS 'Esc' FOR UNATTENDED TRANSFER");
    } else if (gi_old_ui == 0) {
        line_show_connecting(l);
    } else if (gi_old_ui == 2) {
        line_ui_cmd(l, "CONNECTING\nreason: call\n");
    }
    return 0;
}

int mode5_on_ct_waiting_lue_hook_off(line* l) {
    if (PhoneCall* parked = line_take_first_call(l)) {
        if (g_line_call_ops.bye(l, parked) != 0) line_drop_call(l, parked);
        cancel_current(l);
        line_show_idle(l);
        l->transfer_flag = 0;
        return 0;
    }
    cancel_current(l);
    line_ui_cmd(l, "ss");
    line_ui_cmd(l, "idle");
    line_show_pending_call(l);
    const std::string name = line_get_display_name(l);
    line_ui_cmd(l, build_cdr_1(l, "O", l->dial_number.c_str(), name.c_str(), 0, 0));
    return 0;
}

int mode5_on_dialing_lue_blind_transfer(line* l) {
    return mode5_on_ct_waiting_lue_hook_off(l);
}

int mode5_on_remote_ringing_lue_blind_transfer(line* l) {
    return mode5_on_ct_waiting_lue_hook_off(l);
}

int mode5_on_remote_in_prog_lue_blind_transfer(line* l) {
    return mode5_on_ct_waiting_lue_hook_off(l);
}

int mode5_on_ct_dial_lue_input(line* l) {
    l->dial_number = line_clean_number(line_input_number(l));
    (void)on_ct_waiting_lne_ct_wt_timeout(l);
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "display HANGUP FOR BLNDXFR");
    } else if (gi_old_ui == 2) {
        line_ui_cmd(l, "TRANSFERING\nmessage: HANGUP FOR BLIND TRANSFER\n");
    }
    return 0;
}

int mode5_on_connected_lue_hook_flash(line* l) {
    if (mode5_hold(l) != 0) return -1;
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "LED:ON");
        line_ui_cmd(l, "dial");
        line_ui_cmd(l, "dl");
    } else if (gi_old_ui == 2) {
        line_ui_cmd(l, "DIAL\nreason: hold\n");
    }
    return 0;
}

int mode5_on_connected_lue_hold(line* l) {
    if (mode5_hold(l) != 0) return -1;
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "LED:ON");
        line_ui_cmd(l, "display HOLDING");
        line_ui_cmd(l, "ss");
    } else if (gi_old_ui == 2) {
        line_ui_cmd(l, "IDLE\nreason: hold\n");
    }
    return 0;
}

int mode5_on_dial_lne_invite_fail(line* l) {
    return lne_invite_fail(l, LS_DIAL);
}

int mode5_on_holding_lne_invite_fail(line* l) {
    return lne_invite_fail(l, LS_HOLDING);
}

int mode5_on_holding_lne_retrieve(line* l) {
    const std::string user = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    const PhoneCall* call = current_call_of(*l);
    const long duration = line_now() - (call != nullptr ? call->start_time : 0);
    line_ui_cmd(l, "ss");
    if (gi_old_ui == 0) {
        line_ui_cmdf(l, "callstate %s,%s,%ld", user.c_str(), name.c_str(), duration);
    } else if (gi_old_ui == 2) {
        line_ui_cmdf(l, "CONNECTED\nreason: retrieve\nnumber: %s\nname: %s\nduration: %lu\n",
                     user.c_str(), name.c_str(), static_cast<unsigned long>(duration));
    }
    report_used_alias_state(l, "USED", user);
    return 0;
}

int mode5_on_holding_lne_refresh(line* l) {
    // A refresh also comes when another call starts to wait: only a held call whose far end
    // hung up is ended here.
    PhoneCall* call = line_take_ended_held_call(l);
    if (call == nullptr) {
        line_show_pending_call(l);
        return -1;
    }
    PhoneCall* previous = current_call_of(*l);
    if (previous == nullptr) l->current_call = call;
    call->end_time = line_now();
    const bool incoming = call_is_incoming(call);
    const std::string number = call_get_user_name(call);
    const std::string name = call_get_display_name(call);
    const long duration = call->end_time - call->start_time;
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "bz");
        line_ui_cmd(l, "display CALL END");
        line_report_cdr(l, incoming, number, name, call->start_time, duration);
    } else if (gi_old_ui == 2) {
        line_ui_cmd(l, "CALLEND\n");
        line_ui_cmdf(l, "CDR\ndirection: %s\nnumber: %s\nname: %s\nstart: %lu\nduration: %lu\n",
                     incoming ? "IN" : "OUT", number.c_str(), name.c_str(),
                     static_cast<unsigned long>(call->start_time),
                     static_cast<unsigned long>(duration));
    } else {
        line_ui_cmd(l, "REASON CALLEND");
        line_ui_cmd(l, "hu");
    }
    line_timer_rearm(l, 30000, line_call_end_timeout_timer);
    line_drop_call(l, call);
    return 0;
}

int mode5_on_connected_lne_remote_busy(line* l) {
    return on_dialing_lne_remote_busy(l);
}

int mode5_on_holding_lne_remote_busy(line* l) {
    return on_dialing_lne_remote_busy(l);
}
