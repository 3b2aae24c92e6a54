// Line states and line events: one numbering shared by the UI channel, the SIP handlers and the
// line handlers. The UI events 0-21 that the UI channel posts are declared with the line record.
#pragma once

#include "vub/core/line_if.h"

enum : int {
    LS_IDLE = 0,
    LS_IDLE_IN_HELD = 1,
    LS_IDLE_ERROR = 2,
    LS_DIAL = 3,
    LS_DIAL_ERROR = 4,
    LS_DIALING = 5,
    LS_REMOTE_BUSY = 6,
    LS_REMOTE_RINGING = 7,
    LS_REMOTE_IN_PROG = 8,
    LS_CONNECTED = 9,
    LS_CALL_END = 10,
    LS_RINGING = 11,
    LS_HOLDING = 12,
    LS_HELD = 13,
    LS_CT_DIAL = 14,
    LS_CT_WAITING = 15,
    LS_CONF_WAITING = 16,
    LS_CT_FAILED = 17,
    LS_LOCAL_CONF = 18,
    LS_LOGOUT = 19,
    LS_REFER = 20,
    LS_RETRIEVING = 21,
    LS_START_IN_PROGRESS = 22,
    LS_REGISTRY_FAIL = 23,
    LS_HELD_ON_DIALING = 24,
    LS_HELD_ON_REMOTE_RINGING = 25,
    LS_HW_FAIL = 26,
};
inline constexpr int LINE_STATE_COUNT = 27;

enum : int {
    LUE_TRANSFER_EX = 5,
    LUE_RESERVED_9 = 9,
    LNE_TIMEOUT = 22,
    LNE_REFRESH = 23,
    LNE_CONNECT = 24,
    LNE_DISCONNECT = 25,
    LNE_CALL_IN = 26,
    LNE_CALL_END = 27,
    LNE_REMOTE_BUSY = 28,
    LNE_RESERVED_29 = 29,
    LNE_RESERVED_30 = 30,
    LNE_REMOTE_RINGING = 31,
    LNE_REMOTE_IN_PROG = 32,
    LNE_REMOTE_ANSWER = 33,
    LNE_RESERVED_34 = 34,
    LNE_RESERVED_35 = 35,
    LNE_HELD = 36,
    LNE_HELD_TIMER = 37,
    LNE_RETRIEVE = 38,
    LNE_RETRIEVE_FAIL = 39,
    LNE_REINVITE_FAIL = 40,
    LNE_CT_WT_TIMEOUT = 41,
    LNE_LOCAL_RING = 42,
    LNE_LOCAL_TIMEOUT = 43,
    LNE_SUCCESS = 44,
    LNE_FAIL = 45,
    LNE_AUTH = 46,
    LNE_REAUTH = 47,
    LNE_ERRID = 48,
    LNE_INVITE_FAIL = 49,
    LNE_CALLER_DROP_CALL = 50,
    LNE_REGISTRY_FAIL = 51,
    LNE_NOANSWER_FORWARD = 52,
};
inline constexpr int LINE_EVENT_COUNT = 53;

static_assert(LUE_HOOK_ON == 0 && LUE_HOOK_OFF == 1 && LUE_HOOK_FLASH == 2 && LUE_HOLD == 3 &&
              LUE_TRANSFER == 4 && LUE_BLIND_TRANSFER == 6 && LUE_INPUT == 7 && LUE_CONF == 8 &&
              LUE_LOGIN == 10 && LUE_LOGOUT == 11 && LUE_T38 == 12 &&
              LUE_DISPATCHING_KEEP_HOLD == 13 && LUE_DISPATCHING_HOLD_ANSWER == 17 &&
              LUE_RETRIEVE == 18 && LUE_DND == 19 && LUE_HW_FAIL == 20 && LUE_HW_OK == 21);

// The name of a state or an event ("LS_IDLE", "LNE_HELD"); "?" outside the numbering.
const char* line_state_name(int state);
const char* line_event_name(int event);
