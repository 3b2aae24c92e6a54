// The words a line sends to its UI peer, by UI style. Handlers send them with line_ui_cmd (fixed
// words) or line_ui_cmdf (the forms with fields); the peer interprets them, this side fixes only
// their text.
#pragma once

#include "vub/core/line_if.h"

// Classic UI (gi_old_ui 0).
inline constexpr const char* LW_DIAL = "dial";             // off hook, collecting digits
inline constexpr const char* LW_DIAL_TONE = "dl";          // dial tone (also the old UI)
inline constexpr const char* LW_STOP_TONES = "ss";         // stop tones and ringing
inline constexpr const char* LW_IDLE = "idle";             // the line is idle again
inline constexpr const char* LW_BUSY = "bz";               // busy tone
inline constexpr const char* LW_RING_BACK_TONE = "wt";     // ring-back tone
inline constexpr const char* LW_RING = "rg%d";             // ring pattern
inline constexpr const char* LW_RING_WITH_ID = "rg%d %s";  // console phone: with the Call-ID
inline constexpr const char* LW_RING_AFTER_FAILED_TRANSFER = "rg1";
inline constexpr const char* LW_CALLER = "ci(%s,%s)";  // number, display name
inline constexpr const char* LW_FORWARDED = "fw%s";
inline constexpr const char* LW_CONNECTED = "CONNECTED";
inline constexpr const char* LW_CALLSTATE = "callstate %s,%s,%ld";  // number, name, duration
inline constexpr const char* LW_CALLSTATE_ZERO = "callstate %s,%s,0";
inline constexpr const char* LW_CALLSTATE_INT = "callstate %s,%s,%d";
inline constexpr const char* LW_CALLSTATE_NO_NAME = "callstate %s,,%ld";
inline constexpr const char* LW_DISPLAY = "display %s";
inline constexpr const char* LW_CDR = "CDR %s %s \"%s\" %ld %ld";
inline constexpr const char* LW_CDR_ACCOUNT = "CDR %s #%d%s \"%s\" %ld %ld";
inline constexpr const char* LW_LINE_STATE = "LINE%d %s %s";
inline constexpr const char* LW_LINE_STATE_ID = "LINE%d %s %s,%s";
inline constexpr const char* LW_LINE_P2P = "LINE1 %s P2P";
inline constexpr const char* LW_NO_PENDING = "LINEX NOPEND";
inline constexpr const char* LW_SECOND_CALL_NONE = "SCRI";
inline constexpr const char* LW_SECOND_CALL_WAITING = "SCRI %s pending";
inline constexpr const char* LW_SECOND_CALL_RETRIEVE = "SCRI PICK UP TO RECONNECT %s";
inline constexpr const char* LW_LAMP_ON = "LED:ON";
inline constexpr const char* LW_LAMP_OFF = "LED:OFF";
inline constexpr const char* LW_HELD_CALL_WAITING = "lchold";
inline constexpr const char* LW_UNREGISTERED = "RSIP";
inline constexpr const char* LW_REGISTERED = "SVRD";
inline constexpr const char* LW_REGISTERED_ACCOUNT = "SVRD%d";
inline constexpr const char* LW_AUTH = "AUTH";
inline constexpr const char* LW_REAUTH = "REAUTH";
inline constexpr const char* LW_ERRID = "ERRID";
inline constexpr const char* LW_LOGIN_AGAIN = "login";
inline constexpr const char* LW_CONFERENCE = "CONF(%s,%s)";
inline constexpr const char* LW_REPLACED = "REPLACE %s";
inline constexpr const char* LW_HELD = "held";
inline constexpr const char* LW_MUSIC = "music";
inline constexpr const char* LW_RETRIEVED = "retrieved";
inline constexpr const char* LW_INDICATION_TONE = "tonef5";

// Old UI (gi_old_ui 1).
inline constexpr const char* LW_OLD_HANG_UP = "hu";
inline constexpr const char* LW_OLD_FAIL = "FAIL";
inline constexpr const char* LW_OLD_LOGIN = "LOGIN";
inline constexpr const char* LW_OLD_REASON_LINEBUSY = "REASON LINEBUSY";
inline constexpr const char* LW_OLD_REASON_CALLEND = "REASON CALLEND";

// The call detail record of a call in the line's UI style: classic "CDR I|O <number> "<name>"
// <start> <duration>" (with account > 0 the number is "#<account><number>"), new UI the CCP/1.0
// "INFO" record with direction "IN" or "OUT", old UI nothing. 0.
int line_send_cdr(line* l, bool incoming, int account, const char* number, const char* name,
                  long start, long duration);
