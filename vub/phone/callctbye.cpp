#include "vub/phone/callctbye.h"

#include "vub/core/debug.h"
#include "vub/line/line.h"
#include "vub/line/line_callctl.h"
#include "vub/line/line_ctsession.h"
#include "vub/line/line_events.h"
#include "vub/phone/callobj.h"

namespace {

bool ends(const PhoneCall* call, osip_message_t* bye) {
    return call != nullptr && call_dialog_uas_cmp(call, bye) == 0;
}

}  // namespace

bool ct_session_bye_received(CtSession* session, osip_message_t* bye) {
    if (session == nullptr || bye == nullptr) return false;
    if (ends(session->first_call, bye)) {
        PhoneCall* first = session->first_call;
        ct_session_post(session, CTE_FIRST_CALL_END);
        if (session->first_call != first) return true;
        line* l = ct_session_line(session);
        // Still the line's call as well: the line ends it as any call whose far end hung up.
        if (l != nullptr && l->current_call == first) line_post(l, LNE_CALL_END);
        if (session->first_call == first) {
            session->first_call = nullptr;
            line_drop_call(first->owner != nullptr ? first->owner : l, first);
        }
        return true;
    }
    if (ends(session->second_call, bye)) {
        // The session's handler ends the second call.
        ct_session_post(session, CTE_SECOND_CALL_END);
        return true;
    }
    return false;
}
