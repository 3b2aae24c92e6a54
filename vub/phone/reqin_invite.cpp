// INVITE received on a new server transaction: the decisions that need no call of their own
// (a malformed INVITE, a number of no group, a named line that is not free, forwarding, all
// lines busy, the waiting-call limit) and their answers. An INVITE that would ring a line or
// wait on one goes to the incoming-call service when one is set, else it is refused.
#include <cstdlib>
#include <string>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/phone/callin.h"
#include "vub/phone/contacts.h"
#include "vub/phone/reqin.h"
#include "vub/phone/sipphone.h"

namespace {

// 180 then 486 with the same To tag (operation mode 5 refuses call waiting).
constexpr int kRingThenBusy = 0x8000 + 180;

bool has_to_tag(const osip_message_t* msg) {
    osip_generic_param_t* tag = nullptr;
    static char name[] = "tag";
    return msg->to != nullptr &&
           osip_generic_param_get_byname(&const_cast<osip_to_t*>(msg->to)->gen_params, name,
                                         &tag) == 0 &&
           tag != nullptr;
}

PhoneGroup* gateway_group(const PhoneAccounts& accounts, const std::string& user, bool idle) {
    for (const auto& g : accounts.groups)
        for (const auto& a : g->accounts)
            for (const auto& c : a->contacts)
                if (idle ? contact_gw_prefix_cmp(*g, *a, *c, user, gi_user_type)
                         : contact_gw_prefix_match(*c, user))
                    return g.get();
    return nullptr;
}

PhoneGroup* invite_group(const PhoneAccounts& accounts, const std::string& user) {
    if (PhoneGroup* g = reqin_group_by_alias(accounts, user)) return g;
    if (accounts.groups.empty()) return nullptr;
    if (gi_gateway != 0) {
        if (PhoneGroup* g = gateway_group(accounts, user, true)) return g;
        if (PhoneGroup* g = gateway_group(accounts, user, false)) return g;
        if (gi_gateway == 1) return accounts.groups.front().get();
        return nullptr;
    }
    return gi_p2p != 0 ? accounts.groups.front().get() : nullptr;
}

line* first_line_where(PhoneGroup& group, int (*cmp)(void*, const void*, klist_item*),
                       const void* key) {
    for (auto& l : group.lines)
        if (cmp(l.get(), key, nullptr) == 0) return l.get();
    return nullptr;
}

line* walk_lines(PhoneGroup& group, int (*walk)(void*, void*, klist_item*)) {
    line* chosen = nullptr;
    for (auto& l : group.lines) walk(l.get(), &chosen, nullptr);
    return chosen;
}

// The line a new call would ring: the one the "port" parameter names, the default line, the
// least-used or the first free one; null when none is free. *refuse is 403 when "port" names no
// free line.
line* invite_line(PhoneGroup& group, const osip_message_t* invite, int* refuse) {
    osip_uri_param_t* port = nullptr;
    static char name[] = "port";
    if (osip_uri_uparam_get_byname(invite->req_uri, name, &port) == 0 && port != nullptr) {
        if (port->gvalue == nullptr) return nullptr;  // as if every line were busy
        const int n = static_cast<int>(std::strtoul(port->gvalue, nullptr, 0));
        line* l = first_line_where(group, match_idle_line_by_id, &n);
        if (l == nullptr) *refuse = 403;
        return l;
    }
    if (gi_default_line != 0)
        if (line* l = first_line_where(group, line_search_default_and_idle, &gi_default_line))
            return l;
    if (gi_gateway != 0) return walk_lines(group, line_search_idle2);
    return first_line_where(group, line_search_idle, nullptr);
}

RegAccount* invite_account(const PhoneGroup& group, const std::string& user) {
    if (RegAccount* a = reqin_alias_by_dial_digits(group, user)) return a;
    if (gi_gateway == 0) return nullptr;
    for (const auto& a : group.accounts)
        for (const auto& c : a->contacts)
            if (contact_gw_prefix_cmp(group, *a, *c, user, gi_user_type)) return a.get();
    return nullptr;
}

RegAccount* forward_account(const PhoneGroup& group, const std::string& user) {
    for (const auto& a : group.accounts)
        if (a->forward_type != 0 && !a->forward_number.empty())
            for (const auto& c : a->contacts)
                if (c->dial_digits == user) return a.get();
    return nullptr;
}

}  // namespace

int SipPhone::invite_forward(osip_transaction_t* tr, const RegAccount& account,
                             osip_message_t* invite) {
    osip_message_t* answer = reqin_build(accounts_, invite, 302, true, reg_phone_.user_agent,
                                         "build invite response error!");
    if (answer == nullptr) return -1;
    const std::string contact = "<sip:" + account.forward_number + "@" + account.server + ">";
    osip_message_set_contact(answer, contact.c_str());
    return reqin_queue(tr, answer) ? 0 : -1;
}

int SipPhone::invite_process(osip_transaction_t* tr, osip_message_t* invite) {
    if (has_to_tag(invite)) {
        kdebug("bad invite message!");
        return 400;
    }
    const std::string user = reqin_uri_user(invite);
    if (user.empty()) {
        kdebug("user name not found!");
        return 400;
    }
    PhoneGroup* group = invite_group(accounts_, user);
    if (group == nullptr) {
        kdebug("no group match the user name!");
        return 404;
    }
    int refuse = 0;
    line* l = invite_line(*group, invite, &refuse);
    if (refuse != 0) return refuse;
    RegAccount* account = invite_account(*group, user);
    if (const RegAccount* fw = forward_account(*group, user)) {
        if (fw->forward_type == 1) {
            kdebug("unconditional forward!");
            return invite_forward(tr, *fw, invite);
        }
        if ((fw->forward_type == 2 || fw->forward_type == 4) && l == nullptr) {
            kdebug(" busy forward!");
            return invite_forward(tr, *fw, invite);
        }
    }
    bool waiting = false;
    // An INVITE that replaces a call of the group comes to that call's line.
    if (PhoneCall* replaced = callin_replaced_call(*group, invite);
        replaced != nullptr && replaced->owner != nullptr)
        l = replaced->owner;
    else if (l == nullptr && gi_p2p != 0)
        l = first_line_where(*group, line_search_error_idle, nullptr);
    if (l == nullptr) {
        kdebug("all lines are busy!");
        if (gi_omode == 5) {
            kdebug("operation mode 5 do not support call wait!");
            return kRingThenBusy;
        }
        const int allowed = account != nullptr ? account->call_waiting : gi_is_waiting;
        if (allowed == 0) {
            kdebug("no call waiting send busy!");
            return gi_gateway != 0 ? 503 : 486;
        }
        l = walk_lines(*group, line_search_min_pending);
        // No line at all can carry a waiting call.
        if (l == nullptr) return 486;
        if (gi_pending_lbc == 0 && static_cast<int>(l->calls.size()) >= gi_max_pending_call - 1)
            return 486;
        waiting = true;
    }
    // The account the call would run on takes calls only from its trunk gateways, when it has
    // any.
    const RegAccount* runs_on = account;
    if (runs_on == nullptr && gi_p2p != 0 && !group->accounts.empty())
        runs_on = group->accounts.front().get();
    if (runs_on != nullptr && !runs_on->trunk_gws.empty()) {
        bool trusted = false;
        for (const std::string& gw : runs_on->trunk_gws)
            if (trunk_gw_match(gw, last_peer_)) trusted = true;
        if (!trusted) {
            kdebug("invite not from trunk gateway!");
            return 403;
        }
    }
    if (incoming_call) return incoming_call(tr, invite, *group, *l, account, waiting);
    // Without the call service no call can be made for the INVITE.
    kdebug("call create error!");
    return 606;
}

void SipPhone::on_invite(osip_transaction_t* tr, osip_message_t* invite) {
    // A re-INVITE of a known call is the call's own business.
    if (accounts_.search_call_by_dialog_uas(invite) != nullptr && reinvite_call) {
        const int rc = reinvite_call(tr, invite);
        if (rc > 0)
            reqin_reply(accounts_, tr, invite, rc, true, reg_phone_.user_agent,
                        "build invite response error!");
        return;
    }
    int rc = invite_process(tr, invite);
    if (rc <= 0) return;
    const bool then_busy = rc == kRingThenBusy;
    if (then_busy) rc = 180;
    osip_message_t* answer = reqin_build(accounts_, invite, rc, true, reg_phone_.user_agent,
                                         "build invite response error!");
    if (answer == nullptr) return;
    std::string tag;
    osip_generic_param_t* t = nullptr;
    static char name[] = "tag";
    if (answer->to != nullptr &&
        osip_generic_param_get_byname(&answer->to->gen_params, name, &t) == 0 && t != nullptr &&
        t->gvalue != nullptr)
        tag = t->gvalue;
    if (!reqin_queue(tr, answer) || !then_busy || gi_omode != 5) return;
    osip_message_t* busy = reqin_build(accounts_, invite, 486, false, reg_phone_.user_agent,
                                       "build invite response error!");
    if (busy == nullptr) return;
    if (busy->to != nullptr && !tag.empty()) osip_to_set_tag(busy->to, osip_strdup(tag.c_str()));
    reqin_queue(tr, busy);
}

void SipPhone::cb_ist_invite(int, osip_transaction_t* tr, osip_message_t* msg) {
    SipPhone* self =
        tr != nullptr ? static_cast<SipPhone*>(osip_transaction_get_your_instance(tr)) : nullptr;
    if (self == nullptr || msg == nullptr) return;
    self->on_invite(tr, msg);
}
