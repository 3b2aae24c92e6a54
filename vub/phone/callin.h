// The call of a new INVITE: made once the INVITE's line (or waiting place) and account are
// chosen, with its media on the line's qd, its dialog as UAS, the caller's identity, the 100 and
// the 180 (183 with early media) that carry the dialog's tag, and then handed to its line: as
// the ringing current call, as a waiting call, or in place of the call its Replaces names.
#pragma once

#include <osipparser2/osip_parser.h>

#include "vub/core/line_if.h"
#include "vub/phone/phone.h"
#include "vub/phone/phonecall.h"

class SipPhone;

// Sets the phone's incoming-call service (SipPhone::incoming_call) to callin_invite.
void callin_install(SipPhone& phone);
// The call for invite on l: 0 when every answer is under way (the call then belongs to its
// line), -1 when nothing more is to be sent, else the status the caller sends.
int callin_invite(SipPhone& phone, osip_transaction_t* tr, osip_message_t* invite,
                  PhoneGroup& group, line& l, RegAccount* account, bool waiting);
// The call of the group that the INVITE's Replaces header names (Call-ID and both tags); null
// when none.
PhoneCall* callin_replaced_call(PhoneGroup& group, const osip_message_t* invite);
// Takes the call out of every place of its line (current call, call list, the transfer
// sessions) and only then destroys it; its media must be closed before.
void callin_drop(PhoneCall* call);
