// Sending the requests of a call that has its dialog (re-INVITE, REFER, INFO, NOTIFY): the
// kept credentials of the call copied in, a client transaction of the phone's stack started
// with the request, and the SDP body of a re-INVITE.
#pragma once

#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#include <string>

#include "vub/phone/callout.h"

// A client transaction of kind (ICT or NICT) for msg (taken), sent to the Request-URI's host
// unless the stack chose a destination; the outgoing event is queued on it. Null, with msg
// freed, when the transaction or its event cannot be made.
osip_transaction_t* incall_start_client(CallOut& co, int kind, osip_message_t* msg);
// The call's kept Proxy-Authorization and Authorization, copied into msg.
void incall_copy_auth(const PhoneCall& call, osip_message_t* msg);
// sdp printed; empty when there is none or it cannot be printed.
std::string incall_sdp_text(const sdp_message_t* sdp);
// body as the message's body with Content-Type and its Content-Length.
void incall_set_body(osip_message_t* msg, const std::string& body, const char* content_type);
