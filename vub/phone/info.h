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

// Answer to request with status and reason: Via, From, To (with a new tag when it has none),
// Call-ID and CSeq copied; Content-Length 0. With contact (may be empty) and allow set for a
// 200 to OPTIONS. 0 or -1.
int build_answer(osip_message_t** out, const osip_message_t* request, int status,
                 const std::string& contact, bool allow);
