// The SDP a call answers an offer with: the codecs of a negotiation context matched against the
// offer on qd's local RTP address and port, or, when the line takes T.38 and the offer has an
// image medium, the T.38 form. The caller owns what is returned.
#pragma once

#include <osipparser2/sdp_message.h>

#include <string>

#include "vub/phone/phonecall.h"
#include "vub/sipstack/rfc3264.h"

// Where qd opened the call's channel (dotted IPv4 address) and who this side is.
struct AnswerMedia {
    std::string addr;
    int port = 0;
    std::string user_agent;  // origin user and session name; empty: "KOR" / "KOR Session"
};

// The answer to offer for call on l, from ctx (the line's context, or with alias-codec the
// account's). Sets gi_set_ptime from the offer's first audio ptime. Null when nothing usable
// is in common (no audio codec, or only telephone-event), or the answer cannot be made. With a
// WAN address in proxy mode, that address stands in for media.addr in the audio answer.
sdp_message_t* call_create_local_sdp(PhoneCall& call, const line& l, sdp_message_t* offer,
                                     osip_rfc3264* ctx, const AnswerMedia& media);
// The T.38 form: one "image" medium on media.port, protocol "udptl", payload "t38"; marks the
// call's T.38 channel as still to be set up.
sdp_message_t* call_create_t38_sdp(PhoneCall& call, const AnswerMedia& media);
