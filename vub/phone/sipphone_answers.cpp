// The phone's answers to the requests it takes outside calls: OPTIONS probes and INFO.
#include <strings.h>

#include <string>

#include "vub/core/debug.h"
#include "vub/core/ui.h"
#include "vub/phone/info.h"
#include "vub/phone/phonecall.h"
#include "vub/phone/sipphone.h"

void SipPhone::on_options(osip_transaction_t* tr, osip_message_t* request) {
    if (request->req_uri == nullptr) {
        kdebug("no uri in message!");
        answer(tr, request, 400, false);
        return;
    }
    if (request->req_uri->username == nullptr) {
        kdebug("user name not found!");
        answer(tr, request, 400, false);
        return;
    }
    const std::string user = request->req_uri->username;
    kdebug("user name = %s", user.c_str());
    PhoneGroup* group = nullptr;
    for (const auto& g : accounts_.groups) {
        for (const auto& a : g->accounts)
            for (const auto& c : a->contacts)
                if (c->dial_digits == user) group = g.get();
        if (group != nullptr) break;
    }
    if (group == nullptr) {
        kdebug("no group match the user name!");
        answer(tr, request, 404, false);
        return;
    }
    if (group->lines.empty()) {
        kdebug("no line found!");
        answer(tr, request, 404, false);
        return;
    }
    answer(tr, request, 200, true, group);
}

void SipPhone::answer(osip_transaction_t* tr, osip_message_t* request, int status, bool allow,
                      PhoneGroup* group) {
    std::string contact;
    // The group's first account's first number at the public address.
    if (group != nullptr && !group->accounts.empty() && !group->accounts[0]->contacts.empty())
        contact = "<sip:" + group->accounts[0]->contacts[0]->dial_digits + "@" +
                  reg_phone_.public_addr + ">";
    // The outbound proxy of the account whose number the request is for.
    std::string route;
    const char* user = request->req_uri != nullptr ? request->req_uri->username : nullptr;
    if (const RegAccount* a =
            user != nullptr ? accounts_.search_alias_by_dial_digits(user) : nullptr)
        route = a->outbound_proxy;
    if (route.empty()) kdebug("set route fail!");
    osip_message_t* resp = nullptr;
    if (build_answer(&resp, request, status, contact, allow, reg_phone_.user_agent, route) != 0 ||
        resp == nullptr)
        return;
    osip_event_t* evt = osip_new_outgoing_sipmessage(resp);
    if (evt == nullptr) {
        osip_message_free(resp);
        return;
    }
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
}

void SipPhone::on_info(osip_transaction_t* tr, osip_message_t* info) {
    kdebug("sip info received");
    PhoneCall* call = accounts_.search_call_by_dialog_uas(info);
    if (call == nullptr || call->owner == nullptr) {
        answer(tr, info, 481, false);
        return;
    }
    line& l = *call->owner;
    std::optional<std::string> word;
    osip_body_t* body = nullptr;
    if (osip_message_get_body(info, 0, &body) >= 0 && body != nullptr && body->body != nullptr) {
        kdebug("have body:%s", body->body);
        word = parse_sip_body(std::string_view(body->body, body->length));
    } else if (info->content_type != nullptr) {
        char* type = nullptr;
        if (osip_content_type_to_str(info->content_type, &type) == 0 && type != nullptr) {
            if (strncasecmp(type, "audio/telephone-event", 21) == 0) {
                kdebug("should generate DTMF!");
                word = info_telephone_event_word();
            }
            osip_free(type);
        }
    }
    if (word && socks_ != nullptr && l.ui_fd >= 0) ui_queue_text(&l, socks_, word->c_str());
    answer(tr, info, 200, false);
}
