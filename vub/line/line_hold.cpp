// A line whose call is on hold: held by this side with the hold key (the call waits at the end
// of the call list), held by the far end, or held by the very answer to this side's INVITE.
#include <cstdio>
#include <string>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_callctl.h"
#include "vub/line/line_cdr.h"
#include "vub/line/line_handlers.h"
#include "vub/line/line_multi.h"
#include "vub/line/line_ui.h"

namespace {

constexpr int kCallEndMs = 30000;

}  // namespace

int on_holding_lue_hold(line* l) {
    if (gi_old_ui == 1 || l->calls.empty()) return -1;
    auto* call = static_cast<PhoneCall*>(l->calls.back());
    l->calls.pop_back();
    l->current_call = call;
    const long now = line_now();
    CallOut* co = line_callout(l);
    if (call->is_pending == 1) {
        call->start_time = now;
        if (co != nullptr) phone_connect(*co, *l);
    } else if (co == nullptr || phone_reinvite(*co, *l, 1) != 0) {
        kdebug("reinvite falied");
        l->calls.insert(l->calls.begin(), call);
        l->current_call = nullptr;
        return -1;
    }
    line_report_call_state(l, now - call->start_time);
    return 0;
}

int on_holding_lne_held(line* l) {
    return on_connected_lne_held(l);
}

int on_holding_lue_hook_off(line* l) {
    return on_dial_lue_hook_off(l);
}

int on_holding_lue_hook_flash(line* l) {
    if (gi_old_ui == 1) return -1;
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "dial");
        line_ui_cmd(l, "dl");
    } else {
        std::snprintf(l->state_text, sizeof l->state_text, "reason: hold\n");
    }
    return 0;
}

int on_holding_lne_call_end(line* l) {
    return on_connected_lne_call_end(l);
}

int on_holding_lne_refresh(line* l) {
    // Only a held call whose far end hung up ends here, never because another call waits.
    PhoneCall* call = line_take_ended_held_call(l);
    if (call == nullptr) {
        line_show_pending_call(l);
        return -1;
    }
    line_far_end_words(l, line_finish_call(l, call));
    line_timer_rearm(l, kCallEndMs, line_call_end_timeout_timer);
    line_drop_call(l, call);
    return 0;
}

int on_holding_lne_retrieve(line* l) {
    kdebug("line handle retrieve");
    const long now = line_now();
    const std::string number = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    PhoneCall* call = current_call_of(*l);
    const long duration = now - (call != nullptr ? call->start_time : now);
    line_ui_cmd(l, "ss");
    if (gi_old_ui == 2) {
        line_ui_cmdf(l, "CONNECTED\nreason: retrieve\nnumber: %s\nname: %s\nduration: %lu\n",
                     number.c_str(), name.c_str(), static_cast<unsigned long>(duration));
    } else if (gi_old_ui == 0) {
        line_ui_cmdf(l, "callstate %s,%s,%ld", number.c_str(), name.c_str(), duration);
    }
    report_used_alias_state(l, "USED", number);
    if (call != nullptr) phone_enable_media(*call);
    return 0;
}

int on_holding_lue_input(line* l) {
    if (gi_dial_on_hold == 0) return -1;
    return on_dial_lue_input(l);
}

int on_held_lue_hook_off(line* l) {
    PhoneCall* call = current_call_of(*l);
    line_hang_up_words(l, line_finish_call(l, call));
    if (call != nullptr && line_first_call_of_session(l, call)) return 0;
    line_bye_call(l, call);
    l->rpid.clear();
    return 0;
}

int on_held_lne_retrieve(line* l) {
    kdebug("line handle retrieve");
    const long now = line_now();
    const std::string number = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    PhoneCall* call = current_call_of(*l);
    const long duration = now - (call != nullptr ? call->start_time : now);
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "ss");
    } else if (gi_old_ui == 2) {
        std::snprintf(l->state_text, sizeof l->state_text, "number: %s\nname: %s\nduration: %lu\n",
                      number.c_str(), name.c_str(), static_cast<unsigned long>(duration));
    }
    if (call != nullptr) phone_enable_media(*call);
    line_ui_cmd(l, "retrieved");
    line_show_pending_call(l);
    return 0;
}

int on_held_lne_call_end(line* l) {
    PhoneCall* call = current_call_of(*l);
    line_far_end_words(l, line_finish_call(l, call));
    line_timer_rearm(l, kCallEndMs, line_call_end_timeout_timer);
    line_drop_call(l, call);
    return 0;
}

int on_held_lue_hook_flash(line* l) {
    line_redial_flash(l);
    return 0;
}

int on_held_lne_refresh(line* l) {
    return line_show_pending_call(l);
}
