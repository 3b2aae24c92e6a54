// The SDP bodies of a line's calls: the offer of a call, the answer to a remote offer against
// the line's codec list, the hold form of an SDP and the T.38 offer, with the small helpers that
// fill the negotiation context and the attributes. The caller owns and frees every SDP returned.
#pragma once

#include <osipparser2/sdp_message.h>

#include <string>

#include "qd/proto/records.h"
#include "vub/core/line_if.h"
#include "vub/phone/phonecall.h"
#include "vub/sipstack/rfc3264.h"

// Owner and session name of the SDP the lines make: the phone's vendor name when one is set
// (empty: "KOR" and "KOR Session").
extern std::string gs_line_sdp_vendor;

// The channel information of the call's qd channel (its channel id in its media session)
// through the line's media client; null when the line has no client or the call no channel.
const qdproto::channel_info* line_call_channel_info(line* l, const PhoneCall* call);

// Adds an offerable audio codec (one payload, one "rtpmap" of "<pt> <encoding>"). 0 or -1.
int add_media(osip_rfc3264* ctx, int payload_type, const char* encoding);
// Adds "fmtp <pt> 0-15" for a telephone-event codec and "ptime" when gi_set_ptime is above 0,
// to every audio media. 0.
int filter_sdp(sdp_message_t* sdp);
// The first audio media's ptime above 0; 0 when none.
int sdp_get_ptime(sdp_message_t* sdp);
// The payload type of the first "rtpmap" naming the event in a media of that type; -1 when none.
int get_sdp_payload_type(sdp_message_t* sdp, const char* media_type, const char* event);
// With gi_fast_crypt: a remote first media keyed "X-ACrypt" gives the local first media that key
// type (without key data).
void sdp_set_acrypt_key(sdp_message_t** local, sdp_message_t* remote);
// Every media gets port "0"; video media and media over RTP/SAVP are removed.
void media_port_set(sdp_message_t* sdp);

sdp_message_t* line_create_sdp(line* l);
sdp_message_t* line_create_sdp_with_call(line* l, PhoneCall* call);
sdp_message_t* line_create_local_sdp(line* l, sdp_message_t* remote);
sdp_message_t* line_create_t38_sdp(line* l);
sdp_message_t* line_create_hold_sdp(sdp_message_t* sdp);
