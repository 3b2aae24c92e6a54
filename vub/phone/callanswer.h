// Answering an incoming call: the 200 with the answer SDP (its media started first), the other
// final answers, the ACK that ends the 200's re-sends (and starts the media that wait for it),
// and the end of an answered call whose ACK never comes. phone_connect and phone_unanswer of
// vub/phone/callops.h are built here.
#pragma once

#include <osipparser2/osip_parser.h>

#include <string>

#include "vub/core/line_if.h"
#include "vub/phone/callmedia.h"
#include "vub/phone/phone.h"
#include "vub/phone/registration.h"

class SipPhone;

// Time from a call's 200 to its end when no ACK came: the 200 is re-sent for 10 s, and the last
// re-send gets its half second.
inline constexpr int CALL_ACK_WAIT_MS = 10500;

// The media environment of the calls of line l: the application's resolver, the line's own
// answer to a remote SDP.
CallMediaEnv callin_media_env(line* l);
// Contact "<sip:%s@%s>": the primary number of account (else of the group's first account) at
// the phone's public address. false when there is no number to name.
bool callin_set_contact(osip_message_t* answer, const RegAccount* account, const PhoneGroup* group,
                        const RegPhone& reg);
// The answer of status to the INVITE of the call's server transaction, with the dialog's local
// tag and Contact; null when it cannot be built.
osip_message_t* callin_answer(SipPhone& phone, line& l, const PhoneCall& call, int status);

// The no-answer forward of the line's ringing call: 302 to the forward number of the line's
// account (at its server), with the dialog's tag. 0 when it was queued, else -1.
int callin_forward(line& l);

// The ACK short-cut, for each 200 record an ACK takes off the resend list: 1 when the ACK is
// consumed. The answered call stops waiting for its ACK.
int call_process_ack(SipPhone& phone, osip_message_t* ack);
// An INVITE server transaction has ended: no call keeps pointing at it.
void callin_ist_killed(PhoneAccounts& accounts, const void* tr);
// Calls that still wait for the ACK of their 200 (for the tests of the wire and of leaks).
size_t callin_ack_waits();
