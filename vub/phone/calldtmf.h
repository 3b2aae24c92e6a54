// Signals a line sends in its call: DTMF digits as RFC 2833 telephone events that qd inserts
// into the call's RTP stream or as INFO requests (an "application/dtmf-relay" text, or one
// RFC 2833 event payload as "audio/telephone-event"), push-to-talk texts as INFO bodies and
// the hook flash as an "application/broadsoft" INFO. The operations are declared with the
// other call operations (vub/phone/callops.h); the helpers here serve them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vub/phone/callout.h"

// 1 when every character of text is one of "1234567890*# " (an empty text too), else 0.
int is_dtmf_string(const char* text);

// The RFC 2833 packets of one key press: packet 0 lasts 160 timestamp units, packet 1 320, and
// packets 2-4 repeat the end packet of 480 with the end bit; volume 7.
struct rfc2833_event {
    uint32_t event = 0;  // 0-9 for "0"-"9", 10 "*", 11 "#"
    uint32_t index = 0;
    uint32_t volume = 7;
};
// A generator for digit; null for any other character.
std::unique_ptr<rfc2833_event> rfc2833_create_event(char digit);
// Writes the next 4-byte payload into buf and 4 into *len; the packet's duration, or -1 after
// the fifth packet (nothing written).
int rfc2833_fill_buffer(rfc2833_event& event, uint8_t buf[4], int* len);

// The first character of the line's input as an INFO of the line's current call: the text body
// "Signal=%c\r\nDuration=160\r\n" (80 in roip mode) for a null content_type, else (for
// "audio/telephone-event") the first RFC 2833 packet of that digit as a 4-byte body.
int dtmf_with_sip_info(CallOut& co, line& l, const char* content_type);
// text and CRLF as the body of an "application/dtmf-relay" INFO in the line's current call.
int phonectl_with_info(CallOut& co, line& l, const std::string& text);
