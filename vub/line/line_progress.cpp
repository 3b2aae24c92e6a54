// A placed call from its INVITE until it is answered, refused or given up: the far end's
// provisional answers, its answer (ACK and the call's media on qd), its refusal, the time-outs
// that end an unanswered attempt, hanging up (CANCEL), the re-dial flash and the transfer key
// that takes a listed call back.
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

// Where the attempt stands: INVITE sent, ringing (180), early media (183).
enum class Stage { dialing, ringing, in_progress };

CallMediaEnv env_of(line* l) {
    return line_media_env(l);
}

void rearm_caller_drop(line* l) {
    if (gi_caller_drop_call_exp != 0)
        line_timer_rearm(l, gi_caller_drop_call_exp, lne_caller_drop_call_timer);
}

void clear_early_media(line* l) {
    if (PhoneCall* c = current_call_of(*l)) c->early_media = 0;
}

void answer_report(line* l) {
    const std::string number = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "ss");
        line_ui_cmdf(l, "callstate %s,%s,0", number.c_str(), name.c_str());
        line_show_pending_call(l);
        line_ui_cmd(l, "CONNECTED");
    } else if (gi_old_ui == 2) {
        std::snprintf(l->state_text, sizeof l->state_text, "number: %s\nname: %s\nduration: 0\n",
                      number.c_str(), name.c_str());
        line_show_pending_call(l);
    }
    report_used_alias_state(l, "USED", number);
}

void connected_report(line* l, long now) {
    const PhoneCall* c = current_call_of(*l);
    line_report_call_state(l, now - (c != nullptr ? c->start_time : now));
}

int hang_up(line* l, Stage stage) {
    if (stage != Stage::dialing) {
        line_timer_cancel(l, lne_caller_drop_call_timer);
        clear_early_media(l);
    }
    const std::string number = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "idle");
        line_show_pending_call(l);
        line_report_cdr(l, false, number, name, 0, 0);
    } else if (gi_old_ui == 2) {
        line_report_cdr(l, false, number, name, 0, 0);
        if (stage != Stage::dialing) line_show_pending_call(l);
    }
    line_cancel_call(l, current_call_of(*l));
    if (l->transfer_flag == 1) {
        // The listed call goes to the number just dialled (blind transfer by REFER).
        if (!l->calls.empty()) {
            auto* listed = static_cast<PhoneCall*>(l->calls.front());
            l->calls.erase(l->calls.begin());
            CallOut* co = line_callout(l);
            std::string target = l->dial_number;
            if (co == nullptr || phone_refer(*co, listed, target, nullptr, nullptr) != 0 ||
                line_start_refer_session(l, listed, nullptr) != 0)
                l->calls.insert(l->calls.begin(), listed);
            else
                line_show_pending_call(l);
        }
        l->transfer_flag = 0;
    }
    l->rpid.clear();
    return 0;
}

int time_out(line* l, Stage stage) {
    // The caller-drop timer belongs to the attempt that ends here.
    line_timer_cancel(l, lne_caller_drop_call_timer);
    if (stage != Stage::dialing) clear_early_media(l);
    const std::string number = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    if (gi_old_ui == 0) {
        if (stage == Stage::in_progress) {
            line_ui_cmd(l, "bz");
            line_ui_cmd(l, "display CALL END");
        } else {
            line_ui_cmd(l, "display CALL END");
            line_ui_cmd(l, "bz");
        }
        line_report_cdr(l, false, number, name, 0, 0);
    } else if (gi_old_ui == 1) {
        line_ui_cmd(l, "REASON CALLEND");
        line_ui_cmd(l, "hu");
    } else {
        std::snprintf(l->state_text, sizeof l->state_text, "reason: TIME OUT\n");
        line_report_cdr(l, false, number, name, 0, 0);
    }
    line_cancel_call(l, current_call_of(*l));
    line_timer_rearm(l, kCallEndMs, line_call_end_timeout_timer);
    return 0;
}

int refused(line* l, Stage stage) {
    if (stage != Stage::dialing) {
        line_timer_cancel(l, lne_caller_drop_call_timer);
        clear_early_media(l);
    }
    const std::string number = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    const char* text = busy_display(l);
    if (gi_old_ui == 0) {
        if (stage == Stage::dialing) {
            line_ui_cmdf(l, "display %s", text);
            line_ui_cmd(l, "bz");
            if (!number.empty()) line_report_cdr(l, false, number, name, 0, 0);
        } else {
            line_ui_cmd(l, "bz");
            line_ui_cmdf(l, "display %s", text);
            line_report_cdr(l, false, number, name, 0, 0);
        }
    } else if (gi_old_ui == 1) {
        line_ui_cmd(l, "REASON LINEBUSY");
        line_ui_cmd(l, "hu");
    } else {
        const char* form = stage == Stage::dialing   ? "%s\n"
                           : stage == Stage::ringing ? "reason: %s"
                                                     : "reason: %s\n";
        std::snprintf(l->state_text, sizeof l->state_text, form, text);
        line_report_cdr(l, false, number, name, 0, 0);
    }
    // The status told of this attempt only: a later refusal without one is "LINE BUSY".
    l->failure_status = 0;
    line_timer_rearm(l, kCallEndMs, line_call_end_timeout_timer);
    return 0;
}

// The far end's answer re-pointed at a channel that already plays early media.
void repoint_media(line* l, PhoneCall* call) {
    const CallMediaEnv env = env_of(l);
    phone_disable_media(*call);
    if (l->t38 != 0 && call->t38 != 0)
        phone_set_t38_channel_info(env, *call, 1);
    else
        phone_set_channel_info(env, *call);
    phone_enable_media(*call);
}

// The transfer key: the consultation attempt ends and the first listed call is taken back.
int swap_back(line* l, bool attempt_running) {
    if (l->transfer_flag != 1) {
        kdebug("not in transfer mode!");
        return -1;
    }
    if (l->calls.empty()) {
        kdebug("no pending call!");
        return -1;
    }
    auto* listed = static_cast<PhoneCall*>(l->calls.front());
    l->calls.erase(l->calls.begin());
    if (attempt_running) line_cancel_call(l, current_call_of(*l));
    l->current_call = listed;
    l->transfer_flag = 0;
    const long now = line_now();
    CallOut* co = line_callout(l);
    if (listed->is_pending == 1) {
        listed->start_time = now;
        if (co != nullptr) phone_connect(*co, *l);
    } else if (co == nullptr || phone_reinvite(*co, *l, 1) != 0) {
        kdebug("reinvite failed!");
        l->calls.insert(l->calls.begin(), listed);
        l->current_call = nullptr;
        return -1;
    }
    connected_report(l, now);
    return 0;
}

void ack(line* l, PhoneCall* call) {
    CallOut* co = line_callout(l);
    if (co != nullptr && call != nullptr) phone_ack(*co, call);
}

}  // namespace

int on_dialing_lue_hook_off(line* l) {
    return hang_up(l, Stage::dialing);
}
int on_remote_ringing_lue_hook_off(line* l) {
    return hang_up(l, Stage::ringing);
}
int on_remote_in_prog_lue_hook_off(line* l) {
    return hang_up(l, Stage::in_progress);
}

int on_dialing_lne_timeout(line* l) {
    return time_out(l, Stage::dialing);
}
int on_remote_ringing_lne_timeout(line* l) {
    return time_out(l, Stage::ringing);
}
int on_remote_in_prog_lne_timeout(line* l) {
    return time_out(l, Stage::in_progress);
}

int on_dialing_lne_remote_busy(line* l) {
    return refused(l, Stage::dialing);
}
int on_remote_ringing_lne_remote_busy(line* l) {
    return refused(l, Stage::ringing);
}
int on_remote_in_prog_lne_remote_busy(line* l) {
    return refused(l, Stage::in_progress);
}

int on_dialing_lne_remote_ringing(line* l) {
    if (gi_old_ui != 2) line_ui_cmd(l, "wt");
    rearm_caller_drop(l);
    return 0;
}

int on_dialing_lne_remote_in_prog(line* l) {
    if (gi_virtual_rb_tone == 0) {
        if (PhoneCall* c = current_call_of(*l)) {
            c->early_media = 1;
            line_ui_cmd(l, "ss");
            phone_init_media(env_of(l), *c, 0, 0);
        }
    }
    rearm_caller_drop(l);
    return 0;
}

int on_remote_ringing_lne_remote_in_prog(line* l) {
    return on_dialing_lne_remote_in_prog(l);
}

int on_dialing_lne_remote_answer(line* l) {
    PhoneCall* c = current_call_of(*l);
    if (c == nullptr) return 0;
    ack(l, c);
    phone_init_media(env_of(l), *c, 0, 0);
    c->start_time = line_now();
    answer_report(l);
    return 0;
}

int on_remote_ringing_lne_remote_answer(line* l) {
    line_timer_cancel(l, lne_caller_drop_call_timer);
    PhoneCall* c = current_call_of(*l);
    if (c == nullptr) return 0;
    ack(l, c);
    if (c->early_media == 0) {
        const CallMediaEnv env = env_of(l);
        if (l->t38 != 0 && c->t38 != 0)
            phone_init_t38_media(env, *c, 0, 1);
        else
            phone_init_media(env, *c, 0, 0);
    } else {
        repoint_media(l, c);
    }
    c->early_media = 0;
    c->start_time = line_now();
    answer_report(l);
    return 0;
}

int on_remote_in_prog_lne_remote_answer(line* l) {
    PhoneCall* c = current_call_of(*l);
    if (c == nullptr) return 0;
    c->early_media = 0;
    line_timer_cancel(l, lne_caller_drop_call_timer);
    c->start_time = line_now();
    ack(l, c);
    repoint_media(l, c);
    answer_report(l);
    return 0;
}

int on_dialing_lne_held(line* l) {
    ack(l, current_call_of(*l));
    return 0;
}

int on_remote_ringing_lue_held(line* l) {
    return on_dialing_lne_held(l);
}

int on_dialing_lue_hook_flash(line* l) {
    line_redial_flash(l);
    return 0;
}
int on_remote_busy_lue_hook_flash(line* l) {
    return on_dialing_lue_hook_flash(l);
}
int on_remote_ringing_lue_hook_flash(line* l) {
    return on_dialing_lue_hook_flash(l);
}
int on_remote_in_prog_lue_hook_flash(line* l) {
    return on_dialing_lue_hook_flash(l);
}

int on_dialing_lue_transfer(line* l) {
    return swap_back(l, true);
}
int on_remote_ringing_lue_transfer(line* l) {
    return on_dialing_lue_transfer(l);
}
int on_remote_in_prog_lue_transfer(line* l) {
    return on_dialing_lue_transfer(l);
}
int on_remote_busy_lue_transfer(line* l) {
    return swap_back(l, false);
}

int on_remote_busy_lne_local_timeout(line* l) {
    return on_call_end_lne_local_timeout(l);
}

int on_remote_busy_lue_hook_off(line* l) {
    return on_call_end_lue_hook_off(l);
}

int on_remote_busy_lne_disconnect(line*) {
    return 0;
}
