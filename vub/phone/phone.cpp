#include "vub/phone/phone.h"

#include <algorithm>

#include "vub/core/debug.h"

namespace {

template <typename Pred>
RegAccount* find_account(const std::vector<std::unique_ptr<PhoneGroup>>& groups, Pred pred) {
    for (const auto& g : groups)
        for (const auto& a : g->accounts)
            if (pred(*a)) return a.get();
    kdebug("alias not found!");
    return nullptr;
}

// The first call of some line, in group and line order, that matches: the line's current call
// first, then its other calls. A current call that matches tr (when given) is logged.
template <typename Pred>
PhoneCall* find_call(const std::vector<std::unique_ptr<PhoneGroup>>& groups, Pred pred,
                     const void* tr = nullptr) {
    for (const auto& g : groups)
        for (const auto& l : g->lines) {
            if (PhoneCall* c = current_call_of(*l); c != nullptr && pred(*c)) {
                if (tr) kdebug("match current call %p to %p", static_cast<void*>(c), tr);
                return c;
            }
            for (void* p : l->calls)
                if (auto* c = static_cast<PhoneCall*>(p); c != nullptr && pred(*c)) return c;
        }
    return nullptr;
}

template <typename Pred>
CtSession* find_ct_session(const std::vector<std::unique_ptr<PhoneGroup>>& groups, Pred pred) {
    for (const auto& g : groups)
        for (const auto& l : g->lines)
            for (void* p : l->ct_sessions) {
                auto* s = static_cast<CtSession*>(p);
                if (s == nullptr) continue;
                for (const PhoneCall* c : {s->first_call, s->second_call})
                    if (c != nullptr && pred(*c)) return s;
            }
    return nullptr;
}

bool dialog_uas(const PhoneCall& c, osip_message_t* msg) {
    return c.dialog != nullptr && osip_dialog_match_as_uas(c.dialog, msg) == 0;
}

bool dialog_uac(const PhoneCall& c, osip_message_t* msg) {
    return c.dialog != nullptr && osip_dialog_match_as_uac(c.dialog, msg) == 0;
}

}  // namespace

line* PhoneAccounts::search_line_by_transaction(const void* tr) const {
    if (!tr) return nullptr;
    for (const auto& g : groups)
        for (const auto& l : g->lines)
            if (const PhoneCall* c = current_call_of(*l); c != nullptr && c->inv_trans == tr)
                return l.get();
    return nullptr;
}

PhoneCall* PhoneAccounts::search_call_by_inv_trans(const void* tr) const {
    if (!tr) return nullptr;
    return find_call(
        groups, [&](const PhoneCall& c) { return c.inv_trans == tr; }, tr);
}

PhoneCall* PhoneAccounts::search_call_by_reinv_trans(const void* tr) const {
    if (!tr) return nullptr;
    return find_call(
        groups, [&](const PhoneCall& c) { return c.reinv_trans == tr; }, tr);
}

PhoneCall* PhoneAccounts::search_call_by_dialog_uas(osip_message_t* msg) const {
    if (!msg) return nullptr;
    return find_call(groups, [&](const PhoneCall& c) { return dialog_uas(c, msg); });
}

PhoneCall* PhoneAccounts::search_call_by_dialog_uac(osip_message_t* msg) const {
    if (!msg) return nullptr;
    return find_call(groups, [&](const PhoneCall& c) { return dialog_uac(c, msg); });
}

CtSession* PhoneAccounts::search_ct_session_by_transaction(const void* tr) const {
    if (!tr) return nullptr;
    return find_ct_session(groups, [&](const PhoneCall& c) { return c.inv_trans == tr; });
}

CtSession* PhoneAccounts::search_ct_session_by_dialog_uac(osip_message_t* msg) const {
    if (!msg) return nullptr;
    return find_ct_session(groups, [&](const PhoneCall& c) { return dialog_uac(c, msg); });
}

CtSession* PhoneAccounts::search_ct_session_by_dialog_uas(osip_message_t* msg) const {
    if (!msg) return nullptr;
    return find_ct_session(groups, [&](const PhoneCall& c) { return dialog_uas(c, msg); });
}

CtSession* PhoneAccounts::search_ct_session_by_call(const PhoneCall* call) const {
    if (!call) return nullptr;
    return find_ct_session(groups, [&](const PhoneCall& c) { return &c == call; });
}

RegAccount* PhoneAccounts::search_alias_by_transaction(const void* tr, RegContact** contact) const {
    if (!tr) return nullptr;
    RegContact* found = nullptr;
    RegAccount* a = find_account(groups, [&](const RegAccount& acc) {
        for (const auto& c : acc.contacts)
            if (c->reg_trans == tr) {
                found = c.get();
                return true;
            }
        return false;
    });
    if (contact) *contact = found;
    return a;
}

RegAccount* PhoneAccounts::search_alias_by_sub_trans(const void* tr) const {
    if (!tr) return nullptr;
    return find_account(groups, [&](const RegAccount& a) { return a.subscribe_trans == tr; });
}

RegAccount* PhoneAccounts::search_alias_by_bye_transaction(const void* tr) const {
    if (!tr) return nullptr;
    return find_account(groups, [&](const RegAccount& a) { return a.bye_trans == tr; });
}

RegAccount* PhoneAccounts::search_alias_by_inv_transaction(const void* tr) const {
    if (!tr) return nullptr;
    return find_account(groups, [&](const RegAccount& a) { return a.inv_trans == tr; });
}

RegAccount* PhoneAccounts::search_alias_by_dial_digits(const std::string& digits,
                                                       PhoneGroup** group) const {
    for (const auto& g : groups)
        for (const auto& a : g->accounts)
            for (const auto& c : a->contacts)
                if (c->dial_digits == digits) {
                    if (group) *group = g.get();
                    return a.get();
                }
    return nullptr;
}

bool PhoneAccounts::has_server(const std::string& phone_server) const {
    if (!phone_server.empty()) return true;
    for (const auto& g : groups)
        for (const auto& a : g->accounts)
            if (!a->server.empty()) return true;
    return false;
}

void PhoneAccounts::queue_removal(const void* tr) {
    if (!tr) return;
    for (const auto& g : groups)
        for (const auto& a : g->accounts) {
            for (const auto& c : a->contacts)
                if (c->reg_trans == tr) c->reg_trans = nullptr;
            if (a->subscribe_trans == tr) a->subscribe_trans = nullptr;
            if (a->bye_trans == tr) a->bye_trans = nullptr;
            if (a->inv_trans == tr) a->inv_trans = nullptr;
        }
    if (std::find(removal_.begin(), removal_.end(), tr) == removal_.end()) removal_.push_back(tr);
}

int PhoneAccounts::remove_one(const std::function<void(const void*)>& free_fn) {
    if (removal_.empty()) return -1;
    const void* tr = removal_.front();
    removal_.pop_front();
    if (free_fn) free_fn(tr);
    return 0;
}
