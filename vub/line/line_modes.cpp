// The handlers of operation modes 1 to 4, each a variant of the default call handling: mode 1
// refers the transfer target at once; mode 2 makes parking and dialling a blind transfer, the
// transfer key an attended one and the conference key a REFER to a server conference; mode 3's
// transfer key transfers a parked call at once or starts a transfer; mode 4 gives the hook
// flash to the server and answers the call that follows a resume without ringing.
#include <string>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_callctl.h"
#include "vub/line/line_cdr.h"
#include "vub/line/line_common.h"
#include "vub/line/line_ctsession.h"
#include "vub/line/line_events.h"
#include "vub/line/line_handlers.h"
#include "vub/line/line_multi.h"
#include "vub/line/line_ui.h"
#include "vub/sipstack/dialog.h"

namespace {

void connecting_words(line* l) {
    if (gi_old_ui == 0) {
        line_show_connecting(l);
    } else if (gi_old_ui == 2) {
        line_set_state_text(l, ("number: " + l->dial_number + "\n").substr(0, 127));
    }
}

// The user part of this side's identity in the call's dialog.
std::string local_user_name(const PhoneCall* call) {
    if (call == nullptr || call->dialog == nullptr || call->dialog->local_uri == nullptr ||
        call->dialog->local_uri->url == nullptr ||
        call->dialog->local_uri->url->username == nullptr)
        return {};
    return call->dialog->local_uri->url->username;
}

}  // namespace

int line_transfer_ex_timer(void* l) {
    line_post(static_cast<line*>(l), LUE_TRANSFER_EX);
    return 0;
}

// ---- mode 1 -------------------------------------------------------------------------------------

int on_mode1_ct_dial_lue_input(line* l) {
    l->dial_number = line_input_number(l);
    return on_ct_waiting_lue_hook_off(l);
}

// ---- mode 2 -------------------------------------------------------------------------------------

int on_mode2_dial_lue_input(line* l) {
    l->dial_number = line_clean_number(line_input_number(l));
    if (l->calls.empty()) {
        const int rc = g_line_call_ops.invite(l, l->dial_number);
        if (rc < 0) {
            // Nothing was placed: the line stays where it is and says why.
            line_show_invite_failed(l, rc);
            return -1;
        }
        connecting_words(l);
        return 0;
    }
    line_wait_for_transfer_hang_up(l);
    return 0;
}

int on_mode2_dialing_lue_hook_off(line* l) {
    // Hanging up ends the wait for it; the target is not to be called afterwards.
    line_timer_cancel(l, line_ct_waiting_timeout);
    if (PhoneCall* parked = line_take_first_call(l)) {
        std::string target = l->dial_number;
        if (g_line_call_ops.refer(l, parked, target, nullptr, nullptr) != 0 ||
            ct_session_start(l, CT_SESSION_REFER, parked, nullptr, CTS_WAITING_REFER_RESPONSE) ==
                nullptr)
            line_put_first(l, parked);
        line_show_pending_call(l);
        // A consultation call the line placed after the wait has no one left to talk to.
        if (PhoneCall* placed = current_call_of(*l))
            if (g_line_call_ops.cancel(l, placed) != 0) line_drop_call(l, placed);
        return 0;
    }
    const std::string name = line_get_display_name(l);
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "idle");
        line_show_pending_call(l);
        line_report_cdr(l, false, l->dial_number, name, 0, 0);
    } else if (gi_old_ui == 2) {
        line_report_cdr(l, false, l->dial_number, name, 0, 0);
        line_show_pending_call(l);
    }
    if (PhoneCall* placed = current_call_of(*l))
        if (g_line_call_ops.cancel(l, placed) != 0) line_drop_call(l, placed);
    return 0;
}

int on_mode2_connected_lue_transfer(line* l) {
    return line_attended_refer(l, AttendedReferBy::key);
}

int on_mode2_connected_lue_conf(line* l) {
    const PhoneCall* parked = line_first_call(l);
    PhoneCall* current = current_call_of(*l);
    if (parked == nullptr || current == nullptr) return -1;
    std::string target = "conf_" + local_user_name(parked);
    const std::string replaces = line_replaces_text(parked);
    if (g_line_call_ops.refer(l, current, target, replaces.empty() ? nullptr : replaces.c_str(),
                              nullptr) != 0) {
        kdebug("refer error!");
        return -1;
    }
    l->transfer_flag = 2;
    return 0;
}

int on_mode2_on_held_lne_remote_busy(line* l) {
    line_ui_cmd(l, "ss");
    line_ui_cmdf(l, "display %s", busy_display(l));
    line_ui_cmd(l, "bz");
    if (!l->dial_number.empty()) {
        const std::string name = line_get_display_name(l);
        line_ui_cmd(l, build_cdr_1(l, "O", l->dial_number.c_str(), name.c_str(), 0, 0));
    }
    line_timer_rearm(l, 30000, line_call_end_timeout_timer);
    return 0;
}

int on_mode2_conf_waiting_lne_success(line*) {
    return 0;
}

int on_mode2_conf_waiting_lne_fail(line*) {
    return 0;
}

// ---- mode 3 -------------------------------------------------------------------------------------

int on_mode3_connected_lue_transfer(line* l) {
    if (!l->calls.empty()) return line_attended_refer(l, AttendedReferBy::key);
    line_timer_set(l, 0, line_transfer_ex_timer);
    return -1;
}

int on_mode3_connected_lue_transfer_ex(line* l) {
    return on_connected_lue_transfer(l);
}

// ---- mode 4 -------------------------------------------------------------------------------------

int on_mode4_connected_lue_hook_flash(line* l) {
    return g_line_call_ops.flashhook(l);
}

int mode4_on_connected_lne_retrieve(line* l) {
    if (l->transfer_flag == 1 && !l->calls.empty())
        return line_attended_refer(l, AttendedReferBy::key);
    PhoneCall* call = current_call_of(*l);
    return call != nullptr ? g_line_call_ops.bye(l, call) : -1;
}

int mode4_on_idle_in_held_lne_call_in(line* l) {
    return g_line_call_ops.connect(l);
}

int on_mode4_refer_lue_input(line* l) {
    l->dial_number = line_clean_number(line_input_number(l));
    std::string domain;
    if (CallOut* co = line_callout(l)) domain = co->msgs.domain;
    std::string target = l->dial_number;
    (void)g_line_call_ops.refer(l, current_call_of(*l), target, nullptr,
                                domain.empty() ? nullptr : domain.c_str());
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "display REFERING");
    }
    return 0;
}
