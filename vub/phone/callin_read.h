// What an INVITE tells about its caller and its call: the caller identity of Remote-Party-ID and
// P-Asserted-Identity, the out-of-band DTMF type offered in Accept, the VOS2000 key of the
// Call-ID and the SDP body. The re-INVITE and outgoing-call code read the same.
#pragma once

#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#include "vub/phone/phonecall.h"

// 0 with the parsed SDP in *sdp (the caller frees it); 1 without a body or when the first body
// is not "application/sdp"; -1 when it does not parse (*sdp is null then).
int get_sdp(const osip_message_t* msg, sdp_message_t** sdp);
// rpid_name: the quoted part of Remote-Party-ID (cleared first, set only when both quotes are
// there).
void get_remote_party_id(const osip_message_t* msg, PhoneCall& call);
// pai_user (after "<sip:" up to '@') and pai_display (between the first two quotes); nothing
// changes without the header.
void get_p_asserted_identity(const osip_message_t* msg, PhoneCall& call);
// With a second Accept header the line's UI gets "T_OB_DTMF 1", and outband_dtmf_type becomes 2
// when that header is "application/dtmf-relay".
void get_remote_party_outband_dtmf_type(const osip_message_t* msg, PhoneCall& call);
// With the VOS2000 scrambler: vos_key is the value of the Call-ID's first character.
void get_vos_key(const osip_message_t* msg, PhoneCall& call);

// The connection address of the first audio line (its own, else the session's); null without.
const char* sdp_audio_address(sdp_message_t* sdp);
// Why an offer cannot carry a call's voice: null when its first audio line has a port
// (1-65534) and a connection address (its own or the session's), else the reason for the log.
const char* sdp_offer_unusable(sdp_message_t* offer);
