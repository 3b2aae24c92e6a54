#include "vub/line/line_callctl.h"

#include <algorithm>
#include <ctime>
#include <new>

#include "vub/core/app.h"
#include "vub/line/line.h"
#include "vub/line/line_ctsession.h"
#include "vub/line/line_sdp.h"
#include "vub/line/line_ui.h"
#include "vub/phone/callobj.h"
#include "vub/phone/callout_phone.h"
#include "vub/phone/phone.h"

CallOut* line_callout(line* l) {
    app* a = line_app(l);
    return phone_callout(a != nullptr ? a->phone : nullptr);
}

CallMediaEnv line_media_env(line* l) {
    CallMediaEnv env;
    env.res = &line_app(l)->res;
    env.create_answer = [](line* owner, sdp_message_t* remote) {
        return line_create_local_sdp(owner, remote);
    };
    return env;
}

void line_timer_set(line* l, int ms, ktimer_fn fn) {
    ktimer_set(&line_app(l)->timers, ms, fn, l);
}

void line_timer_cancel(line* l, ktimer_fn fn) {
    ktimer_reset(&line_app(l)->timers, fn, l);
}

void line_timer_rearm(line* l, int ms, ktimer_fn fn) {
    line_timer_cancel(l, fn);
    line_timer_set(l, ms, fn);
}

void line_cancel_call_timers(line* l) {
    line_timer_cancel(l, line_call_end_timeout_timer);
    line_timer_cancel(l, line_incoming_call_noresponse_timeout);
    line_timer_cancel(l, line_incoming_call_noanswer_forward);
    line_timer_cancel(l, lne_caller_drop_call_timer);
}

void line_redial_flash(line* l) {
    line_timer_set(l, 0, line_hook_off_timer);
    line_timer_set(l, 0, line_hook_on_timer);
}

void line_close_media(line* l, PhoneCall* call) {
    if (call == nullptr) return;
    CallOut* co = line_callout(l);
    if (co != nullptr && co->close_media)
        co->close_media(call);
    else
        phone_close_media(*call);
}

void line_drop_call(line* l, PhoneCall* call) {
    if (call == nullptr) return;
    line_close_media(l, call);
    line* owner = call->owner != nullptr ? call->owner : l;
    if (owner != nullptr) {
        if (owner->current_call == call) owner->current_call = nullptr;
        std::erase(owner->calls, static_cast<void*>(call));
        for (void* s : owner->ct_sessions) {
            auto* session = static_cast<CtSession*>(s);
            if (session->first_call == call) session->first_call = nullptr;
            if (session->second_call == call) session->second_call = nullptr;
        }
    }
    call_destroy(call);
}

void line_bye_call(line* l, PhoneCall* call) {
    if (call == nullptr) return;
    CallOut* co = line_callout(l);
    if (co == nullptr || phone_bye(*co, call) != 0) line_drop_call(l, call);
}

void line_cancel_call(line* l, PhoneCall* call) {
    if (call == nullptr) return;
    CallOut* co = line_callout(l);
    if (co == nullptr || phone_cancel(*co, call) != 0) line_drop_call(l, call);
}

long line_now() {
    return static_cast<long>(std::time(nullptr));
}

int line_start_refer_session(line* l, PhoneCall* first, PhoneCall* second) {
    return ct_session_start(l, CT_SESSION_REFER, first, second, CTS_WAITING_REFER_RESPONSE) !=
                   nullptr
               ? 0
               : -1;
}

bool line_first_call_of_session(line* l, PhoneCall* call) {
    CtSession* ct = nullptr;
    CallOut* co = line_callout(l);
    if (co != nullptr && co->accounts != nullptr)
        ct = co->accounts->search_ct_session_by_call(call);
    if (ct == nullptr) {
        for (void* s : l->ct_sessions)
            if (ct_session_cmp_call(static_cast<CtSession*>(s), call) == 0)
                ct = static_cast<CtSession*>(s);
    }
    if (ct == nullptr || ct->first_call != call) return false;
    ct_session_post(ct, CTE_FIRST_CALL_END);
    return true;
}

namespace {
// Every new call tells its line's UI peer ("T_OB_DTMF 0") through the line's word sender.
const bool g_call_words = (call_set_ui_word_sender(line_ui_cmd), true);
}  // namespace
