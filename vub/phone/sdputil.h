// SDP helpers the lines' SDP and the calls' answer SDP share: the attributes added to every audio
// media, the ptime and payload look-ups, the origin and session connection, the port setting,
// and the steps of an answer to an offer from a negotiation context that do not depend on who
// answers. The caller owns and frees every SDP returned.
#pragma once

#include <osipparser2/sdp_message.h>

#include <span>
#include <string>

#include "vub/sipstack/rfc3264.h"

// The decimal text of n in a new osip string, as the SDP setters take it.
char* sdp_dup_int(long n);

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

// The origin (owner name, session id and version the time of day, "IN" "IP4" addr) and the
// session name: the vendor name, or with none "KOR" and "KOR Session".
void sdp_set_origin(sdp_message_t* sdp, const std::string& addr, const std::string& vendor);
// The session connection "IN" "IP4" addr in place of any other.
void sdp_set_session_connection(sdp_message_t* sdp, const char* addr);

// The session part of an offer: version "0", origin and session name, with acrypt and
// gi_fast_crypt the "X-ACrypt" key type on the first media, session connection and the time
// description "0" "0".
void sdp_offer_session(sdp_message_t* sdp, const std::string& addr, const std::string& vendor,
                       bool acrypt);
// The T.38 offer: one "image" media on port with protocol "udptl" and payload "t38" and the
// session part with the key type. Null ("sdp message init error!") when the SDP cannot be made.
sdp_message_t* sdp_create_t38(const std::string& addr, int port, const std::string& vendor);

// The answer skeleton ctx prepares for offer, written into text and parsed; null when it cannot
// be prepared or parsed.
sdp_message_t* sdp_prepare_answer(osip_rfc3264* ctx, sdp_message_t* offer, std::span<char> text);
// Completes answer with the codecs ctx matches on the first audio line of offer that has any;
// a secure (RTP/SAVP) line is passed over, as media_port_set removes it from the answer. The
// matched line's position; -1 without a match ("no match audio codec") or when completing fails
// ("complete answer error!").
int sdp_match_audio(osip_rfc3264* ctx, sdp_message_t* offer, sdp_message_t* answer);
// The last steps of an answer to offer on addr and port: null (answer freed) when only a
// telephone-event codec matched or no media is left; otherwise origin, session connection,
// media_port_set, the port on the first media, sdp_set_acrypt_key and filter_sdp.
sdp_message_t* sdp_finish_answer(sdp_message_t* answer, sdp_message_t* offer,
                                 const std::string& addr, int port, const std::string& vendor);
