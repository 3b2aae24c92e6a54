// Handlers whose work is still to come. Each lets its row's transition happen and does nothing
// else, so that the tables walk as they will with the finished handlers; a handler's own file
// replaces its entry here.
#include "vub/line/line_handlers.h"

#include <cstdio>

#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_ui.h"

int on_call_end_lue_retrieve(line* l) {
    return on_dial_lue_hold(l);
}

// The retrieve key on an idle line takes back a call held on it. When there is none to take
// back (or taking it fails) the key is refused and the line stays idle: a line in LS_CONNECTED
// without a call would have nothing to talk on and nothing to hang up.
int on_idle_lue_retrieve(line* l) {
    if (gi_old_ui == 1 || l->calls.empty()) return -1;
    line_ui_cmd(l, "dial");
    return on_dial_lue_hold(l);
}
