// The media of a call on its line's qd media client: the call's session and its channel 1, the
// codec and packet time taken from an SDP, the peer's RTP and RTCP addresses, the telephone-event
// payload type, T.38, and starting, stopping, conferencing and closing the channel. Every
// operation gives 0, or -1 when it cannot be done or qd refuses a request.
#pragma once

#include <netinet/in.h>
#include <osipparser2/sdp_message.h>

#include "qd/proto/records.h"
#include "vub/phone/answersdp.h"
#include "vub/phone/phonecall.h"

struct resolver;

// What the phone lends the media operations.
struct CallMediaEnv {
    sockaddr_in server_addr{};  // remote RTCP address of a newly opened channel
    resolver* res = nullptr;    // the application's resolver (c= host names); null: none
    // Builds a fresh answer to remote on l (the caller frees it); null: none can be made.
    sdp_message_t* (*create_answer)(line* l, sdp_message_t* remote) = nullptr;
};

// The incoming call's session and channel 1. A channel qd refuses closes the session again
// (session -1), so that a refused open never keeps one of the client's session slots.
int call_open_media(const CallMediaEnv& env, PhoneCall& call);
// Closes the call's session (its channel goes with it); the session is -1 afterwards. 0.
int call_close_media(PhoneCall& call);
// The client's record of the call's channel (its local RTP address is where qd receives the
// call's voice), or null (no client, no such channel). It belongs to the client.
const qdproto::channel_info* call_get_channel_info(const PhoneCall& call);
// Where qd opened the call's channel, as the answer SDP takes it (the answer builder puts the
// WAN address in place of it where that applies). -1 without a channel record.
int call_answer_media(const PhoneCall& call, AnswerMedia& media);

// The outgoing call's session and channel 1, with the scrambling attributes sent first. A
// refused channel closes the session again, as for call_open_media.
int phone_open_media(const CallMediaEnv& env, PhoneCall& call);
// The peer's answer (remote_sdp) on the channel, with the local addresses of the call's offer
// (local_sdp); the channel is not started. Then the telephone-event payload type.
int phone_set_channel_info(const CallMediaEnv& env, PhoneCall& call);
// The channel set up from local_sdp (use_local_sdp) or a fresh answer to remote_sdp for the
// codec and from remote_sdp for the peer's addresses, then started unless no_enable.
int phone_init_media(const CallMediaEnv& env, PhoneCall& call, int use_local_sdp, int no_enable);
// The peer's telephone-event payload type on the channel (format "rfc2833").
int phone_set_rfc2833_channel_info(const CallMediaEnv& env, PhoneCall& call);
// The T.38 forms of phone_set_channel_info and phone_init_media; t38_flag travels in the
// format's bit rate word.
int phone_set_t38_channel_info(const CallMediaEnv& env, PhoneCall& call, int t38_flag);
int phone_init_t38_media(const CallMediaEnv& env, PhoneCall& call, int use_local_sdp, int t38_flag);
// The scrambling attributes, then the channel started (mode 1).
int phone_enable_media(PhoneCall& call);
int phone_disable_media(PhoneCall& call);
// Stopped (mode 0), then conferenced (mode 2); nothing more after a refused stop.
int phone_enable_media_conf(PhoneCall& call);
// Closes the channel; the session stays.
int phone_close_channel(PhoneCall& call);
// call_close_media; -1 only for a call without line.
int phone_close_media(PhoneCall& call);

// The format of the first audio line of sdp whose codec qd has: payload numbers first (in the
// line's order), then rtpmap names. The format carries the payload number the SDP gives that
// codec (a dynamic one as well) and the frames per packet of that line's ptime. -1 when none.
int call_media_fmt_from_sdp(sdp_message_t* sdp, qdproto::media_fmt& fmt);
// The T.38 parameters of the image lines of sdp (zeroed first).
void get_t38_fmt_from_sdp(sdp_message_t* sdp, qdproto::media_fmt& fmt);
// The IPv4 address (network order) of a c= host text: a dotted quad, or a name the resolver has
// cached. The loop never waits for a name: an unknown one starts an asynchronous look-up (so a
// later update finds it cached) and gives -1 now, as does a name without resolver; then the
// account's proxy (dotted or cached) stands in when alias is given. 0 when addr was set.
int sdp_c_addr_resolver(const CallMediaEnv& env, const char* host_text, uint32_t* addr,
                        const RegAccount* alias);
