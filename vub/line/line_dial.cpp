// A line off hook before its call is placed: the number the UI peer sent is dialled, and the
// handset going down before that.
#include <cstdio>
#include <string>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_handlers.h"
#include "vub/line/line_ui.h"
#include "vub/phone/callout_phone.h"

namespace {

void set_state_text(line* l, const char* format, const char* value) {
    std::snprintf(l->state_text, sizeof l->state_text, format, value);
}

}  // namespace

int on_dial_lue_hook_off(line* l) {
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "idle");
        line_show_pending_call(l);
    } else if (gi_old_ui == 2) {
        line_show_pending_call(l);
    }
    l->rpid.clear();
    return 0;
}

int on_dial_error_lue_hook_off(line* l) {
    return on_dial_lue_hook_off(l);
}

int on_dial_lue_input(line* l) {
    kdebug("CHECKPOINT");
    l->dial_number = l->input;
    // "#" ends dialling, unless it is a digit or selects the account.
    if (gi_pound_key_as_digit == 0 && gi_mul_svr == 0 && gi_mul_num == 0 &&
        l->dial_number.size() > 1) {
        const size_t pound = l->dial_number.rfind('#');
        if (pound != std::string::npos) l->dial_number.erase(pound);
    }
    app* a = line_app(l);
    CallOut* co = phone_callout(a != nullptr ? a->phone : nullptr);
    const int rc = co != nullptr ? phone_invite(*co, *l, l->dial_number) : -1;
    if (rc >= 0) {
        if (gi_old_ui == 0) {
            line_ui_cmd(l, "ss");
            const std::string word = "display CONNECTING " + l->dial_number;
            line_ui_cmd(l, word.substr(0, 127).c_str());
            if (gi_virtual_rb_tone != 0) line_ui_cmd(l, "wt");
        } else if (gi_old_ui == 2) {
            set_state_text(l, "number: %s\n", l->dial_number.c_str());
        }
        return 0;
    }
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "ss");
        line_ui_cmdf(l, "display %s", rc == -2 ? "NOT REGISTERED" : "LINE ERROR");
        line_ui_cmd(l, "bz");
    }
    return -1;
}
