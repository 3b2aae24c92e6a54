#include "vub/sipstack/dialog.h"

#include <osipparser2/osip_port.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

char* tag_of(osip_from_t* h) {
    osip_generic_param_t* tag = nullptr;
    if (h == nullptr) return nullptr;
    osip_generic_param_get_byname(&h->gen_params, const_cast<char*>("tag"), &tag);
    return (tag != nullptr && tag->gvalue != nullptr) ? tag->gvalue : nullptr;
}

char* dup_or_null(const char* s) {
    return s != nullptr ? osip_strdup(s) : nullptr;
}

int copy_record_routes(osip_dialog_t* dlg, osip_message_t* msg) {
    for (int i = 0; !osip_list_eol(&msg->record_routes, i); ++i) {
        osip_record_route_t* copy = nullptr;
        auto* rr = static_cast<osip_record_route_t*>(osip_list_get(&msg->record_routes, i));
        if (osip_record_route_clone(rr, &copy) != 0) return -1;
        osip_list_add(&dlg->route_set, copy, -1);
    }
    return 0;
}

int first_contact(osip_message_t* msg, osip_contact_t** out) {
    *out = nullptr;
    auto* c = static_cast<osip_contact_t*>(osip_list_get(&msg->contacts, 0));
    if (c == nullptr) return 0;
    return osip_contact_clone(c, out);
}

int call_id_text(osip_message_t* msg, char** out) {
    *out = nullptr;
    if (msg->call_id == nullptr) return -1;
    return osip_call_id_to_str(msg->call_id, out);
}

bool call_id_equal(osip_dialog_t* dlg, osip_message_t* msg) {
    char* text = nullptr;
    if (dlg->call_id == nullptr || call_id_text(msg, &text) != 0 || text == nullptr) return false;
    bool same = std::strcmp(text, dlg->call_id) == 0;
    osip_free(text);
    return same;
}

bool status_2xx(osip_message_t* msg) {
    return msg->status_code >= 200 && msg->status_code <= 299;
}

osip_dialog_t* new_dialog() {
    auto* d = new (std::nothrow) osip_dialog_t;
    if (d != nullptr) osip_list_init(&d->route_set);
    return d;
}

int fail(osip_dialog_t* d, osip_dialog_t** out) {
    osip_dialog_free(d);
    *out = nullptr;
    return -1;
}

}  // namespace

int osip_dialog_init_as_uac(osip_dialog_t** out, osip_message_t* response) {
    if (out == nullptr) return -1;
    *out = nullptr;
    if (response == nullptr || response->from == nullptr || response->to == nullptr ||
        response->cseq == nullptr)
        return -1;
    osip_dialog_t* d = new_dialog();
    if (d == nullptr) return -1;
    d->type = CALLER;
    d->state = status_2xx(response) ? DIALOG_CONFIRMED : DIALOG_EARLY;
    if (call_id_text(response, &d->call_id) != 0) return fail(d, out);
    char* ltag = tag_of(response->from);
    if (ltag == nullptr || (d->local_tag = osip_strdup(ltag)) == nullptr) return fail(d, out);
    char* rtag = tag_of(response->to);
    if (rtag != nullptr && (d->remote_tag = osip_strdup(rtag)) == nullptr) return fail(d, out);
    if (copy_record_routes(d, response) != 0) return fail(d, out);
    d->local_cseq = osip_atoi(response->cseq->number);
    d->remote_cseq = -1;
    if (osip_to_clone(response->to, &d->remote_uri) != 0 ||
        osip_from_clone(response->from, &d->local_uri) != 0 ||
        first_contact(response, &d->remote_contact_uri) != 0)
        return fail(d, out);
    d->secure = -1;
    *out = d;
    return 0;
}

int osip_dialog_init_as_uac_with_remote_request(osip_dialog_t** out, osip_message_t* request,
                                                int local_cseq) {
    if (out == nullptr) return -1;
    *out = nullptr;
    if (request == nullptr || request->from == nullptr || request->to == nullptr ||
        request->cseq == nullptr)
        return -1;
    osip_dialog_t* d = new_dialog();
    if (d == nullptr) return -1;
    d->type = CALLER;
    d->state = DIALOG_EARLY;
    if (call_id_text(request, &d->call_id) != 0) return fail(d, out);
    char* ltag = tag_of(request->to);
    if (ltag == nullptr || (d->local_tag = osip_strdup(ltag)) == nullptr) return fail(d, out);
    char* rtag = tag_of(request->from);
    if (rtag != nullptr && (d->remote_tag = osip_strdup(rtag)) == nullptr) return fail(d, out);
    d->local_cseq = local_cseq;
    d->remote_cseq = osip_atoi(request->cseq->number);
    if (osip_from_clone(request->from, &d->remote_uri) != 0 ||
        osip_to_clone(request->to, &d->local_uri) != 0)
        return fail(d, out);
    *out = d;
    return 0;
}

int osip_dialog_init_as_uas(osip_dialog_t** out, osip_message_t* invite, osip_message_t* response) {
    if (out == nullptr) return -1;
    *out = nullptr;
    if (invite == nullptr || response == nullptr || response->from == nullptr ||
        response->to == nullptr || response->cseq == nullptr)
        return -1;
    osip_dialog_t* d = new_dialog();
    if (d == nullptr) return -1;
    d->type = CALLEE;
    d->state = status_2xx(response) ? DIALOG_CONFIRMED : DIALOG_EARLY;
    if (call_id_text(response, &d->call_id) != 0) return fail(d, out);
    char* ltag = tag_of(response->to);
    if (ltag == nullptr || (d->local_tag = osip_strdup(ltag)) == nullptr) return fail(d, out);
    char* rtag = tag_of(response->from);
    if (rtag != nullptr && (d->remote_tag = osip_strdup(rtag)) == nullptr) return fail(d, out);
    if (copy_record_routes(d, response) != 0) return fail(d, out);
    d->local_cseq = d->remote_cseq = osip_atoi(response->cseq->number);
    if (osip_from_clone(response->from, &d->remote_uri) != 0 ||
        osip_to_clone(response->to, &d->local_uri) != 0 ||
        first_contact(invite, &d->remote_contact_uri) != 0)
        return fail(d, out);
    *out = d;
    return 0;
}

void osip_dialog_free(osip_dialog_t* dlg) {
    if (dlg == nullptr) return;
    osip_free(dlg->call_id);
    osip_free(dlg->local_tag);
    osip_free(dlg->remote_tag);
    osip_list_special_free(&dlg->route_set,
                           reinterpret_cast<void (*)(void*)>(&osip_record_route_free));
    if (dlg->remote_uri != nullptr) osip_to_free(dlg->remote_uri);
    if (dlg->local_uri != nullptr) osip_from_free(dlg->local_uri);
    if (dlg->remote_contact_uri != nullptr) osip_contact_free(dlg->remote_contact_uri);
    delete dlg;
}

int osip_dialog_match_as_uac(osip_dialog_t* dlg, osip_message_t* msg) {
    if (dlg == nullptr || msg == nullptr || msg->from == nullptr || msg->to == nullptr) return -1;
    if (!call_id_equal(dlg, msg)) return -1;
    char* ftag = tag_of(msg->from);
    if (ftag == nullptr || dlg->local_tag == nullptr || std::strcmp(ftag, dlg->local_tag) != 0)
        return -1;
    char* ttag = tag_of(msg->to);
    if (ttag == nullptr && dlg->remote_tag != nullptr) return -1;
    if (ttag == nullptr || dlg->remote_tag == nullptr)
        return (osip_from_compare(dlg->local_uri, msg->from) == 0 &&
                osip_from_compare(dlg->remote_uri, msg->to) == 0)
                   ? 0
                   : -1;
    return std::strcmp(ttag, dlg->remote_tag) == 0 ? 0 : -1;
}

int osip_dialog_match_as_uas(osip_dialog_t* dlg, osip_message_t* msg) {
    if (dlg == nullptr || msg == nullptr || msg->from == nullptr || msg->to == nullptr) return -1;
    if (!call_id_equal(dlg, msg)) return -1;
    if (dlg->local_tag == nullptr) return -1;
    char* ftag = tag_of(msg->from);
    if (ftag == nullptr && dlg->remote_tag != nullptr) return -1;
    if (ftag == nullptr || dlg->remote_tag == nullptr)
        return (osip_from_compare(dlg->remote_uri, msg->from) == 0 &&
                osip_from_compare(dlg->local_uri, msg->to) == 0)
                   ? 0
                   : -1;
    return std::strcmp(ftag, dlg->remote_tag) == 0 ? 0 : -1;
}

int osip_dialog_update_route_set_as_uac(osip_dialog_t* dlg, osip_message_t* response) {
    if (dlg == nullptr || response == nullptr) return -1;
    if (!osip_list_eol(&response->contacts, 0)) {
        osip_contact_t* c = nullptr;
        if (first_contact(response, &c) != 0) return -1;
        if (dlg->remote_contact_uri != nullptr) osip_contact_free(dlg->remote_contact_uri);
        dlg->remote_contact_uri = c;
    }
    if (dlg->state == DIALOG_EARLY && osip_list_size(&dlg->route_set) == 0 &&
        copy_record_routes(dlg, response) != 0)
        return -1;
    if (status_2xx(response)) dlg->state = DIALOG_CONFIRMED;
    return 0;
}

int osip_dialog_update_route_set_as_uas(osip_dialog_t* dlg, osip_message_t* request) {
    if (dlg == nullptr || request == nullptr) return -1;
    if (osip_list_eol(&request->contacts, 0)) return 0;
    osip_contact_t* c = nullptr;
    if (first_contact(request, &c) != 0) return -1;
    if (dlg->remote_contact_uri != nullptr) osip_contact_free(dlg->remote_contact_uri);
    dlg->remote_contact_uri = c;
    return 0;
}

int osip_dialog_update_osip_cseq_as_uas(osip_dialog_t* dlg, osip_message_t* request) {
    if (dlg == nullptr || request == nullptr || request->cseq == nullptr ||
        request->cseq->number == nullptr)
        return -1;
    dlg->remote_cseq = osip_atoi(request->cseq->number);
    return 0;
}

int osip_dialog_update_tag_as_uac(osip_dialog_t* dlg, osip_message_t* response) {
    if (dlg == nullptr || response == nullptr || response->to == nullptr) return -1;
    osip_free(dlg->remote_tag);
    char* tag = tag_of(response->to);
    dlg->remote_tag = dup_or_null(tag);
    return 0;
}

void osip_dialog_set_state(osip_dialog_t* dlg, int state) {
    if (dlg != nullptr) dlg->state = state;
}
