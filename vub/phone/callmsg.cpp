#include "vub/phone/callmsg.h"

#include <osipparser2/osip_port.h>

#include <cstring>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/phone/dialogreq.h"
#include "vub/phone/info.h"
#include "vub/phone/reqrules.h"
#include "vub/phone/resend.h"

namespace {

const char* or_empty(const char* text) {
    return text != nullptr ? text : "";
}

const char* from_user(const osip_message_t* msg) {
    return msg->from != nullptr && msg->from->url != nullptr ? or_empty(msg->from->url->username)
                                                             : "";
}

RegContact* first_contact(const RegAccount* account) {
    return account != nullptr && !account->contacts.empty() ? account->contacts.front().get()
                                                            : nullptr;
}

void set_cseq(osip_message_t* msg, int number, const char* method) {
    osip_message_set_cseq(msg, (std::to_string(number) + " " + method).c_str());
}

// "<sip:user@addr>" (suffix inside the brackets).
void set_contact(osip_message_t* msg, const std::string& user, const RegPhone& phone,
                 const char* suffix = "") {
    osip_message_set_contact(msg,
                             ("<sip:" + user + "@" + phone.public_addr + suffix + ">").c_str());
}

// A new request of the method; null with "sip message init error!".
osip_message_t* new_request(const char* method) {
    osip_message_t* msg = request_new(method);
    if (msg == nullptr) kdebug("sip message init error!");
    return msg;
}

// To, From and Call-ID of the dialog.
bool fill_from_dialog(osip_message_t* msg, const osip_dialog_t& dialog) {
    osip_to_t* to = nullptr;
    osip_from_t* from = nullptr;
    if (dialog.remote_uri == nullptr || dialog.local_uri == nullptr ||
        osip_to_clone(dialog.remote_uri, &to) != 0)
        return false;
    if (osip_from_clone(dialog.local_uri, &from) != 0) {
        osip_to_free(to);
        return false;
    }
    msg->to = to;
    msg->from = from;
    if (dialog.call_id != nullptr) osip_message_set_call_id(msg, dialog.call_id);
    return true;
}

// A request whose Request-URI, To, From and Call-ID come from the call's dialog; Via without
// rport, Max-Forwards and User-Agent.
osip_message_t* dialog_request(const char* method, const CallPhone& phone,
                               const osip_dialog_t& dialog, const RegAccount* uri_account) {
    osip_message_t* msg = new_request(method);
    if (msg == nullptr) return nullptr;
    message_ptr guard(msg);
    if (request_fill_request_uri_from_dialog(uri_account, msg, &dialog) != 0 ||
        !fill_from_dialog(msg, dialog))
        return nullptr;
    request_set_via(msg, *phone.reg, false);
    request_set_identity(msg, *phone.reg);
    return guard.release();
}

// True when the call has a dialog; otherwise logs no_call or no_dialog for what is missing.
bool has_dialog(const PhoneCall* call, const char* no_call = "dialog is null!",
                const char* no_dialog = "dialog is null!") {
    if (call == nullptr || call->dialog == nullptr) {
        kdebug("%s", call == nullptr ? no_call : no_dialog);
        return false;
    }
    return true;
}

// The account of the line that owns the call (no fallback to a group's first account); null
// with "alias not found!".
RegAccount* owner_account(const CallPhone& phone, const PhoneCall& call) {
    RegAccount* account =
        call.owner != nullptr ? call_account_of_line(*phone.accounts, *call.owner, false) : nullptr;
    if (account == nullptr) kdebug("alias not found!");
    return account;
}

// The call's own contact, else the account's first; null with "contact not found!".
RegContact* call_contact(const PhoneCall& call, const RegAccount* account) {
    RegContact* contact = call.contact != nullptr ? call.contact : first_contact(account);
    if (contact == nullptr) kdebug("contact not found!");
    return contact;
}

// The steps every in-dialog request of the call ends with: its CSeq, the dialog's route set and
// the Contact of the From user. 0 or -1.
int dialog_cseq_route_contact(osip_message_t* msg, const CallPhone& phone, const PhoneCall& call,
                              int cseq, const char* method) {
    set_cseq(msg, cseq, method);
    if (request_fill_route_from_dialog(msg, call.dialog) != 0) return -1;
    set_contact(msg, from_user(msg), *phone.reg);
    return 0;
}

int add_transport_udp(osip_message_t* msg) {
    if (msg->req_uri == nullptr) return -1;
    return osip_uri_uparam_add(msg->req_uri, osip_strdup("transport"), osip_strdup("udp"));
}

// A To carrying only the scheme, user, password, host and port of the URI of `to`.
osip_to_t* bare_to(const osip_to_t* to) {
    osip_to_t* out = nullptr;
    osip_uri_t* uri = nullptr;
    if (osip_to_init(&out) != 0) return nullptr;
    if (osip_uri_init(&uri) != 0) {
        osip_to_free(out);
        return nullptr;
    }
    const osip_uri_t* src = to->url;
    for (auto [dst, text] : {std::pair{&uri->scheme, src->scheme},
                             {&uri->username, src->username},
                             {&uri->password, src->password},
                             {&uri->host, src->host},
                             {&uri->port, src->port}})
        if (text != nullptr) *dst = osip_strdup(text);
    out->url = uri;
    return out;
}

int set_uri(osip_message_t* msg, const std::string& text) {
    osip_uri_t* uri = nullptr;
    if (osip_uri_init(&uri) != 0) return -1;
    if (osip_uri_parse(uri, text.c_str()) != 0) {
        osip_uri_free(uri);
        kdebug("bad request uri: %s", text.c_str());
        return -1;
    }
    if (msg->req_uri != nullptr) osip_uri_free(msg->req_uri);
    msg->req_uri = uri;
    return 0;
}

std::string cut(std::string text, size_t n) {
    if (text.size() > n) text.resize(n);
    return text;
}

std::string invite_from(const line& l, const RegAccount& account, const RegContact& contact,
                        const std::string& user, const std::string& port, const RegPhone& phone,
                        int anonymous) {
    const std::string& calling = l.rpid;
    const std::string& domain = account.domain;
    const std::string& addr = phone.public_addr;
    const bool show_calling = !calling.empty() && gi_cid_fw_mode != 0;
    if (gi_proxy) {
        if (show_calling) return "\"" + calling + "\" <sip:" + calling + "@" + addr + ">";
        return "sip:" + user + "@" + addr;
    }
    if (show_calling)
        return "\"" + calling + "\" <sip:" + calling + "@" + domain + ":" + port + ">";
    if (anonymous) {
        if (gi_pmode == 1) return "Anonymous <sip:" + user + "@" + domain + ">";
        return "Anonymous <sip:anonymous@" + domain + ">";
    }
    if (contact.display_name.empty())
        return "sip:" + user + "@" + domain + ":" + port + ";user=phone";
    return "\"" + contact.display_name + "\" <sip:" + user + "@" + domain + ":" + port +
           ";user=phone>";
}

}  // namespace

PhoneGroup* call_group_of_line(const PhoneAccounts& accounts, const line& l) {
    for (const auto& g : accounts.groups)
        for (const auto& x : g->lines)
            if (x.get() == &l) return g.get();
    return nullptr;
}

RegAccount* call_account_of_line(const PhoneAccounts& accounts, const line& l,
                                 bool first_fallback) {
    if (l.account != nullptr) return static_cast<RegAccount*>(l.account);
    PhoneGroup* group = call_group_of_line(accounts, l);
    if (group == nullptr || group->accounts.empty()) return nullptr;
    for (const auto& a : group->accounts)
        if (a->reg_state == REG_REGISTERED) return a.get();
    if (gi_p2p == 2) return group->accounts.front().get();
    if (first_fallback && gi_p2p != 0) return group->accounts.front().get();
    return nullptr;
}

int build_invite_msg(osip_message_t** out, const CallPhone& phone, line& l, const osip_to_t* to,
                     const osip_call_id_t* call_id, const osip_from_t* from, int anonymous) {
    *out = nullptr;
    osip_message_t* msg = new_request("INVITE");
    if (msg == nullptr) return -1;
    message_ptr guard(msg);
    RegAccount* account = call_account_of_line(*phone.accounts, l, true);
    if (account == nullptr) {
        kdebug("alias not found!");
        return -1;
    }
    if (to == nullptr || to->url == nullptr) {
        kdebug("no target uri");
        return -1;
    }
    const osip_uri_t* target = to->url;
    msg->to = bare_to(to);
    if (msg->to == nullptr) return -1;
    // A number dialled without host goes to the account's proxy; a To without host could not
    // be printed at all.
    if (msg->to->url->host == nullptr) msg->to->url->host = osip_strdup(account->proxy.c_str());

    for (int i = 0; !osip_list_eol(&target->url_headers, i); ++i) {
        auto* h = static_cast<osip_uri_header_t*>(osip_list_get(&target->url_headers, i));
        if (h != nullptr && h->gname != nullptr && osip_strcasecmp(h->gname, "replaces") == 0) {
            osip_message_set_header(msg, h->gname, or_empty(h->gvalue));
            break;
        }
    }

    const std::string to_user = or_empty(target->username);
    const std::string port = target->port != nullptr ? target->port : "5060";
    const std::string ruri = target->host != nullptr
                                 ? "sip:" + to_user + "@" + target->host + ":" + port
                                 : "sip:" + to_user + "@" + account->proxy;
    if (set_uri(msg, ruri) != 0 || add_transport_udp(msg) != 0) return -1;

    const PhoneCall* current = current_call_of(l);
    RegContact* contact = current != nullptr && current->contact != nullptr
                              ? current->contact
                              : first_contact(account);
    if (contact == nullptr) {
        kdebug("contact not found!");
        return -1;
    }
    const std::string user = !gs_dial_digits.empty() ? gs_dial_digits : contact->dial_digits;
    const RegPhone& reg = *phone.reg;

    if (from != nullptr) {
        osip_from_t* copy = nullptr;
        if (osip_from_clone(from, &copy) != 0) return -1;
        msg->from = copy;
    } else {
        const std::string text = invite_from(l, *account, *contact, user, port, reg, anonymous);
        if (osip_message_set_from(msg, text.c_str()) != 0 || msg->from == nullptr) {
            kdebug("bad from: %s", text.c_str());
            return -1;
        }
        osip_from_set_tag(msg->from, osip_strdup(phone_random_text().c_str()));
    }

    if (call_id != nullptr) {
        osip_call_id_t* copy = nullptr;
        if (osip_call_id_clone(call_id, &copy) != 0) return -1;
        msg->call_id = copy;
    } else {
        osip_message_set_call_id(msg, request_new_call_id(reg).c_str());
    }
    set_cseq(msg, ++contact->call_cseq, "INVITE");
    request_set_identity(msg, reg);
    request_set_via(msg, reg, true);

    if (!l.rpid.empty()) {
        const std::string rpid = "\"" + l.rpid + "\" <sip:" + l.rpid + "@" + account->domain +
                                 ">;party=calling;screen=no;privacy=off";
        osip_message_set_header(msg, "Remote-Party-ID", cut(rpid, 127).c_str());
        set_contact(msg, gi_cid_fw_mode != 0 ? l.rpid : user, reg);
    } else {
        set_contact(msg, user, reg);
    }
    osip_message_set_allow(msg, kAllowText);
    set_route_by_alias(msg, account);
    request_set_mac(msg);
    gs_dial_digits.clear();
    *out = guard.release();
    return 0;
}

namespace {

int reinvite(osip_message_t** out, const CallPhone& phone, PhoneCall* call, RegAccount* account,
             const line* rpid_line) {
    *out = nullptr;
    if (!has_dialog(call, "current call is empty!", "dialog is empty")) return -1;
    if (account == nullptr) {
        kdebug("alias not found!");
        return -1;
    }
    RegContact* contact = call_contact(*call, account);
    if (contact == nullptr) return -1;
    osip_message_t* msg = dialog_request("INVITE", phone, *call->dialog, nullptr);
    if (msg == nullptr) return -1;
    message_ptr guard(msg);
    if (add_transport_udp(msg) != 0) return -1;
    set_cseq(msg, dialog_cseq_reinvite(*call->dialog, contact), "INVITE");
    if (rpid_line != nullptr && !rpid_line->rpid.empty()) {
        const std::string rpid = "\"" + rpid_line->rpid + "\"<sip:" + contact->dial_digits + "@" +
                                 account->domain + ">;party=calling;screen=no;privacy=off";
        osip_message_set_header(msg, "Remote-Party-ID", cut(rpid, 127).c_str());
    }
    set_contact(msg, contact->dial_digits, *phone.reg, "; transport=udp");
    request_set_mac(msg);
    if (request_fill_route_from_dialog(msg, call->dialog) != 0) return -1;
    *out = guard.release();
    return 0;
}

}  // namespace

int build_reinvite_msg(osip_message_t** out, const CallPhone& phone, line& l, RegAccount* account) {
    return reinvite(out, phone, current_call_of(l), account, &l);
}

int build_reinvite_msg2(osip_message_t** out, const CallPhone& phone, PhoneCall* call,
                        RegAccount* account) {
    return reinvite(out, phone, call, account, nullptr);
}

int build_ack_msg(osip_message_t** out, const CallPhone& phone, PhoneCall* call) {
    *out = nullptr;
    if (!has_dialog(call)) return -1;
    RegAccount* account = owner_account(phone, *call);
    if (account == nullptr) return -1;
    osip_message_t* msg = new_request("ACK");
    if (msg == nullptr) return -1;
    message_ptr guard(msg);
    if (request_fill_request_uri_from_dialog(account, msg, call->dialog) != 0 ||
        !fill_from_dialog(msg, *call->dialog))
        return -1;
    set_cseq(msg, call->ack_cseq != 0 ? call->ack_cseq : call->dialog->local_cseq, "ACK");
    call->ack_cseq = 0;
    request_set_identity(msg, *phone.reg);
    request_set_via(msg, *phone.reg, true);
    osip_message_set_content_length(msg, "0");
    if (request_fill_route_from_dialog(msg, call->dialog) != 0) return -1;
    if (call->proxy_authorization != nullptr) {
        osip_proxy_authorization_t* copy = nullptr;
        if (osip_authorization_clone(call->proxy_authorization, &copy) != 0) return -1;
        osip_list_add(&msg->proxy_authorizations, copy, 0);
    }
    set_contact(msg, from_user(msg), *phone.reg);
    *out = guard.release();
    return 0;
}

int build_cancel_msg(osip_message_t** out, const CallPhone& phone, const PhoneCall* call) {
    *out = nullptr;
    if (call == nullptr) {
        kdebug("call not exist");
        return -1;
    }
    if (call->inv_trans == nullptr) {
        kdebug("invite transaction is null!");
        return -1;
    }
    const auto* tr = static_cast<const osip_transaction_t*>(call->inv_trans);
    osip_message_t* source = tr->orig_request != nullptr ? tr->orig_request : call->invite_msg;
    if (source == nullptr) {
        kdebug("Cannot find orig sip msg!");
        return -1;
    }
    if (source->to == nullptr || source->from == nullptr || source->req_uri == nullptr ||
        source->call_id == nullptr || source->cseq == nullptr || source->cseq->number == nullptr) {
        kdebug("Cannot find orig sip msg!");
        return -1;
    }
    osip_message_t* msg = new_request("CANCEL");
    if (msg == nullptr) return -1;
    message_ptr guard(msg);
    if (osip_to_clone(source->to, &msg->to) != 0 ||
        osip_from_clone(source->from, &msg->from) != 0 ||
        osip_uri_clone(source->req_uri, &msg->req_uri) != 0 ||
        osip_call_id_clone(source->call_id, &msg->call_id) != 0)
        return -1;
    osip_message_set_cseq(msg, (std::string(source->cseq->number) + " CANCEL").c_str());
    request_set_identity(msg, *phone.reg);
    auto* via = static_cast<osip_via_t*>(osip_list_get(&source->vias, 0));
    if (via == nullptr) {
        kdebug("something wrong!");
        return -1;
    }
    osip_via_t* via_copy = nullptr;
    if (osip_via_clone(via, &via_copy) != 0) return -1;
    osip_list_add(&msg->vias, via_copy, 0);
    osip_message_set_content_length(msg, "0");
    for (int i = 0; !osip_list_eol(&source->routes, i); ++i) {
        auto* route = static_cast<osip_route_t*>(osip_list_get(&source->routes, i));
        char* text = nullptr;
        if (osip_route_to_str(route, &text) != 0 || text == nullptr) return -1;
        const int r = osip_message_set_route(msg, text);
        osip_free(text);
        if (r != 0) return -1;
    }
    *out = guard.release();
    return 0;
}

int build_bye_msg(osip_message_t** out, const CallPhone& phone, PhoneCall* call) {
    *out = nullptr;
    if (!has_dialog(call, "call is null!")) return -1;
    RegAccount* account = owner_account(phone, *call);
    if (account == nullptr) return -1;
    osip_message_t* msg = dialog_request("BYE", phone, *call->dialog, account);
    if (msg == nullptr) return -1;
    message_ptr guard(msg);
    osip_message_set_content_length(msg, "0");
    if (dialog_cseq_route_contact(msg, phone, *call, dialog_cseq_bye(*call->dialog, call->contact),
                                  "BYE") != 0)
        return -1;
    set_route(msg, *phone.accounts, nullptr);
    *out = guard.release();
    return 0;
}

int build_refer_msg(osip_message_t** out, const CallPhone& phone, PhoneCall* call,
                    const osip_to_t* refer_to, const char* target) {
    *out = nullptr;
    if (!has_dialog(call, "call is empty!", "dialog is empty")) return -1;
    if (refer_to == nullptr) {
        kdebug("no refer target");
        return -1;
    }
    osip_message_t* msg = dialog_request("REFER", phone, *call->dialog, nullptr);
    if (msg == nullptr) {
        kdebug("refer message init error!");
        return -1;
    }
    message_ptr guard(msg);
    if (target != nullptr) {
        if (set_uri(msg, std::string("sip:") + target) != 0) return -1;
        const std::string host = !phone.domain.empty() ? phone.domain : target;
        osip_to_t* to = nullptr;
        if (osip_to_init(&to) != 0) return -1;
        if (osip_to_parse(to, ("sip:" + host).c_str()) != 0) {
            osip_to_free(to);
            return -1;
        }
        osip_generic_param_t* tag = nullptr;
        if (osip_generic_param_get_byname(&msg->to->gen_params, const_cast<char*>("tag"), &tag) ==
                0 &&
            tag != nullptr && tag->gvalue != nullptr)
            osip_to_set_tag(to, osip_strdup(tag->gvalue));
        osip_to_free(msg->to);
        msg->to = to;
    }
    if (dialog_cseq_route_contact(msg, phone, *call, dialog_cseq_bye(*call->dialog, call->contact),
                                  "REFER") != 0)
        return -1;
    char* text = nullptr;
    if (osip_to_to_str(refer_to, &text) != 0 || text == nullptr) return -1;
    osip_message_set_header(msg, "Refer-to", text);
    osip_free(text);
    text = nullptr;
    if (msg->from->url == nullptr || osip_uri_to_str(msg->from->url, &text) != 0 || text == nullptr)
        return -1;
    osip_message_set_header(msg, "Referred-by", text);
    osip_free(text);
    set_route(msg, *phone.accounts, nullptr);
    *out = guard.release();
    return 0;
}

int build_notify_msg(osip_message_t** out, const CallPhone& phone, PhoneCall* call,
                     const char* event, const char* subscription_state, const char* body) {
    *out = nullptr;
    if (!has_dialog(call)) return -1;
    osip_message_t* msg = dialog_request("NOTIFY", phone, *call->dialog, nullptr);
    if (msg == nullptr) return -1;
    message_ptr guard(msg);
    if (dialog_cseq_route_contact(msg, phone, *call,
                                  dialog_cseq_notify(*call->dialog, call->contact), "NOTIFY") != 0)
        return -1;
    osip_message_set_header(msg, "Event", or_empty(event));
    osip_message_set_header(msg, "Subscription-State", or_empty(subscription_state));
    if (body != nullptr) {
        osip_message_set_content_length(msg, std::to_string(std::strlen(body)).c_str());
        osip_message_set_content_type(msg, "message/sipfrag");
        osip_message_set_body(msg, body, std::strlen(body));
    } else {
        osip_message_set_content_length(msg, "0");
    }
    set_route(msg, *phone.accounts, nullptr);
    *out = guard.release();
    return 0;
}

int build_info_msg(osip_message_t** out, const CallPhone& phone, line& l,
                   const char* content_type) {
    *out = nullptr;
    PhoneCall* call = current_call_of(l);
    if (!has_dialog(call)) return -1;
    osip_message_t* msg = dialog_request("INFO", phone, *call->dialog, nullptr);
    if (msg == nullptr) return -1;
    message_ptr guard(msg);
    if (msg->from->url == nullptr) {
        kdebug(" no uri in msg");
        return -1;
    }
    if (msg->from->url->username == nullptr) {
        kdebug("user name not found!");
        return -1;
    }
    const std::string user = msg->from->url->username;
    RegAccount* account = nullptr;
    if (PhoneGroup* group = call_group_of_line(*phone.accounts, l))
        for (const auto& a : group->accounts) {
            for (const auto& c : a->contacts)
                if (c->dial_digits == user) account = a.get();
            if (account != nullptr) break;
        }
    if (account == nullptr) account = static_cast<RegAccount*>(l.account);
    if (account == nullptr) {
        kdebug("alias not found!");
        return -1;
    }
    RegContact* contact = call_contact(*call, account);
    if (contact == nullptr) return -1;
    set_contact(msg, contact->dial_digits, *phone.reg);
    set_cseq(msg, dialog_cseq_reinvite(*call->dialog, contact), "INFO");
    osip_message_set_content_type(
        msg, content_type != nullptr ? content_type : "application/dtmf-relay");
    if (request_fill_route_from_dialog(msg, call->dialog) != 0) return -1;
    set_route(msg, *phone.accounts, nullptr);
    *out = guard.release();
    return 0;
}
