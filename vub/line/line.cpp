#include "vub/line/line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/core/state.h"
#include "vub/line/line_ctsession.h"
#include "vub/line/line_events.h"
#include "vub/phone/callobj.h"
#include "vub/phone/calltransfer.h"
#include "vub/phone/phonecall.h"
#include "vub/sipstack/dialog.h"
#include "vub/sipstack/rfc3264.h"

namespace {
line* as_line(void* data) {
    return static_cast<line*>(data);
}

bool idle_or_held_idle(const line* l) {
    return l->state == LS_IDLE || l->state == LS_IDLE_IN_HELD;
}

// Whether the active table takes an incoming call in LS_DIAL. A line chosen for a call it has
// no row for would leave the caller ringing until it gives up.
bool dial_takes_calls() {
    if (line_state_handle == nullptr || line_state_handle->entries == nullptr) return false;
    for (const state_entry* e = line_state_handle->entries; e->ops != nullptr; ++e) {
        if (e->state != LS_DIAL) continue;
        for (const state_op* op = e->ops; op->handler != nullptr; ++op)
            if (op->event == LNE_CALL_IN) return true;
    }
    return false;
}

bool dial_candidate(const line* l) {
    return gi_user_type == 2 && l->state == LS_DIAL && dial_takes_calls();
}

int post_from_timer(void* arg, int event) {
    line_post(as_line(arg), event);
    return 0;
}
}  // namespace

int line_init(line* l, obj_header* group) {
    *l = line{};
    l->type_name = "line";
    l->parent = group;
    l->magic = OBJ_MAGIC_INIT;
    l->destroy = line_destroy;
    l->state = (gi_old_ui == 2 && gi_omode == 2) ? LS_START_IN_PROGRESS : LS_IDLE_ERROR;
    if (osip_rfc3264_init(&l->sdp_ctx) != 0) {
        l->sdp_ctx = nullptr;
        kdebug("rfc3264 init error!");
        return -1;
    }
    return 0;
}

line* line_create(obj_header* group) {
    line* l = new (std::nothrow) line;
    if (l == nullptr) {
        kdebug("line create, malloc fail! %m");
        kfatal_location();
        std::exit(-1);
    }
    (void)line_init(l, group);
    l->magic = OBJ_MAGIC_ALLOC;
    return l;
}

int line_destroy(obj_header* object) {
    if (object == nullptr) return -1;
    auto* l = static_cast<line*>(object);
    if (l->sdp_ctx != nullptr) osip_rfc3264_free(l->sdp_ctx);
    l->sdp_ctx = nullptr;
    // Sessions first: they take their calls out of the line before they free them.
    line_destroy_ct_sessions(l);
    for (void* c : l->calls) call_destroy(static_cast<PhoneCall*>(c));
    l->calls.clear();
    if (l->magic == OBJ_MAGIC_ALLOC) delete l;
    return 0;
}

app* line_app(const line* l) {
    obj_header* a = l != nullptr ? obj_find_parent(l, "app") : nullptr;
    return a != nullptr ? static_cast<app*>(a) : &ast_app;
}

int line_post(line* l, int event) {
    if (l == nullptr) return -1;
    return state_proc_event(line_state_handle, event, &l->state, l);
}

int line_change_state(void* line_data, void* event, klist_item*) {
    if (line_data != nullptr && event != nullptr)
        line_post(as_line(line_data), *static_cast<const int*>(event));
    return 0;
}

int line_search_idle(void* data, const void*, klist_item*) {
    const line* l = as_line(data);
    if (l->hw_disabled == 0 && idle_or_held_idle(l)) return 0;
    return l->hw_disabled == 0 && dial_candidate(l) ? 0 : 1;
}

int line_search_default_and_idle(void* data, const void* line_number, klist_item*) {
    const line* l = as_line(data);
    if (line_number == nullptr || l->hw_disabled != 0) return 1;
    return l->number == *static_cast<const int*>(line_number) && idle_or_held_idle(l) ? 0 : 1;
}

int match_idle_line_by_id(void* data, const void* line_number, klist_item* item) {
    return line_search_default_and_idle(data, line_number, item);
}

int line_search_idle2(void* data, void* chosen, klist_item*) {
    line* l = as_line(data);
    auto** pick = static_cast<line**>(chosen);
    if (pick == nullptr) return 0;
    const bool candidate = dial_candidate(l) || (l->hw_disabled == 0 && idle_or_held_idle(l));
    if (!candidate) return 0;
    if (*pick == nullptr || l->calls_made <= (*pick)->calls_made) *pick = l;
    return 0;
}

int line_search_error_idle(void* data, const void*, klist_item*) {
    const line* l = as_line(data);
    return l->state == LS_IDLE || l->state == LS_IDLE_ERROR ? 0 : 1;
}

int line_search_min_pending(void* data, void* chosen, klist_item*) {
    line* l = as_line(data);
    auto** pick = static_cast<line**>(chosen);
    if (pick == nullptr) return 0;
    if (*pick == nullptr || l->calls.size() < (*pick)->calls.size()) *pick = l;
    return 0;
}

int line_search_dialog_uac(void* data, const void* response, klist_item*) {
    const PhoneCall* c = current_call_of(*as_line(data));
    if (c == nullptr || c->dialog == nullptr || response == nullptr) return 1;
    auto* msg = static_cast<osip_message_t*>(const_cast<void*>(response));
    return osip_dialog_match_as_uac(c->dialog, msg) == 0 ? 0 : 1;
}

int line_search_trans_cmp(void* data, const void* transaction, klist_item*) {
    const PhoneCall* c = current_call_of(*as_line(data));
    return c != nullptr && transaction != nullptr && c->inv_trans == transaction ? 0 : 1;
}

int line_search_replaces(void* call, const void* replaces, klist_item*) {
    // The whole Call-ID and both tags: a Call-ID that merely begins like this call's, or this
    // call's Call-ID with another dialog's tags, names another call.
    return replaces_match(static_cast<const PhoneCall*>(call),
                          static_cast<const char*>(replaces)) == 0
               ? 0
               : 1;
}

int line_hook_on_timer(void* l) {
    return post_from_timer(l, LUE_HOOK_ON);
}
int line_hook_off_timer(void* l) {
    return post_from_timer(l, LUE_HOOK_OFF);
}
int line_hook_flash_timer(void* l) {
    return post_from_timer(l, LUE_HOOK_FLASH);
}
int line_ct_waiting_timeout(void* l) {
    return post_from_timer(l, LNE_CT_WT_TIMEOUT);
}
int line_call_end_timeout_timer(void* l) {
    return post_from_timer(l, LNE_LOCAL_TIMEOUT);
}
int line_incoming_call_noresponse_timeout(void* l) {
    kdebug("incoming call no response!");
    return post_from_timer(l, LNE_LOCAL_TIMEOUT);
}
int line_incoming_call_noanswer_forward(void* l) {
    return post_from_timer(l, LNE_NOANSWER_FORWARD);
}
int lne_indication_tone_timer(void* l) {
    ktimer_reset(&line_app(as_line(l))->timers, line_call_end_timeout_timer, l);
    return post_from_timer(l, LNE_LOCAL_TIMEOUT);
}
int lne_caller_drop_call_timer(void* l) {
    return post_from_timer(l, LNE_CALLER_DROP_CALL);
}
