// What the phone knows of a call and of a call-transfer session: the dialog and transactions the
// searches match, the media session and scrambling values of the media attributes, and the kept
// credentials of in-call requests. A line holds its current call and its other calls and
// transfer sessions (line::current_call, line::calls, line::ct_sessions point at these).
#pragma once

#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#include "vub/core/line_if.h"
#include "vub/sipstack/dialog.h"

struct PhoneCall {
    line* owner = nullptr;
    osip_dialog_t* dialog = nullptr;      // none until the dialog exists
    const void* inv_trans = nullptr;      // the INVITE transaction (the stack owns it)
    const void* reinv_trans = nullptr;    // a running re-INVITE transaction
    int media_session = -1;               // qd media session index
    int vos_key = 0;                      // VOS2000 call reference value
    sdp_message_t* remote_sdp = nullptr;  // the peer's SDP
    int t38 = 0;                          // the call's SDP is a T.38 one
    osip_authorization_t* authorization = nullptr;
    osip_authorization_t* proxy_authorization = nullptr;
};

enum { CT_SESSION_REFER = 0, CT_SESSION_REPLACES = 1 };

struct CtSession {
    int kind = CT_SESSION_REFER;
    PhoneCall* first_call = nullptr;
    PhoneCall* second_call = nullptr;
    int state = 0;
};

inline PhoneCall* current_call_of(const line& l) {
    return static_cast<PhoneCall*>(l.current_call);
}
