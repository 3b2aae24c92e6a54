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

}  // namespace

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
