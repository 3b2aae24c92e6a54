#include "vub/phone/dialogreq.h"

#include <string>

#include "vub/core/debug.h"
#include "vub/core/settings.h"

int request_fill_request_uri_from_dialog(const RegAccount* account, osip_message_t* msg,
                                         const osip_dialog_t* dialog) {
    if (dialog == nullptr) return -1;
    const osip_uri_t* target = nullptr;
    if (dialog->remote_contact_uri != nullptr && dialog->remote_contact_uri->url != nullptr)
        target = dialog->remote_contact_uri->url;
    else if (dialog->remote_uri != nullptr)
        target = dialog->remote_uri->url;
    if (target == nullptr) {
        kdebug("clone uri error!");
        return -1;
    }
    osip_uri_t* uri = nullptr;
    if (gi_ignore_contact && account != nullptr) {
        const std::string text = std::string("sip:") +
                                 (target->username != nullptr ? target->username : "") + "@" +
                                 account->proxy;
        if (osip_uri_init(&uri) != 0) return -1;
        if (osip_uri_parse(uri, text.c_str()) != 0) {
            osip_uri_free(uri);
            kdebug("bad request uri: %s", text.c_str());
            return -1;
        }
    } else if (osip_uri_clone(target, &uri) != 0) {
        kdebug("clone uri error!");
        return -1;
    }
    if (msg->req_uri != nullptr) osip_uri_free(msg->req_uri);
    msg->req_uri = uri;
    return 0;
}

int request_fill_route_from_dialog(osip_message_t* msg, const osip_dialog_t* dialog) {
    if (dialog == nullptr) return -1;
    auto* set = const_cast<osip_list_t*>(&dialog->route_set);
    for (int i = 0; !osip_list_eol(set, i); ++i) {
        auto* entry = static_cast<osip_route_t*>(osip_list_get(set, i));
        osip_route_t* copy = nullptr;
        if (osip_route_clone(entry, &copy) != 0) {
            kdebug("clone route error!");
            return -1;
        }
        if (dialog->type == CALLER)
            osip_list_add(&msg->routes, copy, 0);
        else
            osip_list_add(&msg->routes, copy, -1);
    }
    return 0;
}

namespace {

// The dialog's own counter: one number after the last this side used in it. A dialog this side
// has sent nothing in yet starts from the number's counter (1 without a number); the far end's
// numbers are never touched, so its next request is never taken for an old one.
int next_local_cseq(osip_dialog_t& dialog, RegContact* contact) {
    if (dialog.local_cseq < 0) {
        const int start = contact != nullptr ? contact->call_cseq : 0;
        dialog.local_cseq = start > 0 ? start : 0;
    }
    const int n = ++dialog.local_cseq;
    if (contact != nullptr && contact->call_cseq < n) contact->call_cseq = n;
    return n;
}

}  // namespace

int dialog_cseq_reinvite(osip_dialog_t& dialog, RegContact* contact) {
    return next_local_cseq(dialog, contact);
}

int dialog_cseq_bye(osip_dialog_t& dialog, RegContact* contact) {
    return next_local_cseq(dialog, contact);
}

int dialog_cseq_notify(osip_dialog_t& dialog, RegContact* contact) {
    return next_local_cseq(dialog, contact);
}
