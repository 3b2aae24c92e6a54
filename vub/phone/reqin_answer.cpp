// Building and queueing the answers of received requests.
#include <strings.h>

#include "vub/core/debug.h"
#include "vub/phone/info.h"
#include "vub/phone/reqin.h"

osip_message_t* reqin_build(const PhoneAccounts& accounts, const osip_message_t* request,
                            int status, bool to_tag, const std::string& user_agent,
                            const char* fail_log) {
    osip_message_t* answer = nullptr;
    std::string route;
    const std::string user = reqin_uri_user(request);
    if (const RegAccount* a = user.empty() ? nullptr : accounts.search_alias_by_dial_digits(user))
        route = a->outbound_proxy;
    if (route.empty()) kdebug("set route fail!");
    if (request == nullptr ||
        build_response_msg(&answer, request, user_agent, route, status) != 0 || answer == nullptr) {
        kdebug("%s", fail_log);
        return nullptr;
    }
    if (to_tag && answer->to != nullptr) {
        osip_generic_param_t* tag = nullptr;
        static char name[] = "tag";
        if (osip_generic_param_get_byname(&answer->to->gen_params, name, &tag) != 0 ||
            tag == nullptr)
            osip_to_set_tag(answer->to, osip_strdup(phone_random_text().c_str()));
    }
    return answer;
}

bool reqin_queue(osip_transaction_t* tr, osip_message_t* answer) {
    if (tr == nullptr || answer == nullptr) return false;
    osip_event_t* evt = osip_new_outgoing_sipmessage(answer);
    if (evt == nullptr) {
        kdebug("something wrong!");
        osip_message_free(answer);
        return false;
    }
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
    return true;
}

bool reqin_reply(const PhoneAccounts& accounts, osip_transaction_t* tr,
                 const osip_message_t* request, int status, bool to_tag,
                 const std::string& user_agent, const char* fail_log) {
    osip_message_t* answer = reqin_build(accounts, request, status, to_tag, user_agent, fail_log);
    return answer != nullptr && reqin_queue(tr, answer);
}

std::string reqin_uri_user(const osip_message_t* request) {
    if (request == nullptr || request->req_uri == nullptr || request->req_uri->username == nullptr)
        return {};
    return request->req_uri->username;
}

const char* reqin_header(const osip_message_t* msg, const char* name) {
    osip_header_t* h = nullptr;
    if (msg == nullptr ||
        osip_message_header_get_byname(const_cast<osip_message_t*>(msg), name, 0, &h) < 0 ||
        h == nullptr)
        return nullptr;
    return h->hvalue != nullptr ? h->hvalue : "";
}

RegAccount* reqin_alias_by_dial_digits(const PhoneGroup& group, const std::string& user) {
    for (const auto& a : group.accounts)
        for (const auto& c : a->contacts)
            if (c->dial_digits == user) return a.get();
    return nullptr;
}

PhoneGroup* reqin_group_by_alias(const PhoneAccounts& accounts, const std::string& user,
                                 RegAccount** account) {
    for (const auto& g : accounts.groups)
        if (RegAccount* a = reqin_alias_by_dial_digits(*g, user)) {
            if (account != nullptr) *account = a;
            return g.get();
        }
    return nullptr;
}
