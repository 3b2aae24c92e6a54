// The SDP bodies of a line's calls: the offer of a call, the answer to a remote offer against
// the line's codec list, the hold form of an SDP and the T.38 offer, with the small helpers that
// fill the negotiation context and the attributes. The caller owns and frees every SDP returned.
#pragma once

#include <osipparser2/sdp_message.h>

#include <string>

#include "qd/proto/records.h"
#include "vub/core/line_if.h"
#include "vub/phone/phonecall.h"
#include "vub/phone/sdputil.h"
#include "vub/sipstack/rfc3264.h"

// Owner and session name of the SDP the lines make: the phone's vendor name when one is set
// (empty: "KOR" and "KOR Session").
extern std::string gs_line_sdp_vendor;

// The channel information of the call's qd channel (its channel id in its media session)
// through the line's media client; null when the line has no client or the call no channel.
const qdproto::channel_info* line_call_channel_info(line* l, const PhoneCall* call);

// Adds an offerable audio codec (one payload, one "rtpmap" of "<pt> <encoding>"). 0 or -1.
int add_media(osip_rfc3264* ctx, int payload_type, const char* encoding);

sdp_message_t* line_create_sdp(line* l);
sdp_message_t* line_create_sdp_with_call(line* l, PhoneCall* call);
sdp_message_t* line_create_local_sdp(line* l, sdp_message_t* remote);
sdp_message_t* line_create_t38_sdp(line* l);
sdp_message_t* line_create_hold_sdp(sdp_message_t* sdp);
