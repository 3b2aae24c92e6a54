#include "vub/phone/callretry.h"

#include <cstdlib>
#include <string>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/phone/challenge.h"
#include "vub/phone/dialogreq.h"
#include "vub/phone/digest.h"
#include "vub/phone/reqrules.h"
#include "vub/phone/resend.h"

namespace {

const char* from_user(const osip_message_t* msg) {
    if (msg == nullptr || msg->from == nullptr || msg->from->url == nullptr) return nullptr;
    return msg->from->url->username;
}

const RegAccount* account_of_contact(const PhoneAccounts& accounts, const RegContact& contact) {
    for (const auto& g : accounts.groups)
        for (const auto& a : g->accounts)
            for (const auto& c : a->contacts)
                if (c.get() == &contact) return a.get();
    return nullptr;
}

// Request-URI, To, From and Call-ID copied from orig.
bool copy_dialog_parts(osip_message_t* msg, const osip_message_t* orig) {
    return orig->req_uri != nullptr && orig->to != nullptr && orig->from != nullptr &&
           orig->call_id != nullptr && osip_uri_clone(orig->req_uri, &msg->req_uri) == 0 &&
           osip_to_clone(orig->to, &msg->to) == 0 && osip_from_clone(orig->from, &msg->from) == 0 &&
           osip_call_id_clone(orig->call_id, &msg->call_id) == 0;
}

void set_contact_of_from(osip_message_t* msg, const RegPhone& phone) {
    const char* user = from_user(msg);
    osip_message_set_contact(
        msg, ("<sip:" + std::string(user != nullptr ? user : "") + "@" + phone.public_addr + ">")
                 .c_str());
}

std::string server_of(const RegAccount* account, const RegPhone& phone) {
    return account != nullptr && !account->server.empty() ? account->server : phone.registrar;
}

}  // namespace

RegContact* call_contact_from_msg(const osip_message_t* msg, const RegAccount& account) {
    if (account.contacts.empty()) return nullptr;
    if (gi_cid_fw_mode) return account.contacts.front().get();
    const char* user = from_user(msg);
    if (user == nullptr) return nullptr;
    for (const auto& c : account.contacts)
        if (c->dial_digits == user) return c.get();
    return nullptr;
}

int build_bye_msg_with_auth(osip_message_t** out, const CallPhone& phone,
                            const osip_message_t* orig, osip_message_t* response,
                            const osip_message_t* challenge, RegAccount& account) {
    *out = nullptr;
    RegContact* contact = call_contact_from_msg(challenge, account);
    if (contact == nullptr) return 0;
    account.bye_trans = nullptr;
    if (orig == nullptr || orig->cseq == nullptr || orig->cseq->number == nullptr) return -1;
    osip_message_t* msg = request_new("BYE");
    if (msg == nullptr) {
        kdebug("sip msg init error!");
        return -1;
    }
    message_ptr guard(msg);
    if (!copy_dialog_parts(msg, orig)) return -1;
    const int number = std::atoi(orig->cseq->number) + 1;
    osip_message_set_cseq(msg, (std::to_string(number) + " BYE").c_str());
    request_set_identity(msg, *phone.reg);
    request_set_via(msg, *phone.reg, false);
    osip_message_set_content_length(msg, "0");
    set_contact_of_from(msg, *phone.reg);
    set_route(msg, *phone.accounts, nullptr);
    const DigestIdentity who{contact->login, contact->passwd, server_of(&account, *phone.reg)};
    if (add_challenge_answer(msg, response, who) != 0) return -1;
    *out = guard.release();
    return 0;
}

int build_refer_msg_with_auth(osip_message_t** out, const CallPhone& phone,
                              const osip_message_t* orig, osip_message_t* response,
                              RegContact& contact, PhoneCall* call) {
    *out = nullptr;
    if (call == nullptr || call->dialog == nullptr) {
        kdebug("dialog is empty");
        return -1;
    }
    if (orig == nullptr) return -1;
    osip_message_t* msg = request_new("REFER");
    if (msg == nullptr) {
        kdebug("refer message init error!");
        return -1;
    }
    message_ptr guard(msg);
    if (!copy_dialog_parts(msg, orig)) return -1;
    osip_message_set_cseq(
        msg, (std::to_string(dialog_cseq_bye(*call->dialog, &contact)) + " REFER").c_str());
    set_contact_of_from(msg, *phone.reg);
    request_set_identity(msg, *phone.reg);
    request_set_via(msg, *phone.reg, false);
    osip_header_t* h = nullptr;
    if (osip_message_header_get_byname(orig, "refer-to", 0, &h) >= 0 && h != nullptr &&
        h->hvalue != nullptr)
        osip_message_set_header(msg, "Refer-To", h->hvalue);
    h = nullptr;
    if (osip_message_header_get_byname(orig, "referred-by", 0, &h) >= 0 && h != nullptr &&
        h->hvalue != nullptr)
        osip_message_set_header(msg, "Referred-By", h->hvalue);
    osip_message_set_header(msg, "Supported", "replaces");
    const RegAccount* account = account_of_contact(*phone.accounts, contact);
    const DigestIdentity who{contact.login, contact.passwd, server_of(account, *phone.reg)};
    if (add_challenge_answer(msg, response, who) != 0) return -1;
    *out = guard.release();
    return 0;
}
