// A line whose call has ended or failed while the handset is still off hook: it waits for the
// hang-up, its call-end timer, or a key that takes a listed call back.
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_callctl.h"
#include "vub/line/line_handlers.h"
#include "vub/line/line_ui.h"

int on_call_end_lne_local_timeout(line* l) {
    line_show_idle(l);
    return 0;
}

int on_call_end_lue_hook_off(line* l) {
    line_cancel_call_timers(l);
    l->rpid.clear();
    return on_call_end_lne_local_timeout(l);
}

int on_call_end_lne_disconnect(line*) {
    return 0;
}

int on_call_end_lue_hook_flash(line* l) {
    if (on_dial_lue_hold(l) >= 0) return 0;
    line_redial_flash(l);
    return -1;
}

int on_call_end_lne_retrieve(line* l) {
    return on_dial_lne_retrieve(l);
}

int on_call_end_lue_retrieve(line* l) {
    return on_dial_lue_hold(l);
}
