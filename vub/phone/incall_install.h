// The phone's services for requests inside calls: the re-INVITE of a known call, the transfer
// INVITE a REFER asks for, the UI's "INFO" texts, and what the answers to this side's REFERs
// mean for the lines and the transfer sessions.
#pragma once

#include <osipparser2/osip_parser.h>

class SipPhone;

// Sets sp's reinvite_call and refer_transfer services and the lines' INFO text sender.
void incall_install(SipPhone& sp);
// A final answer to a REFER of this side: the transfer session's event, or, without a session,
// LNE_SUCCESS (a 2xx to the conference REFER of the line's current call in mode 2) or LNE_FAIL
// (4xx, 5xx, 6xx) to the call's line.
void incall_refer_answered(SipPhone& sp, osip_message_t* response);
