// re-INVITEs of a call that has its dialog: the ones this side sends (hold, retrieve,
// conference, T.38; phone_reinvite of vub/phone/callops.h) and the ones the far end sends
// (hold by the 0.0.0.0 connection address, retrieve, new media, the switch to T.38 fax), which
// are answered 100 and 200 here with the call's new local SDP.
#pragma once

#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#include <functional>
#include <string>

#include "vub/phone/callout.h"

enum { REINVITE_HOLD = 0, REINVITE_RETRIEVE = 1, REINVITE_CONFERENCE = 2, REINVITE_T38 = 3 };

// A copy of sdp with the attribute "sendrecv" (no value) added to its first m= line; null for
// a null sdp.
sdp_message_t* reinvite_retrieve_sdp(const sdp_message_t* sdp);

// The first body of msg as SDP: 0 with *sdp set (the caller owns it), 1 when there is no body
// or its Content-Type is not application/sdp, -1 when it does not parse (*sdp null).
int reinvite_get_sdp(const osip_message_t* msg, sdp_message_t** sdp);

// What answering a received re-INVITE needs of the phone.
struct ReinviteEnv {
    std::string user_agent;
    std::string public_addr;  // the Contact's host
    // The answer to the re-INVITE's offer for the call (the caller frees it); null: none.
    std::function<sdp_message_t*(PhoneCall& call, sdp_message_t* offer)> answer_sdp;
    // Keeps a copy of the answered re-INVITE for 10 s so that a repeat is dropped; may be unset.
    std::function<void(const osip_message_t* reinvite)> keep_reinvite;
};

// The re-INVITE tr carries for call: 100, the answer SDP, the line event (LNE_HELD for the
// connection address 0.0.0.0, LNE_RETRIEVE, LNE_REFRESH after new media, LNE_RETRIEVE_FAIL on
// failure), the media changed through qd, 200. 0 when the 200 went out; 400, 403 or 606: the
// final answer the caller sends; -2: nothing more is to be sent.
int reinvite_process(CallOut& co, const ReinviteEnv& env, PhoneCall* call, osip_transaction_t* tr,
                     osip_message_t* reinvite);
