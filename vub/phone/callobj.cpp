#include "vub/phone/callobj.h"

#include <cstring>
#include <new>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/phone/registration.h"

void call_init(PhoneCall& call, line* owner) {
    call = PhoneCall{};
    call.owner = owner;
    call.dtmf_pt = gi_dtmf_pt;
}

namespace {
call_ui_word_fn g_ui_word = nullptr;
}

void call_set_ui_word_sender(call_ui_word_fn fn) {
    g_ui_word = fn;
}

PhoneCall* call_create(line* owner) {
    auto* call = new (std::nothrow) PhoneCall;
    if (call == nullptr) return nullptr;
    call_init(*call, owner);
    if (owner != nullptr) {
        if (g_ui_word != nullptr) g_ui_word(owner, "T_OB_DTMF 0");
        ++owner->calls_made;
    }
    return call;
}

void call_release(PhoneCall& call) {
    if (call.owner != nullptr) call.owner->rpid.clear();
    call.pai_user.clear();
    call.pai_display.clear();
    if (call.contact != nullptr && call.contact->call_count > 0) --call.contact->call_count;
    call.contact = nullptr;
    if (call.dialog != nullptr) osip_dialog_free(call.dialog);
    call.dialog = nullptr;
    if (call.remote_sdp != nullptr) sdp_message_free(call.remote_sdp);
    if (call.local_sdp != nullptr) sdp_message_free(call.local_sdp);
    call.remote_sdp = call.local_sdp = nullptr;
    if (call.authorization != nullptr) osip_authorization_free(call.authorization);
    if (call.proxy_authorization != nullptr) osip_authorization_free(call.proxy_authorization);
    call.authorization = call.proxy_authorization = nullptr;
    call.rpid_name.clear();
    call.called_number.clear();
}

int call_destroy(PhoneCall* call) {
    if (call == nullptr) return -1;
    call_release(*call);
    delete call;
    return 0;
}

int call_simple_cmp(const PhoneCall* call, const PhoneCall* other) {
    return call == other ? 0 : 1;
}

int call_search_inv_trans_cmp(const PhoneCall* call, const void* tr) {
    if (call == nullptr || call->inv_trans != tr) return 1;
    kdebug("match a call %p to %p", static_cast<const void*>(call), tr);
    return 0;
}

int call_search_reinv_trans_cmp(const PhoneCall* call, const void* tr) {
    if (call == nullptr || call->reinv_trans != tr) return 1;
    kdebug("match a call %p to %p", static_cast<const void*>(call), tr);
    return 0;
}

int call_dialog_uas_cmp(const PhoneCall* call, osip_message_t* msg) {
    if (call == nullptr || call->dialog == nullptr || msg == nullptr) return 1;
    return osip_dialog_match_as_uas(call->dialog, msg) == 0 ? 0 : 1;
}

int call_dialog_uac_cmp(const PhoneCall* call, osip_message_t* msg) {
    if (call == nullptr || call->dialog == nullptr || msg == nullptr) return 1;
    return osip_dialog_match_as_uac(call->dialog, msg) == 0 ? 0 : 1;
}

int call_contact_cmp(const PhoneCall* call, const RegContact* contact) {
    return call != nullptr && call->contact == contact ? 0 : 1;
}

int call_cmp(const PhoneCall* a, const PhoneCall* b) {
    if (a == nullptr || b == nullptr) return 0;
    auto id = [](const PhoneCall* c) {
        return c->dialog != nullptr && c->dialog->call_id != nullptr ? c->dialog->call_id : "";
    };
    const int r = std::strcmp(id(a), id(b));
    return r > 0 ? 1 : (r < 0 ? -1 : 0);
}

int is_t38(const line& l, const sdp_message_t* sdp) {
    if (l.t38 == 0 || sdp == nullptr) return 0;
    auto* medias = const_cast<osip_list_t*>(&sdp->m_medias);
    for (int i = 0; !osip_list_eol(medias, i); ++i) {
        auto* m = static_cast<const sdp_media_t*>(osip_list_get(medias, i));
        if (m != nullptr && m->m_media != nullptr && osip_strcasecmp(m->m_media, "image") == 0)
            return 1;
    }
    return 0;
}
