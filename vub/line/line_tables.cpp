#include "vub/line/line_tables.h"

#include "vub/core/settings.h"
#include "vub/line/line_events.h"
#include "vub/line/line_handlers.h"
#include "vub/line/line_state_report.h"

namespace {
// The engine calls handlers with the object alone; each handler has its adaptor here.
#define LINE_ADAPT_HANDLER(h)                 \
    int h##_op(void* object) {                \
        return h(static_cast<line*>(object)); \
    }
LINE_HANDLERS(LINE_ADAPT_HANDLER)
#undef LINE_ADAPT_HANDLER

struct handler_name {
    state_handler fn;
    const char* name;
};
#define LINE_NAME_HANDLER(h) {h##_op, #h},
const handler_name handler_names[] = {LINE_HANDLERS(LINE_NAME_HANDLER)};
#undef LINE_NAME_HANDLER

void notify(void* object) {
    line_send_state(static_cast<line*>(object));
}

#define R(event, handler, next) \
    { event, handler##_op, next }
#define END \
    { 0, nullptr, 0 }

// ---- default op arrays ----------------------------------------------------------------------

const state_op idle_state_op_array[] = {
    R(LUE_HOOK_ON, on_idle_lue_hook_on, LS_DIAL),
    R(LNE_DISCONNECT, on_idle_lne_disconnect, LS_IDLE_ERROR),
    R(LNE_CALL_IN, on_idle_lne_call_in, LS_RINGING),
    R(LNE_REFRESH, on_idle_lne_refresh, LS_IDLE),
    R(LNE_LOCAL_RING, on_idle_lne_local_ring, LS_CT_FAILED),
    R(LNE_CONNECT, on_idle_lne_connect, LS_IDLE),
    R(LUE_LOGOUT, on_idle_lue_logout, LS_LOGOUT),
    R(LNE_RETRIEVE, on_idle_lne_retrieve, LS_RETRIEVING),
    R(LUE_RETRIEVE, on_idle_lue_retrieve, LS_CONNECTED),
    R(LNE_REGISTRY_FAIL, on_registry_fail, LS_REGISTRY_FAIL),
    R(LUE_HW_FAIL, on_hw_fail, LS_HW_FAIL),
    END,
};

const state_op idle_error_state_op_array[] = {
    R(LUE_HOOK_ON, on_idle_error_lue_hook_on, LS_DIAL_ERROR),
    R(LNE_CONNECT, on_idle_error_lne_connect, LS_IDLE),
    R(LNE_CALL_IN, on_idle_lne_call_in, LS_RINGING),
    R(LNE_AUTH, on_idle_error_lne_auth, LS_IDLE_ERROR),
    R(LNE_REAUTH, on_idle_error_lne_reauth, LS_IDLE_ERROR),
    R(LNE_ERRID, on_idle_error_lne_errid, LS_IDLE_ERROR),
    R(LNE_REGISTRY_FAIL, on_registry_fail, LS_REGISTRY_FAIL),
    R(LUE_HW_FAIL, on_hw_fail, LS_HW_FAIL),
    END,
};

const state_op dial_state_op_array[] = {
    R(LUE_HOOK_OFF, on_dial_lue_hook_off, LS_IDLE),
    R(LUE_INPUT, on_dial_lue_input, LS_DIALING),
    R(LNE_DISCONNECT, on_dial_lne_disconnect, LS_DIAL_ERROR),
    R(LUE_HOLD, on_dial_lue_hold, LS_CONNECTED),
    R(LUE_HOOK_FLASH, on_dial_lue_hook_flash, LS_CONNECTED),
    R(LUE_RETRIEVE, on_dial_lue_hook_flash, LS_CONNECTED),
    R(LUE_TRANSFER, on_dial_lue_transfer, LS_CT_DIAL),
    R(LNE_REFRESH, on_dial_lne_refresh, LS_DIAL),
    R(LNE_RETRIEVE, on_dial_lne_retrieve, LS_CONNECTED),
    R(LNE_CALL_IN, on_dial_lne_call_in, LS_RINGING),
    END,
};

const state_op dial_error_state_op_array[] = {
    R(LUE_INPUT, on_dial_lue_input, LS_DIALING),
    R(LUE_HOOK_OFF, on_dial_error_lue_hook_off, LS_IDLE_ERROR),
    R(LNE_CONNECT, on_dial_error_lne_connect, LS_DIAL),
    END,
};

const state_op dialing_state_op_array[] = {
    R(LUE_HOOK_OFF, on_dialing_lue_hook_off, LS_IDLE),
    R(LNE_TIMEOUT, on_dialing_lne_timeout, LS_CALL_END),
    R(LNE_REMOTE_BUSY, on_dialing_lne_remote_busy, LS_REMOTE_BUSY),
    R(LNE_REMOTE_RINGING, on_dialing_lne_remote_ringing, LS_REMOTE_RINGING),
    R(LNE_REMOTE_IN_PROG, on_dialing_lne_remote_in_prog, LS_REMOTE_IN_PROG),
    R(LNE_REMOTE_ANSWER, on_dialing_lne_remote_answer, LS_CONNECTED),
    R(LNE_HELD, on_dialing_lne_held, LS_HELD_ON_DIALING),
    R(LUE_HOOK_FLASH, on_dialing_lue_hook_flash, LS_DIALING),
    R(LUE_TRANSFER, on_dialing_lue_transfer, LS_CONNECTED),
    END,
};

const state_op remote_busy_state_op_array[] = {
    R(LUE_HOOK_OFF, on_remote_busy_lue_hook_off, LS_IDLE),
    R(LNE_DISCONNECT, on_remote_busy_lne_disconnect, LS_DIAL_ERROR),
    R(LNE_LOCAL_TIMEOUT, on_remote_busy_lne_local_timeout, LS_IDLE),
    R(LUE_HOOK_FLASH, on_remote_busy_lue_hook_flash, LS_REMOTE_BUSY),
    R(LUE_TRANSFER, on_remote_busy_lue_transfer, LS_CONNECTED),
    R(LUE_RETRIEVE, on_call_end_lue_retrieve, LS_CONNECTED),
    END,
};

const state_op remote_ringing_state_op_array[] = {
    R(LUE_HOOK_OFF, on_remote_ringing_lue_hook_off, LS_IDLE),
    R(LNE_REMOTE_ANSWER, on_remote_ringing_lne_remote_answer, LS_CONNECTED),
    R(LNE_TIMEOUT, on_remote_ringing_lne_timeout, LS_CALL_END),
    R(LNE_CALLER_DROP_CALL, on_remote_ringing_lne_timeout, LS_CALL_END),
    R(LNE_REMOTE_BUSY, on_remote_ringing_lne_remote_busy, LS_REMOTE_BUSY),
    R(LUE_HOOK_FLASH, on_remote_ringing_lue_hook_flash, LS_REMOTE_RINGING),
    R(LUE_TRANSFER, on_remote_ringing_lue_transfer, LS_CONNECTED),
    R(LNE_REMOTE_IN_PROG, on_remote_ringing_lne_remote_in_prog, LS_REMOTE_IN_PROG),
    R(LNE_HELD, on_remote_ringing_lue_held, LS_HELD_ON_REMOTE_RINGING),
    END,
};

// A 200 whose SDP holds the call can also answer an INVITE whose early media plays: it is
// acknowledged like one in LS_DIALING, so that the far end never waits for its ACK.
const state_op remote_in_prog_state_op_array[] = {
    R(LUE_HOOK_OFF, on_remote_in_prog_lue_hook_off, LS_IDLE),
    R(LNE_REMOTE_ANSWER, on_remote_in_prog_lne_remote_answer, LS_CONNECTED),
    R(LNE_TIMEOUT, on_remote_in_prog_lne_timeout, LS_CALL_END),
    R(LNE_CALLER_DROP_CALL, on_remote_in_prog_lne_timeout, LS_CALL_END),
    R(LNE_REMOTE_BUSY, on_remote_in_prog_lne_remote_busy, LS_REMOTE_BUSY),
    R(LUE_HOOK_FLASH, on_remote_in_prog_lue_hook_flash, LS_REMOTE_IN_PROG),
    R(LUE_INPUT, on_connected_lue_input, LS_REMOTE_IN_PROG),
    R(LUE_TRANSFER, on_remote_in_prog_lue_transfer, LS_CONNECTED),
    R(LNE_HELD, on_dialing_lne_held, LS_HELD_ON_DIALING),
    END,
};

const state_op connected_state_op_array[] = {
    R(LUE_HOOK_OFF, on_connected_lue_hook_off, LS_IDLE),
    R(LUE_INPUT, on_connected_lue_input, LS_CONNECTED),
    R(LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END),
    R(LNE_RETRIEVE_FAIL, on_connected_retrieve_fail, LS_CALL_END),
    R(LUE_HOLD, on_connected_lue_hold, LS_HOLDING),
    R(LUE_HOOK_FLASH, on_connected_lue_hook_flash, LS_DIAL),
    R(LUE_RETRIEVE, on_connected_lue_hook_flash, LS_DIAL),
    R(LUE_TRANSFER, on_connected_lue_transfer, LS_CT_DIAL),
    R(LNE_HELD, on_connected_lne_held, LS_HELD),
    R(LNE_REFRESH, on_connected_lne_refresh, LS_CONNECTED),
    R(LUE_CONF, on_connected_lue_local_conf, LS_LOCAL_CONF),
    R(LNE_LOCAL_TIMEOUT, on_connected_lne_gen_indication_tone, LS_CONNECTED),
    R(LUE_T38, on_connected_lue_t38, LS_CONNECTED),
    R(LNE_REINVITE_FAIL, on_connected_retrieve_fail, LS_CALL_END),
    R(LUE_DISPATCHING_KEEP_HOLD, on_connected_dispatching_keep_hold, LS_CONNECTED),
    R(LUE_DISPATCHING_KEEP_REJECT, on_connected_dispatching_keep_reject, LS_CONNECTED),
    R(LUE_DISPATCHING_KEEP_WAIT, on_connected_dispatching_keep_wait, LS_CONNECTED),
    R(LUE_DISPATCHING_DROP_ANSWER, on_connected_dispatching_drop_answer, LS_CONNECTED),
    R(LUE_DISPATCHING_HOLD_ANSWER, on_connected_dispatching_hold_answer, LS_CONNECTED),
    END,
};

const state_op call_end_state_op_array[] = {
    R(LUE_HOOK_OFF, on_call_end_lue_hook_off, LS_IDLE),
    R(LNE_DISCONNECT, on_call_end_lne_disconnect, LS_DIAL_ERROR),
    R(LNE_LOCAL_TIMEOUT, on_call_end_lne_local_timeout, LS_IDLE),
    R(LUE_HOOK_FLASH, on_call_end_lue_hook_flash, LS_CONNECTED),
    R(LUE_RETRIEVE, on_call_end_lue_retrieve, LS_CONNECTED),
    R(LNE_RETRIEVE, on_call_end_lne_retrieve, LS_CONNECTED),
    END,
};

const state_op ringing_state_op_array[] = {
    R(LUE_HOOK_ON, on_ringing_lue_hook_on, LS_CONNECTED),
    R(LNE_CALL_END, on_ringing_lne_call_end, LS_IDLE),
    R(LUE_HOOK_OFF, on_ringing_lue_hook_off, LS_IDLE),
    R(LUE_DND, on_ringing_lue_dnd, LS_IDLE),
    R(LNE_LOCAL_TIMEOUT, on_ringing_noresponse_timeout, LS_IDLE),
    R(LNE_NOANSWER_FORWARD, on_ringing_noanswer_forward, LS_IDLE),
    R(LNE_REFRESH, on_ringing_call_in, LS_RINGING),
    END,
};

const state_op retrieving_state_op_array[] = {
    R(LUE_HOOK_ON, on_retrieving_lue_hook_on, LS_CONNECTED),
    R(LNE_CALL_END, on_retrieving_lne_call_end, LS_IDLE),
    R(LUE_HOOK_OFF, on_retrieving_lue_hook_off, LS_IDLE),
    R(LNE_LOCAL_TIMEOUT, on_retrieving_noresponse_timeout, LS_IDLE),
    END,
};

const state_op holding_state_op_array[] = {
    R(LUE_HOLD, on_holding_lue_hold, LS_CONNECTED),
    R(LNE_HELD, on_holding_lne_held, LS_HELD),
    R(LUE_HOOK_OFF, on_holding_lue_hook_off, LS_IDLE),
    R(LUE_HOOK_FLASH, on_holding_lue_hook_flash, LS_DIAL),
    R(LNE_CALL_END, on_holding_lne_call_end, LS_CALL_END),
    R(LNE_REFRESH, on_holding_lne_refresh, LS_CALL_END),
    R(LNE_RETRIEVE, on_holding_lne_retrieve, LS_CONNECTED),
    R(LUE_INPUT, on_holding_lue_input, LS_DIALING),
    END,
};

const state_op held_state_op_array[] = {
    R(LUE_HOOK_OFF, on_held_lue_hook_off, LS_IDLE),
    R(LNE_RETRIEVE, on_held_lne_retrieve, LS_CONNECTED),
    R(LNE_CALL_END, on_held_lne_call_end, LS_CALL_END),
    R(LUE_HOOK_FLASH, on_held_lue_hook_flash, LS_HELD),
    R(LNE_REFRESH, on_held_lne_refresh, LS_HELD),
    END,
};

const state_op held_on_dialing_state_op_array[] = {
    R(LUE_HOOK_OFF, on_held_lue_hook_off, LS_IDLE),
    R(LNE_RETRIEVE, on_dialing_lne_remote_answer, LS_CONNECTED),
    R(LNE_CALL_END, on_held_lne_call_end, LS_CALL_END),
    END,
};

const state_op held_on_remote_ringing_state_op_array[] = {
    R(LUE_HOOK_OFF, on_held_lue_hook_off, LS_IDLE),
    R(LNE_RETRIEVE, on_dialing_lne_remote_answer, LS_CONNECTED),
    R(LNE_CALL_END, on_held_lne_call_end, LS_CALL_END),
    END,
};

const state_op ct_dial_state_op_array[] = {
    R(LUE_HOOK_OFF, on_ct_dial_lue_hook_off, LS_IDLE),
    R(LUE_INPUT, on_ct_dial_lue_input, LS_CT_WAITING),
    R(LUE_TRANSFER, on_ct_dial_lue_transfer, LS_CONNECTED),
    END,
};

const state_op ct_waiting_state_op_array[] = {
    R(LUE_HOOK_OFF, on_ct_waiting_lue_hook_off, LS_IDLE),
    R(LNE_CT_WT_TIMEOUT, on_ct_waiting_lne_ct_wt_timeout, LS_DIALING),
    END,
};

const state_op local_ringing_state_op_array[] = {
    R(LUE_HOOK_ON, on_local_ringing_lue_hook_on, LS_CONNECTED),
    R(LNE_CALL_END, on_local_ringing_lne_call_end, LS_IDLE),
    END,
};

const state_op local_conf_state_op_array[] = {
    R(LUE_HOOK_OFF, on_local_conf_lue_hook_off, LS_IDLE),
    R(LNE_CALL_END, on_local_conf_lne_call_end, LS_CONNECTED),
    R(LNE_REFRESH, on_local_conf_lne_refresh, LS_CONNECTED),
    END,
};

const state_op logout_state_op_array[] = {
    R(LUE_LOGIN, on_logout_lue_login, LS_IDLE_ERROR),
    END,
};

const state_op hw_fail_state_op_array[] = {
    R(LUE_HOOK_ON, on_idle_error_lue_hook_on, LS_DIAL_ERROR),
    R(LUE_HW_OK, on_hw_fail, LS_IDLE),
    END,
};

const state_entry default_line_state_entry[] = {
    {LS_IDLE, idle_state_op_array},
    {LS_IDLE_ERROR, idle_error_state_op_array},
    {LS_DIAL, dial_state_op_array},
    {LS_DIAL_ERROR, dial_error_state_op_array},
    {LS_DIALING, dialing_state_op_array},
    {LS_REMOTE_BUSY, remote_busy_state_op_array},
    {LS_REMOTE_RINGING, remote_ringing_state_op_array},
    {LS_REMOTE_IN_PROG, remote_in_prog_state_op_array},
    {LS_CONNECTED, connected_state_op_array},
    {LS_CALL_END, call_end_state_op_array},
    {LS_RINGING, ringing_state_op_array},
    {LS_RETRIEVING, retrieving_state_op_array},
    {LS_HOLDING, holding_state_op_array},
    {LS_HELD, held_state_op_array},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array},
    {LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array},
    {LS_CT_DIAL, ct_dial_state_op_array},
    {LS_CT_WAITING, ct_waiting_state_op_array},
    {LS_CT_FAILED, local_ringing_state_op_array},
    {LS_LOCAL_CONF, local_conf_state_op_array},
    {LS_LOGOUT, logout_state_op_array},
    {LS_HW_FAIL, hw_fail_state_op_array},
    {0, nullptr},
};

// ---- mode 1 ---------------------------------------------------------------------------------

const state_op mode1_ct_dial_state_op_array[] = {
    R(LUE_HOOK_OFF, on_ct_dial_lue_hook_off, LS_IDLE),
    R(LUE_INPUT, on_mode1_ct_dial_lue_input, LS_IDLE),
    R(LUE_TRANSFER, on_ct_dial_lue_transfer, LS_CONNECTED),
    END,
};

// States that rows of this table lead into get the default table's entries, so that a line
// never sticks in a state without a way out: LS_LOGOUT, LS_HELD_ON_REMOTE_RINGING, LS_HW_FAIL.
const state_entry mode1_line_state_entry[] = {
    {LS_IDLE, idle_state_op_array},
    {LS_IDLE_ERROR, idle_error_state_op_array},
    {LS_DIAL, dial_state_op_array},
    {LS_DIAL_ERROR, dial_error_state_op_array},
    {LS_DIALING, dialing_state_op_array},
    {LS_REMOTE_BUSY, remote_busy_state_op_array},
    {LS_REMOTE_RINGING, remote_ringing_state_op_array},
    {LS_REMOTE_IN_PROG, remote_in_prog_state_op_array},
    {LS_CONNECTED, connected_state_op_array},
    {LS_CALL_END, call_end_state_op_array},
    {LS_RINGING, ringing_state_op_array},
    {LS_RETRIEVING, retrieving_state_op_array},
    {LS_HOLDING, holding_state_op_array},
    {LS_HELD, held_state_op_array},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array},
    {LS_CT_DIAL, mode1_ct_dial_state_op_array},
    {LS_CT_FAILED, local_ringing_state_op_array},
    {LS_LOCAL_CONF, local_conf_state_op_array},
    {LS_LOGOUT, logout_state_op_array},
    {LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array},
    {LS_HW_FAIL, hw_fail_state_op_array},
    {0, nullptr},
};

// ---- mode 2 ---------------------------------------------------------------------------------

const state_op start_in_progress_state_op_array[] = {
    R(LUE_HOOK_ON, on_idle_error_lue_hook_on, LS_START_IN_PROGRESS),
    R(LNE_CONNECT, on_idle_error_lne_connect, LS_IDLE),
    R(LNE_CALL_IN, on_idle_lne_call_in, LS_RINGING),
    R(LNE_DISCONNECT, on_idle_lne_disconnect, LS_IDLE_ERROR),
    R(LNE_AUTH, on_idle_error_lne_auth, LS_REGISTRY_FAIL),
    R(LNE_REAUTH, on_idle_error_lne_reauth, LS_REGISTRY_FAIL),
    R(LNE_ERRID, on_idle_error_lne_errid, LS_REGISTRY_FAIL),
    R(LNE_REGISTRY_FAIL, on_registry_fail, LS_REGISTRY_FAIL),
    R(LUE_HW_FAIL, on_hw_fail, LS_HW_FAIL),
    END,
};

const state_op mode2_idle_state_op_array[] = {
    R(LUE_HOOK_ON, on_idle_lue_hook_on, LS_DIAL),
    R(LNE_DISCONNECT, on_idle_lne_disconnect, LS_IDLE_ERROR),
    R(LNE_CALL_IN, on_idle_lne_call_in, LS_RINGING),
    R(LNE_REFRESH, on_idle_lne_refresh, LS_IDLE),
    R(LNE_LOCAL_RING, on_idle_lne_local_ring, LS_CT_FAILED),
    R(LUE_LOGOUT, on_idle_lue_logout, LS_LOGOUT),
    R(LNE_RETRIEVE, on_idle_lne_retrieve, LS_RETRIEVING),
    R(LNE_REGISTRY_FAIL, on_registry_fail, LS_REGISTRY_FAIL),
    END,
};

const state_op registry_failed_state_op_array[] = {
    R(LNE_AUTH, on_idle_error_lne_auth, LS_REGISTRY_FAIL),
    R(LNE_REAUTH, on_idle_error_lne_reauth, LS_REGISTRY_FAIL),
    R(LNE_ERRID, on_idle_error_lne_errid, LS_REGISTRY_FAIL),
    R(LNE_CONNECT, on_idle_error_lne_connect, LS_IDLE),
    R(LUE_HOOK_ON, on_idle_error_lue_hook_on, LS_REGISTRY_FAIL),
    R(LNE_DISCONNECT, on_idle_lne_disconnect, LS_IDLE_ERROR),
    R(LUE_HW_FAIL, on_hw_fail, LS_HW_FAIL),
    END,
};

const state_op mode2_dial_state_op_array[] = {
    R(LUE_HOOK_OFF, on_dial_lue_hook_off, LS_IDLE),
    R(LUE_INPUT, on_mode2_dial_lue_input, LS_DIALING),
    R(LNE_DISCONNECT, on_dial_lne_disconnect, LS_DIAL_ERROR),
    R(LUE_HOLD, on_dial_lue_hold, LS_CONNECTED),
    R(LUE_HOOK_FLASH, on_dial_lue_hook_flash, LS_CONNECTED),
    R(LUE_RETRIEVE, on_dial_lue_hook_flash, LS_CONNECTED),
    R(LUE_TRANSFER, on_dial_lue_transfer, LS_CT_DIAL),
    R(LNE_REFRESH, on_dial_lne_refresh, LS_DIAL),
    R(LNE_RETRIEVE, on_dial_lne_retrieve, LS_CONNECTED),
    END,
};

// The held answer keeps its row (as in the default table): without it the 200 would never be
// acknowledged.
const state_op mode2_dialing_state_op_array[] = {
    R(LUE_HOOK_OFF, on_mode2_dialing_lue_hook_off, LS_IDLE),
    R(LNE_TIMEOUT, on_dialing_lne_timeout, LS_CALL_END),
    R(LNE_REMOTE_BUSY, on_dialing_lne_remote_busy, LS_REMOTE_BUSY),
    R(LNE_REMOTE_RINGING, on_dialing_lne_remote_ringing, LS_REMOTE_RINGING),
    R(LNE_REMOTE_IN_PROG, on_dialing_lne_remote_in_prog, LS_REMOTE_IN_PROG),
    R(LNE_REMOTE_ANSWER, on_dialing_lne_remote_answer, LS_CONNECTED),
    R(LNE_HELD, on_dialing_lne_held, LS_HELD_ON_DIALING),
    R(LUE_HOOK_FLASH, on_dialing_lue_hook_flash, LS_DIALING),
    R(LUE_TRANSFER, on_dialing_lue_transfer, LS_CONNECTED),
    R(LNE_CT_WT_TIMEOUT, on_ct_waiting_lne_ct_wt_timeout, LS_DIALING),
    END,
};

const state_op mode2_connected_state_op_array[] = {
    R(LUE_HOOK_OFF, on_connected_lue_hook_off, LS_IDLE),
    R(LUE_INPUT, on_connected_lue_input, LS_CONNECTED),
    R(LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END),
    R(LUE_HOLD, on_connected_lue_hold, LS_HOLDING),
    R(LUE_HOOK_FLASH, on_connected_lue_hook_flash, LS_DIAL),
    R(LUE_RETRIEVE, on_connected_lue_hook_flash, LS_DIAL),
    R(LUE_TRANSFER, on_mode2_connected_lue_transfer, LS_IDLE),
    R(LNE_HELD, on_connected_lne_held, LS_HELD),
    R(LNE_REFRESH, on_connected_lne_refresh, LS_CONNECTED),
    R(LUE_CONF, on_mode2_connected_lue_conf, LS_CONNECTED),
    END,
};

const state_op mode2_held_state_op_array[] = {
    R(LUE_HOOK_OFF, on_held_lue_hook_off, LS_IDLE),
    R(LNE_RETRIEVE, on_held_lne_retrieve, LS_CONNECTED),
    R(LNE_CALL_END, on_held_lne_call_end, LS_CALL_END),
    R(LUE_HOOK_FLASH, on_held_lue_hook_flash, LS_HELD),
    R(LNE_REFRESH, on_held_lne_refresh, LS_HELD),
    R(LNE_REMOTE_BUSY, on_mode2_on_held_lne_remote_busy, LS_REMOTE_BUSY),
    END,
};

const state_op mode2_conf_waiting_state_op_array[] = {
    R(LNE_SUCCESS, on_mode2_conf_waiting_lne_success, LS_CONNECTED),
    R(LNE_FAIL, on_mode2_conf_waiting_lne_fail, LS_CONNECTED),
    END,
};

// LS_HELD_ON_REMOTE_RINGING and LS_HW_FAIL, which rows of this table lead into, take the
// default table's entries.
const state_entry mode2_line_state_entry[] = {
    {LS_START_IN_PROGRESS, start_in_progress_state_op_array},
    {LS_IDLE, mode2_idle_state_op_array},
    {LS_IDLE_ERROR, idle_error_state_op_array},
    {LS_REGISTRY_FAIL, registry_failed_state_op_array},
    {LS_DIAL, mode2_dial_state_op_array},
    {LS_DIAL_ERROR, dial_error_state_op_array},
    {LS_DIALING, mode2_dialing_state_op_array},
    {LS_REMOTE_BUSY, remote_busy_state_op_array},
    {LS_REMOTE_RINGING, remote_ringing_state_op_array},
    {LS_REMOTE_IN_PROG, remote_in_prog_state_op_array},
    {LS_CONNECTED, mode2_connected_state_op_array},
    {LS_CALL_END, call_end_state_op_array},
    {LS_RINGING, ringing_state_op_array},
    {LS_RETRIEVING, retrieving_state_op_array},
    {LS_HOLDING, holding_state_op_array},
    {LS_HELD, mode2_held_state_op_array},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array},
    {LS_CT_DIAL, ct_dial_state_op_array},
    {LS_CT_WAITING, ct_waiting_state_op_array},
    {LS_CONF_WAITING, mode2_conf_waiting_state_op_array},
    {LS_CT_FAILED, local_ringing_state_op_array},
    {LS_LOGOUT, logout_state_op_array},
    {LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array},
    {LS_HW_FAIL, hw_fail_state_op_array},
    {0, nullptr},
};

// ---- mode 3 ---------------------------------------------------------------------------------

const state_op mode3_connected_state_op_array[] = {
    R(LUE_HOOK_OFF, on_connected_lue_hook_off, LS_IDLE),
    R(LUE_INPUT, on_connected_lue_input, LS_CONNECTED),
    R(LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END),
    R(LUE_HOLD, on_connected_lue_hold, LS_HOLDING),
    R(LUE_HOOK_FLASH, on_connected_lue_hook_flash, LS_DIAL),
    R(LUE_RETRIEVE, on_connected_lue_hook_flash, LS_DIAL),
    R(LUE_TRANSFER, on_mode3_connected_lue_transfer, LS_IDLE),
    R(LNE_HELD, on_connected_lne_held, LS_HELD),
    R(LNE_REFRESH, on_connected_lne_refresh, LS_CONNECTED),
    R(LUE_CONF, on_connected_lue_local_conf, LS_LOCAL_CONF),
    R(LUE_TRANSFER_EX, on_mode3_connected_lue_transfer_ex, LS_CT_DIAL),
    END,
};

const state_entry mode3_line_state_entry[] = {
    {LS_IDLE, idle_state_op_array},
    {LS_IDLE_ERROR, idle_error_state_op_array},
    {LS_DIAL, dial_state_op_array},
    {LS_DIAL_ERROR, dial_error_state_op_array},
    {LS_DIALING, dialing_state_op_array},
    {LS_REMOTE_BUSY, remote_busy_state_op_array},
    {LS_REMOTE_RINGING, remote_ringing_state_op_array},
    {LS_REMOTE_IN_PROG, remote_in_prog_state_op_array},
    {LS_CONNECTED, mode3_connected_state_op_array},
    {LS_CALL_END, call_end_state_op_array},
    {LS_RINGING, ringing_state_op_array},
    {LS_RETRIEVING, retrieving_state_op_array},
    {LS_HOLDING, holding_state_op_array},
    {LS_HELD, held_state_op_array},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array},
    {LS_CT_DIAL, ct_dial_state_op_array},
    {LS_CT_WAITING, ct_waiting_state_op_array},
    {LS_CT_FAILED, local_ringing_state_op_array},
    {LS_LOCAL_CONF, local_conf_state_op_array},
    {LS_LOGOUT, logout_state_op_array},
    {LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array},
    {LS_HW_FAIL, hw_fail_state_op_array},
    {0, nullptr},
};

// ---- mode 4 ---------------------------------------------------------------------------------

const state_op mode4_idle_in_held_state_op_array[] = {
    R(LUE_HOOK_ON, on_idle_lue_hook_on, LS_DIAL),
    R(LNE_DISCONNECT, on_idle_lne_disconnect, LS_IDLE_ERROR),
    R(LNE_CALL_IN, mode4_on_idle_in_held_lne_call_in, LS_CONNECTED),
    R(LNE_LOCAL_RING, on_idle_lne_local_ring, LS_CT_FAILED),
    R(LNE_CONNECT, on_idle_lne_connect, LS_IDLE),
    R(LUE_LOGOUT, on_idle_lue_logout, LS_LOGOUT),
    R(LNE_RETRIEVE, on_idle_lne_retrieve, LS_RETRIEVING),
    END,
};

const state_op mode4_refer_state_op_array[] = {
    R(LUE_HOOK_OFF, on_dial_lue_hook_off, LS_IDLE),
    R(LUE_INPUT, on_mode4_refer_lue_input, LS_REFER),
    R(LNE_DISCONNECT, on_dial_lne_disconnect, LS_DIAL_ERROR),
    R(LNE_REMOTE_BUSY, on_dialing_lne_remote_busy, LS_REMOTE_BUSY),
    R(LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END),
    END,
};

const state_op mode4_connected_state_op_array[] = {
    R(LUE_HOOK_OFF, on_connected_lue_hook_off, LS_IDLE),
    R(LUE_INPUT, on_connected_lue_input, LS_CONNECTED),
    R(LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END),
    R(LUE_HOLD, on_connected_lue_hold, LS_HOLDING),
    R(LUE_HOOK_FLASH, on_mode4_connected_lue_hook_flash, LS_CONNECTED),
    R(LNE_HELD, on_connected_lne_held, LS_HELD),
    R(LNE_REFRESH, on_connected_lne_refresh, LS_CONNECTED),
    R(LNE_RETRIEVE, mode4_on_connected_lne_retrieve, LS_IDLE_IN_HELD),
    END,
};

const state_entry mode4_line_state_entry[] = {
    {LS_IDLE, idle_state_op_array},
    {LS_IDLE_IN_HELD, mode4_idle_in_held_state_op_array},
    {LS_IDLE_ERROR, idle_error_state_op_array},
    {LS_DIAL, dial_state_op_array},
    {LS_REFER, mode4_refer_state_op_array},
    {LS_DIAL_ERROR, dial_error_state_op_array},
    {LS_DIALING, dialing_state_op_array},
    {LS_REMOTE_BUSY, remote_busy_state_op_array},
    {LS_REMOTE_RINGING, remote_ringing_state_op_array},
    {LS_REMOTE_IN_PROG, remote_in_prog_state_op_array},
    {LS_CONNECTED, mode4_connected_state_op_array},
    {LS_CALL_END, call_end_state_op_array},
    {LS_RINGING, ringing_state_op_array},
    {LS_RETRIEVING, retrieving_state_op_array},
    {LS_HOLDING, holding_state_op_array},
    {LS_HELD, held_state_op_array},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array},
    {LS_CT_DIAL, ct_dial_state_op_array},
    {LS_CT_WAITING, ct_waiting_state_op_array},
    {LS_CT_FAILED, local_ringing_state_op_array},
    {LS_LOCAL_CONF, local_conf_state_op_array},
    {LS_LOGOUT, logout_state_op_array},
    {LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array},
    {LS_HW_FAIL, hw_fail_state_op_array},
    {0, nullptr},
};

// ---- mode 5 ---------------------------------------------------------------------------------

const state_op mode5_dial_state_op_array[] = {
    R(LUE_HOOK_OFF, on_dial_lue_hook_off, LS_IDLE),
    R(LUE_INPUT, mode5_on_dial_lue_input, LS_DIALING),
    R(LNE_DISCONNECT, on_dial_lne_disconnect, LS_DIAL_ERROR),
    R(LUE_HOLD, on_dial_lue_hold, LS_CONNECTED),
    R(LUE_HOOK_FLASH, on_dial_lue_hook_flash, LS_CONNECTED),
    R(LUE_TRANSFER, on_dial_lue_transfer, LS_CT_DIAL),
    R(LNE_REFRESH, on_dial_lne_refresh, LS_DIAL),
    R(LNE_RETRIEVE, on_dial_lne_retrieve, LS_CONNECTED),
    R(LNE_INVITE_FAIL, mode5_on_dial_lne_invite_fail, LS_CONNECTED),
    END,
};

// In mode 5 too a 200 that holds the call is acknowledged wherever this side's INVITE waits
// for its answer (LS_DIALING, LS_REMOTE_RINGING, LS_REMOTE_IN_PROG, LS_CT_WAITING), and the
// line then waits in LS_HELD_ON_DIALING for the far end to take the call off hold.
const state_op mode5_dialing_state_op_array[] = {
    R(LUE_HOOK_OFF, on_dialing_lue_hook_off, LS_IDLE),
    R(LNE_TIMEOUT, on_dialing_lne_timeout, LS_CALL_END),
    R(LNE_REMOTE_BUSY, on_dialing_lne_remote_busy, LS_REMOTE_BUSY),
    R(LNE_REMOTE_RINGING, on_dialing_lne_remote_ringing, LS_REMOTE_RINGING),
    R(LNE_REMOTE_IN_PROG, on_dialing_lne_remote_in_prog, LS_REMOTE_IN_PROG),
    R(LNE_REMOTE_ANSWER, on_dialing_lne_remote_answer, LS_CONNECTED),
    R(LUE_HOOK_FLASH, on_dialing_lue_hook_flash, LS_DIALING),
    R(LUE_TRANSFER, on_dialing_lue_transfer, LS_CONNECTED),
    R(LUE_BLIND_TRANSFER, mode5_on_dialing_lue_blind_transfer, LS_IDLE),
    R(LNE_HELD, on_dialing_lne_held, LS_HELD_ON_DIALING),
    END,
};

const state_op mode5_remote_ringing_state_op_array[] = {
    R(LUE_HOOK_OFF, on_remote_ringing_lue_hook_off, LS_IDLE),
    R(LNE_REMOTE_ANSWER, on_remote_ringing_lne_remote_answer, LS_CONNECTED),
    R(LNE_TIMEOUT, on_remote_ringing_lne_timeout, LS_CALL_END),
    R(LNE_REMOTE_BUSY, on_remote_ringing_lne_remote_busy, LS_REMOTE_BUSY),
    R(LUE_HOOK_FLASH, on_remote_ringing_lue_hook_flash, LS_REMOTE_RINGING),
    R(LUE_TRANSFER, on_remote_ringing_lue_transfer, LS_CONNECTED),
    R(LUE_BLIND_TRANSFER, mode5_on_remote_ringing_lue_blind_transfer, LS_IDLE),
    R(LNE_HELD, on_dialing_lne_held, LS_HELD_ON_DIALING),
    END,
};

const state_op mode5_remote_in_prog_state_op_array[] = {
    R(LUE_HOOK_OFF, on_remote_in_prog_lue_hook_off, LS_IDLE),
    R(LNE_REMOTE_ANSWER, on_remote_in_prog_lne_remote_answer, LS_CONNECTED),
    R(LNE_TIMEOUT, on_remote_in_prog_lne_timeout, LS_CALL_END),
    R(LNE_REMOTE_BUSY, on_remote_in_prog_lne_remote_busy, LS_REMOTE_BUSY),
    R(LUE_HOOK_FLASH, on_remote_in_prog_lue_hook_flash, LS_REMOTE_IN_PROG),
    R(LUE_TRANSFER, on_remote_in_prog_lue_transfer, LS_CONNECTED),
    R(LUE_BLIND_TRANSFER, mode5_on_remote_in_prog_lue_blind_transfer, LS_IDLE),
    R(LNE_HELD, on_dialing_lne_held, LS_HELD_ON_DIALING),
    END,
};

const state_op mode5_connected_state_op_array[] = {
    R(LUE_HOOK_OFF, on_connected_lue_hook_off, LS_IDLE),
    R(LUE_INPUT, on_connected_lue_input, LS_CONNECTED),
    R(LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END),
    R(LUE_HOLD, mode5_on_connected_lue_hold, LS_HOLDING),
    R(LUE_HOOK_FLASH, mode5_on_connected_lue_hook_flash, LS_DIAL),
    R(LUE_TRANSFER, on_connected_lue_transfer, LS_CT_DIAL),
    R(LNE_HELD, on_connected_lne_held, LS_HELD),
    R(LNE_REFRESH, on_connected_lne_refresh, LS_CONNECTED),
    R(LUE_CONF, on_connected_lue_local_conf, LS_LOCAL_CONF),
    R(LNE_LOCAL_TIMEOUT, on_connected_lne_gen_indication_tone, LS_CONNECTED),
    R(LNE_REMOTE_BUSY, mode5_on_connected_lne_remote_busy, LS_REMOTE_BUSY),
    END,
};

const state_op mode5_holding_state_op_array[] = {
    R(LUE_HOLD, on_holding_lue_hold, LS_CONNECTED),
    R(LNE_HELD, on_holding_lne_held, LS_HELD),
    R(LUE_HOOK_OFF, on_holding_lue_hook_off, LS_IDLE),
    R(LUE_HOOK_FLASH, on_holding_lue_hook_flash, LS_DIAL),
    R(LNE_CALL_END, on_holding_lne_call_end, LS_CALL_END),
    R(LNE_REFRESH, mode5_on_holding_lne_refresh, LS_CALL_END),
    R(LNE_RETRIEVE, mode5_on_holding_lne_retrieve, LS_CONNECTED),
    R(LNE_INVITE_FAIL, mode5_on_holding_lne_invite_fail, LS_CONNECTED),
    R(LNE_REMOTE_BUSY, mode5_on_holding_lne_remote_busy, LS_REMOTE_BUSY),
    END,
};

const state_op mode5_ct_dial_state_op_array[] = {
    R(LUE_HOOK_OFF, on_ct_dial_lue_hook_off, LS_IDLE),
    R(LUE_INPUT, mode5_on_ct_dial_lue_input, LS_CT_WAITING),
    R(LUE_TRANSFER, on_ct_dial_lue_transfer, LS_CONNECTED),
    END,
};

const state_op mode5_ct_waiting_state_op_array[] = {
    R(LUE_HOOK_OFF, mode5_on_ct_waiting_lue_hook_off, LS_IDLE),
    R(LUE_BLIND_TRANSFER, mode5_on_ct_waiting_lue_hook_off, LS_IDLE),
    R(LUE_HOLD, mode5_on_ct_waiting_lue_hook_off, LS_IDLE),
    R(LNE_REMOTE_RINGING, on_dialing_lne_remote_ringing, LS_CT_WAITING),
    R(LNE_REMOTE_ANSWER, on_remote_ringing_lne_remote_answer, LS_CONNECTED),
    R(LNE_REMOTE_BUSY, on_remote_ringing_lne_remote_busy, LS_REMOTE_BUSY),
    R(LNE_HELD, on_dialing_lne_held, LS_HELD_ON_DIALING),
    END,
};

// LS_HELD_ON_DIALING (the held answers above lead there) and LS_HW_FAIL take the default
// table's entries.
const state_entry mode5_line_state_entry[] = {
    {LS_IDLE, idle_state_op_array},
    {LS_IDLE_ERROR, idle_error_state_op_array},
    {LS_DIAL, mode5_dial_state_op_array},
    {LS_DIAL_ERROR, dial_error_state_op_array},
    {LS_DIALING, mode5_dialing_state_op_array},
    {LS_REMOTE_BUSY, remote_busy_state_op_array},
    {LS_REMOTE_RINGING, mode5_remote_ringing_state_op_array},
    {LS_REMOTE_IN_PROG, mode5_remote_in_prog_state_op_array},
    {LS_CONNECTED, mode5_connected_state_op_array},
    {LS_CALL_END, call_end_state_op_array},
    {LS_RINGING, ringing_state_op_array},
    {LS_RETRIEVING, retrieving_state_op_array},
    {LS_HOLDING, mode5_holding_state_op_array},
    {LS_HELD, held_state_op_array},
    {LS_CT_DIAL, mode5_ct_dial_state_op_array},
    {LS_CT_WAITING, mode5_ct_waiting_state_op_array},
    {LS_CT_FAILED, local_ringing_state_op_array},
    {LS_LOCAL_CONF, local_conf_state_op_array},
    {LS_LOGOUT, logout_state_op_array},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array},
    {LS_HW_FAIL, hw_fail_state_op_array},
    {0, nullptr},
};

#undef R
#undef END
}  // namespace

const state_handle default_line_state_handle{default_line_state_entry, notify};
const state_handle mode1_line_state_handle{mode1_line_state_entry, notify};
const state_handle mode2_line_state_handle{mode2_line_state_entry, notify};
const state_handle mode3_line_state_handle{mode3_line_state_entry, notify};
const state_handle mode4_line_state_handle{mode4_line_state_entry, notify};
const state_handle mode5_line_state_handle{mode5_line_state_entry, notify};

const state_handle* line_state_handle_of_mode(int mode) {
    static const state_handle* const handles[] = {
        &default_line_state_handle, &mode1_line_state_handle, &mode2_line_state_handle,
        &mode3_line_state_handle,   &mode4_line_state_handle, &mode5_line_state_handle,
    };
    return mode >= 0 && mode <= 5 ? handles[mode] : nullptr;
}

void line_tables_install() {
    for (int m = 0; m <= 5; ++m) line_state_tables[m] = line_state_handle_of_mode(m);
    line_state_handle = line_state_tables[gi_omode >= 1 && gi_omode <= 5 ? gi_omode : 0];
}

const char* line_handler_name(state_handler handler) {
    for (const handler_name& h : handler_names)
        if (h.fn == handler) return h.name;
    return nullptr;
}

std::vector<line_table_row> line_table_dump(const state_handle* handle) {
    std::vector<line_table_row> rows;
    if (handle == nullptr || handle->entries == nullptr) return rows;
    for (const state_entry* e = handle->entries; e->ops != nullptr; ++e)
        for (const state_op* op = e->ops; op->handler != nullptr; ++op)
            rows.push_back({e->state, op->event, line_handler_name(op->handler), op->next_state});
    return rows;
}
