#include "vub/phone/incall_send.h"

#include "vub/core/debug.h"

osip_transaction_t* incall_start_client(CallOut& co, int kind, osip_message_t* msg) {
    osip_transaction_t* tr = nullptr;
    if (msg == nullptr) return nullptr;
    if (co.osip == nullptr || osip_transaction_init(&tr, kind, co.osip, msg) != 0) {
        kdebug("transaction init error!");
        osip_message_free(msg);
        return nullptr;
    }
    osip_transaction_set_out_socket(tr, co.fd);
    osip_transaction_set_your_instance(tr, co.instance);
    char** dest = kind == ICT ? &tr->ict_context->destination : &tr->nict_context->destination;
    if (*dest == nullptr && msg->req_uri != nullptr && msg->req_uri->host != nullptr) {
        char* host = osip_strdup(msg->req_uri->host);
        const int port = msg->req_uri->port != nullptr ? osip_atoi(msg->req_uri->port) : 5060;
        if (kind == ICT)
            osip_ict_set_destination(tr->ict_context, host, port);
        else
            osip_nict_set_destination(tr->nict_context, host, port);
    }
    osip_event_t* evt = osip_new_outgoing_sipmessage(msg);
    if (evt == nullptr) {
        char* text = nullptr;
        size_t len = 0;
        if (osip_message_to_str(msg, &text, &len) == 0) kdebug("Error:\n%s\n", text);
        osip_free(text);
        if (co.remove) {
            co.remove(tr);
        } else {
            osip_remove_transaction(co.osip, tr);
            osip_transaction_free(tr);
        }
        return nullptr;
    }
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
    return tr;
}

void incall_copy_auth(const PhoneCall& call, osip_message_t* msg) {
    if (call.proxy_authorization != nullptr) {
        osip_authorization_t* copy = nullptr;
        if (osip_authorization_clone(call.proxy_authorization, &copy) == 0)
            osip_list_add(&msg->proxy_authorizations, copy, 0);
    }
    if (call.authorization != nullptr) {
        osip_authorization_t* copy = nullptr;
        if (osip_authorization_clone(call.authorization, &copy) == 0)
            osip_list_add(&msg->authorizations, copy, 0);
    }
}

std::string incall_sdp_text(const sdp_message_t* sdp) {
    char* text = nullptr;
    if (sdp == nullptr || sdp_message_to_str(const_cast<sdp_message_t*>(sdp), &text) != 0 ||
        text == nullptr)
        return {};
    std::string out = text;
    osip_free(text);
    return out;
}

void incall_set_body(osip_message_t* msg, const std::string& body, const char* content_type) {
    osip_message_set_body(msg, body.c_str(), body.size());
    osip_message_set_content_type(msg, content_type);
    osip_message_set_content_length(msg, std::to_string(body.size()).c_str());
}
