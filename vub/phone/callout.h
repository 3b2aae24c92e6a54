// Calls placed by a line: the INVITE from the dialled text, the handling of what comes back on
// its INVITE client transaction (provisional answers, the answer with its dialog, redirects,
// digest challenges, refusals), the ACK, CANCEL and BYE. Line events tell the line what
// happened; the operations themselves post none.
#pragma once

#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#include <functional>
#include <map>
#include <string>

#include "vub/phone/callmsg.h"
#include "vub/phone/phonecall.h"
#include "vub/sipstack/osip.h"

// Redirects followed in a row from one dialled call before the call fails.
inline constexpr int CALL_MAX_REDIRECTS = 5;

// What the call operations use of the running phone.
struct CallOut {
    osip_t* osip = nullptr;
    int fd = -1;               // the SIP socket the transactions send on
    void* instance = nullptr;  // the transactions' instance (the phone)
    CallPhone msgs;            // what the request builders read
    PhoneAccounts* accounts = nullptr;
    // A datagram out of any transaction (the ACK of a 2xx).
    std::function<void(const std::string& text, const std::string& host, int port)> send_text;
    // Line events; default line_post.
    std::function<int(line* l, int event)> post;
    // The call's media on qd; unset: the call has none.
    std::function<int(PhoneCall*call)> open_media, close_media;
    // The SDP offer of the line's current call; default line_create_sdp.
    std::function<sdp_message_t*(line* l)> make_offer;
    // A finished transaction to free later (the phone's removal list); unset: freed at once.
    std::function<void(osip_transaction_t* tr)> remove;
    // The address ("ip:port") the built-in registrar keeps for a number; empty: none. Unset:
    // no registrar.
    std::function<std::string(const std::string& number)> cli_addr;

    // Per line: redirects followed since the line dialled.
    std::map<const line*, int> redirects;
    // INVITE transactions whose call was cancelled, with the line that placed them: an answer
    // that still comes is acknowledged and the dialog it opened ended.
    std::map<const void*, line*> cancelled;
};

// The phone's call operations: set by the phone, used by the line handlers; null while no
// phone runs.
extern CallOut* g_callout;

// Places a call from l to dial_text (edited in place: the "_" of an anonymous call becomes a
// blank, a "#n" account selector is taken off). 0 sent; -2 no usable account; -1 other failure,
// no call left behind.
int phone_invite(CallOut& co, line& l, std::string& dial_text);
// ACK of the 2xx to the call's INVITE, sent to the dialog's next hop. 0, or -1 when it cannot
// be built.
int phone_ack(CallOut& co, PhoneCall* call);
// CANCEL of the call's pending INVITE; the call is closed and destroyed. 0, or -1 with the call
// untouched.
int phone_cancel(CallOut& co, PhoneCall* call);
// BYE in the call's dialog; the call is closed and destroyed. 0, or -1 with the call untouched.
int phone_bye(CallOut& co, PhoneCall* call);
// Takes the call out of every place of its line (current call, other calls, transfer sessions)
// and frees it; its media must be closed before.
void call_end(CallOut& co, PhoneCall* call);

// What comes back on an INVITE client transaction (the stack's message callback ids).
void call_ict_received(CallOut& co, int id, osip_transaction_t* tr, osip_message_t* response);
// The end of an INVITE client transaction: an INVITE never finally answered times the call out.
void call_ict_killed(CallOut& co, osip_transaction_t* tr);
// Registers call_ict_received for every final and provisional answer of co's stack and makes
// co the phone's call operations.
void callout_install(CallOut& co);
