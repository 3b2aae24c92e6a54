// Handlers whose work is still to come. Each lets its row's transition happen and does nothing
// else, so that the tables walk as they will with the finished handlers; a handler's own file
// replaces its entry here.
#include "vub/line/line_handlers.h"

#include <cstdio>

#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_ui.h"

int on_connected_lue_hold(line*) {
    return 0;
}

int on_connected_lue_hook_flash(line*) {
    return 0;
}

int on_connected_lue_transfer(line*) {
    return 0;
}

int on_connected_lue_local_conf(line*) {
    return 0;
}

int on_connected_dispatching_keep_hold(line*) {
    return 0;
}

int on_connected_dispatching_keep_reject(line*) {
    return 0;
}

int on_connected_dispatching_keep_wait(line*) {
    return 0;
}

int on_connected_dispatching_drop_answer(line*) {
    return 0;
}

int on_connected_dispatching_hold_answer(line*) {
    return 0;
}

int on_ct_dial_lue_hook_off(line*) {
    return 0;
}

int on_ct_dial_lue_input(line*) {
    return 0;
}

int on_ct_dial_lue_transfer(line*) {
    return 0;
}

int on_ct_waiting_lue_hook_off(line*) {
    return 0;
}

int on_ct_waiting_lne_ct_wt_timeout(line*) {
    return 0;
}

int on_local_conf_lue_hook_off(line*) {
    return 0;
}

int on_local_conf_lne_call_end(line*) {
    return 0;
}

int on_local_conf_lne_refresh(line*) {
    return 0;
}

int on_mode1_ct_dial_lue_input(line*) {
    return 0;
}

int on_mode2_dial_lue_input(line*) {
    return 0;
}

int on_mode2_dialing_lue_hook_off(line*) {
    return 0;
}

int on_mode2_connected_lue_transfer(line*) {
    return 0;
}

int on_mode2_connected_lue_conf(line*) {
    return 0;
}

int on_mode2_on_held_lne_remote_busy(line*) {
    return 0;
}

int on_mode2_conf_waiting_lne_success(line*) {
    return 0;
}

int on_mode2_conf_waiting_lne_fail(line*) {
    return 0;
}

int on_mode3_connected_lue_transfer(line*) {
    return 0;
}

int on_mode3_connected_lue_transfer_ex(line*) {
    return 0;
}

int mode4_on_idle_in_held_lne_call_in(line*) {
    return 0;
}

int on_mode4_refer_lue_input(line*) {
    return 0;
}

int on_mode4_connected_lue_hook_flash(line*) {
    return 0;
}

int mode4_on_connected_lne_retrieve(line*) {
    return 0;
}

int mode5_on_dial_lue_input(line*) {
    return 0;
}

int mode5_on_dial_lne_invite_fail(line*) {
    return 0;
}

int mode5_on_dialing_lue_blind_transfer(line*) {
    return 0;
}

int mode5_on_remote_ringing_lue_blind_transfer(line*) {
    return 0;
}

int mode5_on_remote_in_prog_lue_blind_transfer(line*) {
    return 0;
}

int mode5_on_connected_lue_hold(line*) {
    return 0;
}

int mode5_on_connected_lue_hook_flash(line*) {
    return 0;
}

int mode5_on_connected_lne_remote_busy(line*) {
    return 0;
}

int mode5_on_holding_lne_retrieve(line*) {
    return 0;
}

int mode5_on_holding_lne_refresh(line*) {
    return 0;
}

int mode5_on_holding_lne_invite_fail(line*) {
    return 0;
}

int mode5_on_holding_lne_remote_busy(line*) {
    return 0;
}

int mode5_on_ct_dial_lue_input(line*) {
    return 0;
}

int mode5_on_ct_waiting_lue_hook_off(line*) {
    return 0;
}

// Taking a parked or waiting call back: refused with the old UI and when the call list holds
// none. Choosing the call and answering or retrieving it is still to come.
int on_dial_lue_hold(line* l) {
    if (gi_old_ui == 1 || l->calls.empty()) return -1;
    return 0;
}

int on_dial_lue_hook_flash(line* l) {
    return on_dial_lue_hold(l);
}

int on_call_end_lue_retrieve(line* l) {
    return on_dial_lue_hold(l);
}

// The transfer key while dialling: the first listed call is the one to transfer.
int on_dial_lue_transfer(line* l) {
    if (l->calls.empty()) return -1;
    l->transfer_flag = 1;
    return 0;
}

// The retrieve key on an idle line takes back a call held on it. When there is none to take
// back (or taking it fails) the key is refused and the line stays idle: a line in LS_CONNECTED
// without a call would have nothing to talk on and nothing to hang up.
int on_idle_lue_retrieve(line* l) {
    if (gi_old_ui == 1 || l->calls.empty()) return -1;
    line_ui_cmd(l, "dial");
    return on_dial_lue_hold(l);
}
