// A line talking on its current call: hanging up (and the attended transfer that hanging up
// completes), digits typed during the call, the far end's BYE, a failed re-INVITE, the far end
// holding the call, a change of the line's other calls, the indication tone and the switch to
// T.38 fax.
#include <cstdio>
#include <cstdlib>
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

int on_connected_lue_hook_off(line* l) {
    // With transfer_flag 1 and another call in the list, hanging up completes the transfer and
    // returns at once; the clock, record and BYE below are skipped.
    if (l->transfer_flag == 1 && !l->calls.empty())
        return line_attended_refer(l, AttendedReferBy::hang_up);
    PhoneCall* call = current_call_of(*l);
    // The record is taken while the call is still the line's current one, since the far party's
    // name is read from there; line_bye_call must come after it.
    line_hang_up_words(l, line_finish_call(l, call));
    line_bye_call(l, call);
    l->rpid.clear();
    return 0;
}

int on_connected_lue_input(line* l) {
    // dial_number takes the typed digits even when there is no callout or current call to send
    // them on.
    l->dial_number = l->input;
    CallOut* co = line_callout(l);
    if (co != nullptr && l->current_call != nullptr) phone_dtmf(*co, *l);
    return 0;
}

int on_connected_lne_call_end(line* l) {
    PhoneCall* call = current_call_of(*l);
    line_far_end_words(l, line_finish_call(l, call));
    if (gi_auto_idle != 0) line_timer_rearm(l, gi_auto_idle, line_call_end_timeout_timer);
    // The drop comes last because the record above still reads the call.
    line_drop_call(l, call);
    return 0;
}

int on_connected_retrieve_fail(line* l) {
    PhoneCall* call = current_call_of(*l);
    line_close_media(l, call);
    // The clock is ended once and the result kept in d, so every branch below reports the same
    // start and length.
    const call_detail d = line_finish_call(l, call);
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "display CALL END");
        line_report_cdr(l, d.incoming, d.number, d.name, d.start, d.duration);
        line_ui_cmd(l, "bz");
    } else if (gi_old_ui == 1) {
        line_ui_cmd(l, "REASON CALLEND");
        line_ui_cmd(l, "hu");
    } else {
        line_report_cdr(l, d.incoming, d.number, d.name, d.start, d.duration);
    }
    line_bye_call(l, call);
    return 0;
}

int on_connected_lne_held(line* l) {
    if (PhoneCall* call = current_call_of(*l)) phone_disable_media(*call);
    // "music" is for the classic UI alone and precedes "held", which goes out in every style.
    if (gi_old_ui == 0 && gi_lc_music_on_hold != 0) line_ui_cmd(l, "music");
    line_ui_cmd(l, "held");
    return 0;
}

int on_connected_lne_refresh(line* l) {
    const long now = line_now();
    const std::string number = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    const PhoneCall* call = current_call_of(*l);
    // Without a call the start falls back to now, giving 0; a call started at 100 and refreshed at
    // 160 gives 60.
    const long duration = now - (call != nullptr ? call->start_time : now);
    line_show_call_state(l, number, name, duration);
    line_show_pending_call(l);
    report_used_alias_state(l, "USED", number);
    return 0;
}

int on_connected_lne_gen_indication_tone(line* l) {
    line_ui_cmd(l, "tonef5");
    return 0;
}

int on_connected_lue_t38(line* l) {
    // With t38 at 0 the request counts as done, with no re-INVITE sent; -1 is kept for a missing
    // callout or a re-INVITE that fails.
    if (l->t38 == 0) return 0;
    CallOut* co = line_callout(l);
    if (co == nullptr || phone_reinvite(*co, *l, 3) != 0) {
        kdebug("reinvite failed!");
        return -1;
    }
    return 0;
}
