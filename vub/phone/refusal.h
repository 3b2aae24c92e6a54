// Received requests that no transaction can serve: another SIP version, or a CSeq whose method is
// not the request's. Each is refused at once with a response sent without a transaction, so that
// no such request waits unanswered; the request goes no further.
#pragma once

#include <osipparser2/osip_parser.h>

#include <string>

// The status of the refusal of request: 505 for a version other than "SIP/2.0" (any case), 400 for
// a CSeq method other than the request method; 0 when the request goes on to the stack (responses,
// ACK, which is never answered, and requests that lack what an answer copies: From, To, Call-ID,
// CSeq and a Via).
int refusal_status(const osip_message_t* request);

// The refusal text (status, a To tag, the request's Vias and Record-Routes, the User-Agent) and
// where it goes by the top Via. False when it cannot be made.
bool refusal_build(const osip_message_t* request, int status, const std::string& user_agent,
                   std::string* text, std::string* host, int* port);
