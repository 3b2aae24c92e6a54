#include "vub/phone/reqrules.h"

#include "platform/syscfg/syscfg.h"
#include "vub/core/debug.h"
#include "vub/core/krandom.h"
#include "vub/core/settings.h"

osip_message_t* request_new(const char* method) {
    osip_message_t* msg = nullptr;
    if (osip_message_init(&msg) != 0) return nullptr;
    osip_message_set_method(msg, osip_strdup(method));
    osip_message_set_version(msg, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(msg, 0);
    return msg;
}

std::string request_local_ip(const RegPhone& phone) {
    return phone.public_addr.substr(0, phone.public_addr.find(':'));
}

std::string request_new_call_id(const RegPhone& phone) {
    return phone_random_text() + "@" + request_local_ip(phone);
}

void request_set_via(osip_message_t* msg, const RegPhone& phone, bool rport) {
    const std::string via = "SIP/2.0/UDP " + phone.public_addr + (rport ? ";rport" : "") +
                            ";branch=z9hG4bK" + std::to_string(krandom32());
    osip_message_set_via(msg, via.c_str());
}

void request_set_identity(osip_message_t* msg, const RegPhone& phone) {
    osip_message_set_max_forwards(msg, std::to_string(phone.max_forwards).c_str());
    osip_message_set_user_agent(msg,
                                phone.user_agent.empty() ? "KOR SIP" : phone.user_agent.c_str());
}

void request_set_mac(osip_message_t* msg) {
    if (!gi_fast_crypt) return;
    const std::string mac = getsyscfg("MAC0%-").value_or("");
    osip_message_set_header(msg, "MAC", mac.c_str());
}

int set_route_by_alias(osip_message_t* msg, const RegAccount* account) {
    if (account == nullptr) {
        kdebug("apst_alias is NULL");
        return -1;
    }
    if (account->outbound_proxy.empty()) return -1;
    osip_route_t* route = nullptr;
    if (osip_route_init(&route) != 0) {
        kdebug("sip route init error!");
        return -1;
    }
    const std::string text = "<sip:" + account->outbound_proxy + ";lr>";
    if (osip_route_parse(route, text.c_str()) != 0) {
        osip_route_free(route);
        kdebug("sip route init error!");
        return -1;
    }
    osip_list_add(&msg->routes, route, 0);
    return 0;
}

namespace {

const RegAccount* account_of_user(const PhoneAccounts& accounts, const char* user) {
    if (user == nullptr) return nullptr;
    for (const auto& g : accounts.groups)
        for (const auto& a : g->accounts)
            for (const auto& c : a->contacts)
                if (c->dial_digits == user) return a.get();
    return nullptr;
}

}  // namespace

int set_route(osip_message_t* msg, const PhoneAccounts& accounts, const osip_message_t* ref) {
    const char* user =
        msg->from != nullptr && msg->from->url != nullptr ? msg->from->url->username : nullptr;
    const RegAccount* account = account_of_user(accounts, user);
    if ((account == nullptr || account->outbound_proxy.empty()) && ref != nullptr &&
        ref->req_uri != nullptr) {
        user = ref->req_uri->username;
        account = account_of_user(accounts, user);
    }
    if (account == nullptr || account->outbound_proxy.empty()) return -1;
    kdebug("ls_user_name:%s", user);
    return set_route_by_alias(msg, account);
}
