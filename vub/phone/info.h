// Received INFO and OPTIONS: the UI word an INFO body gives, the telephone-event digit of a
// body-less INFO, and the answer to an OPTIONS probe.
#pragma once

#include <osipparser2/osip_parser.h>

#include <optional>
#include <string>
#include <string_view>

constexpr const char* kAllowText =
    "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE";

// The one UI word of an INFO body ("DTMF 5", "SCRI 1001 pending", "SCRI", "PTT on"), or none.
std::optional<std::string> parse_sip_body(std::string_view body);

// Digit word of a body-less "audio/telephone-event" INFO: "DTMF 0", "DTMF 1", ... "DTMF 9", then
// "DTMF 0" again (one counter for the program).
std::string info_telephone_event_word();

// Reason phrase of a status code from the agent's own table; "Unknown" for a code it lacks.
const char* get_reason(int code);

// Answer to request: the status line with get_reason's phrase; To, From, Call-ID and CSeq
// copied; every Via and every Record-Route copied in order; User-Agent (user_agent, or
// "KOR SIP" when empty); Content-Length 0; with a non-empty outbound_proxy the loose Route
// "<sip:%s;lr>" first. No To tag is added. 0, or -1 when the request lacks To, From, Call-ID
// or CSeq or the message cannot be made.
int build_response_msg(osip_message_t** out, const osip_message_t* request,
                       const std::string& user_agent, const std::string& outbound_proxy,
                       int status);

// The answer of an OPTIONS or INFO handler: build_response_msg, a new To tag when the request's
// To has none, and contact (may be empty) and Allow when allow is set (a 200 to OPTIONS).
int build_answer(osip_message_t** out, const osip_message_t* request, int status,
                 const std::string& contact, bool allow, const std::string& user_agent = {},
                 const std::string& outbound_proxy = {});

// Where a response goes when its first Route is loose (";lr", as the outbound-proxy Route of
// build_response_msg): that Route's host and port (5060 without one); true then. Otherwise
// false, and host and port stay as the caller had them (the Via's choice).
bool response_route_destination(const osip_message_t* response, std::string* host, int* port);
