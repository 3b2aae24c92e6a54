// A line off hook before its call is placed: the number the UI peer sent is dialled, the
// handset going down before that, registration lost and found again, and a call that arrives or
// comes back while the user dials.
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
#include "vub/phone/callout_phone.h"
#include "vub/sipstack/dialog.h"

namespace {

// The format must take exactly one string; text longer than state_text is cut, not overrun.
void set_state_text(line* l, const char* format, const char* value) {
    std::snprintf(l->state_text, sizeof l->state_text, format, value);
}

}  // namespace

int on_dial_lue_hook_off(line* l) {
    // Only the classic UI gets "ss"; the idle display and the clearing of rpid apply to every
    // style.
    if (gi_old_ui == 0) line_ui_cmd(l, "ss");
    line_show_idle(l);
    l->rpid.clear();
    return 0;
}

int on_dial_error_lue_hook_off(line* l) {
    return on_dial_lue_hook_off(l);
}

int on_dial_lue_input(line* l) {
    kdebug("CHECKPOINT");
    // What trails the typed number must not reach the Request-URI; "#" ends dialling, unless it
    // is a digit or selects the account.
    l->dial_number = line_clean_number(line_input_number(l));
    // A line without an app yields a null phone, and a missing callout becomes rc -1, so both end
    // in the same failure path as an INVITE that cannot be placed.
    app* a = line_app(l);
    CallOut* co = phone_callout(a != nullptr ? a->phone : nullptr);
    const int rc = co != nullptr ? phone_invite(*co, *l, l->dial_number) : -1;
    // Any result from 0 up counts as placed. dial_number was stored before the INVITE, so
    // line_show_connecting shows the cleaned number, and it stays set after a failure too.
    if (rc >= 0) {
        if (gi_old_ui == 0) {
            line_show_connecting(l);
            if (gi_virtual_rb_tone != 0) line_ui_cmd(l, "wt");
        } else if (gi_old_ui == 2) {
            set_state_text(l, "number: %s\n", l->dial_number.c_str());
        }
        return 0;
    }
    // Passes rc on unchanged, so the display can depend on why the INVITE failed.
    line_show_invite_failed(l, rc);
    return -1;
}

int on_dial_lne_disconnect(line* l) {
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "RSIP");
        line_ui_cmd(l, "idle");
        line_ui_cmd(l, "bz");
    } else if (gi_old_ui == 1) {
        line_ui_cmd(l, "FAIL");
    } else {
        std::snprintf(l->state_text, sizeof l->state_text, "reason: NOT LOGIN\n");
    }
    return 0;
}

// Undoes what on_dial_lne_disconnect showed: the classic UI returns to dialling and the old UI
// gets "LOGIN"; nothing is sent or written for the new UI.
int on_dial_error_lne_connect(line* l) {
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "SVRD");
        line_ui_cmd(l, "dial");
        line_ui_cmd(l, "dl");
    } else if (gi_old_ui == 1) {
        line_ui_cmd(l, "LOGIN");
    }
    return 0;
}

int on_dial_lne_refresh(line* l) {
    return line_show_pending_call(l);
}

int on_dial_lne_retrieve(line* l) {
    const std::string name = line_get_display_name(l);
    const std::string user = line_get_user_name(l);
    const PhoneCall* call = current_call_of(*l);
    const long duration = line_now() - (call != nullptr ? call->start_time : 0);
    // Sent in every UI style, whereas line_show_call_state below chooses its form by gi_old_ui.
    line_ui_cmd(l, "ss");
    line_show_call_state(l, user, name, duration);
    line_show_pending_call(l);
    report_used_alias_state(l, "USED", user);
    line_timer_set(l, 500, lne_indication_tone_timer);
    return 0;
}

int on_dial_lne_call_in(line* l) {
    kdebug("incoming call");
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "idle");
        line_show_caller(l);
        const PhoneCall* call = current_call_of(*l);
        if (gi_cs_phone != 0 && call != nullptr) {
            // A call without a dialog or Call-ID gives an empty string, since "%s" must not get
            // null: ring pattern 3 then sends "rg3 " with nothing after the space.
            const char* call_id = call->dialog != nullptr && call->dialog->call_id != nullptr
                                      ? call->dialog->call_id
                                      : "";
            line_ui_cmdf(l, "rg%d %s", l->ring_pattern, call_id);
        } else {
            line_ui_cmdf(l, "rg%d", l->ring_pattern);
        }
    }
    // Outside the style check on purpose of order: the no-answer timer runs for every UI, even
    // where no ring word was sent.
    line_timer_rearm(l, unanswer_exp, line_incoming_call_noresponse_timeout);
    return 0;
}
