#include <algorithm>
#include <cstdio>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_callctl.h"
#include "vub/line/line_cdr.h"
#include "vub/line/line_common.h"
#include "vub/line/line_ctsession.h"
#include "vub/line/line_multi.h"
#include "vub/line/line_ui.h"
#include "vub/phone/callctnotify.h"
#include "vub/phone/callmedia.h"
#include "vub/phone/callops.h"
#include "vub/sipstack/dialog.h"
#include "vub/sipstack/osip.h"

namespace {

int op_reinvite(line* l, int kind) {
    CallOut* co = line_callout(l);
    return co != nullptr ? phone_reinvite(*co, *l, kind) : -1;
}
int op_refer(line* l, PhoneCall* call, std::string& target, const char* replaces,
             const char* request_target) {
    CallOut* co = line_callout(l);
    if (co == nullptr || call == nullptr) return -1;
    return phone_refer(*co, call, target, replaces, request_target);
}
int op_connect(line* l) {
    CallOut* co = line_callout(l);
    return co != nullptr ? phone_connect(*co, *l) : -1;
}
int op_unanswer(line* l, int status) {
    CallOut* co = line_callout(l);
    return co != nullptr ? phone_unanswer(*co, *l, status) : -1;
}
int op_invite(line* l, std::string& number) {
    CallOut* co = line_callout(l);
    return co != nullptr ? phone_invite(*co, *l, number) : -1;
}
int op_bye(line* l, PhoneCall* call) {
    CallOut* co = line_callout(l);
    return co != nullptr && call != nullptr ? phone_bye(*co, call) : -1;
}
int op_cancel(line* l, PhoneCall* call) {
    CallOut* co = line_callout(l);
    return co != nullptr && call != nullptr ? phone_cancel(*co, call) : -1;
}
int op_flashhook(line* l) {
    CallOut* co = line_callout(l);
    return co != nullptr ? phone_flashhook(*co, *l) : -1;
}
int op_notify(line* l, PhoneCall* call, const char* sipfrag) {
    CallOut* co = line_callout(l);
    return co != nullptr ? phone_ct_notify(*co, call, sipfrag) : -1;
}
int op_init_media(line* l, PhoneCall* call, int use_local_sdp, int no_enable) {
    if (call == nullptr) return -1;
    return phone_init_media(line_media_env(l), *call, use_local_sdp, no_enable);
}
int op_enable_media(line*, PhoneCall* call) {
    return call != nullptr ? phone_enable_media(*call) : -1;
}
int op_enable_media_conf(line*, PhoneCall* call) {
    return call != nullptr ? phone_enable_media_conf(*call) : -1;
}
int op_close_media(line* l, PhoneCall* call) {
    line_close_media(l, call);
    return 0;
}

}  // namespace

LineCallOps line_default_call_ops() {
    LineCallOps ops{};
    ops.reinvite = op_reinvite;
    ops.refer = op_refer;
    ops.connect = op_connect;
    ops.unanswer = op_unanswer;
    ops.invite = op_invite;
    ops.bye = op_bye;
    ops.cancel = op_cancel;
    ops.flashhook = op_flashhook;
    ops.notify = op_notify;
    ops.init_media = op_init_media;
    ops.enable_media = op_enable_media;
    ops.enable_media_conf = op_enable_media_conf;
    ops.close_media = op_close_media;
    return ops;
}

LineCallOps g_line_call_ops = line_default_call_ops();

int line_reinvite(line* l, int kind) {
    const PhoneCall* call = current_call_of(*l);
    if (call == nullptr) return -1;
    if (call->reinv_trans != nullptr) {
        kdebug("re-INVITE still unanswered");
        return -1;
    }
    return g_line_call_ops.reinvite(l, kind);
}

PhoneCall* line_first_call(const line* l) {
    return l->calls.empty() ? nullptr : static_cast<PhoneCall*>(l->calls.front());
}

PhoneCall* line_take_first_call(line* l) {
    if (l->calls.empty()) return nullptr;
    auto* call = static_cast<PhoneCall*>(l->calls.front());
    l->calls.erase(l->calls.begin());
    return call;
}

PhoneCall* line_take_ended_held_call(line* l) {
    for (auto it = l->calls.begin(); it != l->calls.end(); ++it) {
        auto* c = static_cast<PhoneCall*>(*it);
        if (c->is_pending == CALL_ROLE_WAITING || c->media_session >= 0) continue;
        l->calls.erase(it);
        return c;
    }
    return nullptr;
}

void line_put_first(line* l, PhoneCall* call) {
    if (call != nullptr) l->calls.insert(l->calls.begin(), call);
}

void line_put_last(line* l, PhoneCall* call) {
    if (call != nullptr) l->calls.push_back(call);
}

int line_hold_current(line* l) {
    PhoneCall* call = current_call_of(*l);
    if (call == nullptr || line_reinvite(l, 0) != 0) return -1;
    call->is_pending = CALL_ROLE_HELD;
    line_put_last(l, call);
    l->current_call = nullptr;
    return 0;
}

void line_set_state_text(line* l, const std::string& text) {
    std::snprintf(l->state_text, sizeof l->state_text, "%s", text.c_str());
}

void line_report_call_state(line* l, long duration) {
    const std::string number = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    if (gi_old_ui == 0) line_ui_cmd(l, "ss");
    line_show_call_state(l, number, name, duration, "\n");
    line_show_pending_call(l);
    report_used_alias_state(l, "USED", number);
}

void line_report_taken_back(line* l) {
    const PhoneCall* call = current_call_of(*l);
    line_report_call_state(l, line_now() - (call != nullptr ? call->start_time : 0));
}

std::string line_input_number(const line* l) {
    std::string out = l->input;
    // The UI channel makes a word's newlines blanks: what trails the number is no part of it.
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::string line_clean_number(const std::string& number) {
    std::string out = number;
    if (gi_pound_key_as_digit == 0 && gi_mul_svr == 0 && gi_mul_num == 0 && out.size() > 1) {
        const size_t pound = out.rfind('#');
        if (pound != std::string::npos) out.erase(pound);
    }
    return out;
}

std::string line_replaces_text(const PhoneCall* call) {
    if (call == nullptr || call->dialog == nullptr || call->dialog->call_id == nullptr) return {};
    const osip_dialog_t* d = call->dialog;
    std::string text = d->call_id;
    text += ";to-tag=";
    text += d->remote_tag != nullptr ? d->remote_tag : "";
    text += ";from-tag=";
    text += d->local_tag != nullptr ? d->local_tag : "";
    return text;
}

int line_blind_refer(line* l) {
    // A wait for the hang-up may still run; nothing is to be dialled when it ends.
    line_timer_cancel(l, line_ct_waiting_timeout);
    PhoneCall* call = line_take_first_call(l);
    if (call == nullptr) {
        line_ui_cmd(l, "idle");
        line_show_pending_call(l);
        return 0;
    }
    std::string target = l->dial_number;
    if (g_line_call_ops.refer(l, call, target, nullptr, nullptr) != 0) {
        line_put_first(l, call);
    } else if (ct_session_start(l, CT_SESSION_REFER, call, nullptr, CTS_WAITING_REFER_RESPONSE) ==
               nullptr) {
        // Nothing could follow the transfer: the referred call stays the line's, held.
        line_put_first(l, call);
    }
    line_show_idle(l);
    l->transfer_flag = 0;
    l->rpid.clear();
    return 0;
}

int line_attended_refer(line* l, AttendedReferBy by) {
    PhoneCall* parked = line_take_first_call(l);
    if (parked == nullptr) return -1;
    const bool hang_up = by == AttendedReferBy::hang_up;
    if (hang_up || gi_old_ui == 0) line_ui_cmd(l, "idle");
    line_show_pending_call(l);
    PhoneCall* current = current_call_of(*l);
    const std::string replaces = line_replaces_text(current);
    std::string target =
        hang_up && !l->transfer_number.empty() ? l->transfer_number : l->dial_number;
    (void)g_line_call_ops.refer(l, parked, target, replaces.empty() ? nullptr : replaces.c_str(),
                                nullptr);
    l->current_call = nullptr;
    l->transfer_flag = 0;
    if (ct_session_start(l, CT_SESSION_REFER, parked, current, CTS_WAITING_REFER_RESPONSE) ==
        nullptr) {
        // Nothing holds the two calls now: they end here.
        line_bye_call(l, current);
        line_bye_call(l, parked);
    }
    return 0;
}
