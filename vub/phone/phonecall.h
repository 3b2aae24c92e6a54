// What the phone knows of a call and of a call-transfer session: the dialog and transactions the
// searches match, the media session and scrambling values of the media attributes, and the kept
// credentials of in-call requests. A line holds its current call and its other calls and
// transfer sessions (line::current_call, line::calls, line::ct_sessions point at these).
#pragma once

#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#include <string>

#include "vub/core/line_if.h"
#include "vub/sipstack/dialog.h"

struct RegAccount;
struct RegContact;

// Owned (freed by call_destroy, vub/phone/callobj.h): dialog, remote_sdp, local_sdp, the two
// credentials and the texts. The media session is held, not owned: it is closed through the
// line's qd client before the call goes.
struct PhoneCall {
    line* owner = nullptr;
    osip_dialog_t* dialog = nullptr;      // none until the dialog exists
    const void* inv_trans = nullptr;      // the INVITE transaction (the stack owns it)
    const void* reinv_trans = nullptr;    // a running re-INVITE transaction
    int media_session = -1;               // qd media session index
    int vos_key = 0;                      // VOS2000 call reference value
    sdp_message_t* remote_sdp = nullptr;  // the peer's SDP
    int t38 = 0;  // a T.38 SDP was made for the call; its T.38 channel is still to be set up
    osip_authorization_t* authorization = nullptr;
    osip_authorization_t* proxy_authorization = nullptr;

    osip_message_t* invite_msg = nullptr;  // the INVITE sent here (its transaction owns it)
    sdp_message_t* local_sdp = nullptr;    // the offer sent or the answer returned
    RegAccount* alias = nullptr;           // the account the call runs on
    RegContact* contact = nullptr;         // the number it uses (its call_count counts the call)
    int channel_id = 1;                    // the call's channel in its media session
    int dtmf_pt = 101;                     // telephone-event payload type
    int is_pending = 0;                    // 1: a waiting incoming call; other values: line's
    long start_time = 0, end_time = 0;     // seconds of the connect and of the end
    int auth_count = 0;                    // INVITE repetitions with credentials
    int i_sdp_flag = 0;                    // the peer's INVITE carried the offer
    int early_media = 0;                   // a 183 with SDP came
    int outband_dtmf_type = 0;             // 0: the setting's
    int ack_cseq = 0;                      // CSeq number of the next ACK; 0: the dialog's
    std::string rpid_name, pai_user, pai_display, called_number;  // from the INVITE
    bool held = false;        // the last re-INVITE put the call on hold
    bool reinviting = false;  // a re-INVITE was built for the call
};

enum { CT_SESSION_REFER = 0, CT_SESSION_REPLACES = 1 };

struct CtSession {
    line* owner = nullptr;  // the line whose session list holds it
    int kind = CT_SESSION_REFER;
    PhoneCall* first_call = nullptr;
    PhoneCall* second_call = nullptr;
    int state = 0;
};

inline PhoneCall* current_call_of(const line& l) {
    return static_cast<PhoneCall*>(l.current_call);
}
