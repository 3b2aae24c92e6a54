#include "vub/phone/regfail.h"

#include <algorithm>

#include "framework/log.h"
#include "vub/core/debug.h"

namespace {

RegAction act(RegAction::Kind k, RegAccount* a, long delay = 0) {
    RegAction r;
    r.kind = k;
    r.account = a;
    r.delay_ms = delay;
    return r;
}

RegAction word(const std::string& w) {
    RegAction r;
    r.kind = RegAction::ui_word;
    r.word = w;
    return r;
}

// A line event for the lines of account's group (the account names the group).
RegAction event(int e, RegAccount* account) {
    RegAction r;
    r.kind = RegAction::line_event;
    r.account = account;
    r.event = e;
    return r;
}

RegAccount* next_of(const std::vector<RegAccount*>& group, const RegAccount& account) {
    auto it = std::find(group.begin(), group.end(), &account);
    if (it == group.end() || ++it == group.end()) return nullptr;
    return *it;
}

int fail_event(const RegModes& m) {
    return m.old_ui == 2 && m.omode == 2 ? LNE_REGISTRY_FAIL : LNE_DISCONNECT;
}

}  // namespace

std::vector<RegAction> register_on_end(const std::vector<RegAccount*>& group, RegAccount& account,
                                       RegContact* contact, int last_status, const RegModes& modes,
                                       int* reg_timeouts) {
    std::vector<RegAction> out;
    if (last_status != 0 && last_status != 401 && last_status != 407) {
        if (contact) {
            RegAction r = act(RegAction::set_contact_timer, &account, 5000);
            r.contact = contact;
            out.push_back(r);
        } else {
            out.push_back(act(RegAction::set_account_timer, &account, 5000));
        }
    } else if (account.reg_state == REG_UNREGISTERING) {
        kdebug("%s unregister timedout", account.server.c_str());
        out.push_back(act(RegAction::cancel_account_timer, &account));
        out.push_back(word("LOGOUT"));
    } else {
        out.push_back(
            act(RegAction::set_account_timer, &account, modes.register_retry_interval * 1000L));
        if (modes.backup()) {
            RegAccount* next = next_of(group, account);
            if (!next) {
                out.push_back(event(fail_event(modes), &account));
            } else if (next->reg_state == REG_NONE) {
                next->cur_expires = next->expires;
                out.push_back(act(RegAction::set_account_timer, next, 0));
            }
        } else {
            if (modes.roip && reg_timeouts != nullptr &&
                ++*reg_timeouts >= kRoipMaxRegisterFailures) {
                out.push_back(act(RegAction::exit_process, &account));
                return out;
            }
            if (modes.mul_num && contact) {
                out.push_back(word("RSIP" + std::to_string(contact->index + 2)));
                account.reg_state = REG_NONE;
            } else if (modes.mul_svr) {
                out.push_back(word("RSIP" + std::to_string(account.id)));
                account.reg_state = REG_NONE;
            }
            int registered = 0;
            for (const RegAccount* a : group)
                if (a != &account && a->reg_state == REG_REGISTERED) registered++;
            if (registered == 0) out.push_back(event(fail_event(modes), &account));
        }
    }
    if (contact) {
        contact->reg_challenges = 0;
    } else {
        for (auto& c : account.contacts) c->reg_challenges = 0;
    }
    account.reg_state = REG_NONE;
    return out;
}

std::vector<RegAction> register_backup_after_200(const std::vector<RegAccount*>& group,
                                                 const RegAccount& account, const RegModes& modes) {
    std::vector<RegAction> out;
    if (!modes.backup()) return out;
    auto it = std::find(group.begin(), group.end(), &account);
    if (it == group.end()) return out;
    for (++it; it != group.end(); ++it) {
        RegAccount* a = *it;
        out.push_back(act(RegAction::cancel_account_timer, a));
        if (a->reg_state != REG_NONE && a->reg_state != REG_UNREGISTERING) {
            // Un-registration: expiry 0 in the next REGISTER, sent at once.
            a->reg_state = REG_UNREGISTERING;
            a->cur_expires = 0;
            out.push_back(act(RegAction::unregister, a));
            out.push_back(act(RegAction::set_account_timer, a, 0));
        }
    }
    return out;
}

long subscribe_on_end(int& failures, int subscribe_expires, int last_status) {
    if (last_status == 200) {
        failures = 0;
        return static_cast<long>(subscribe_expires) * 500;
    }
    if (last_status == 403 || last_status == 405) {
        failures = 0;
        return -1;
    }
    failures++;
    if (failures <= 29) return failures * 10000L;
    failures = 30;
    return kSubscribeRetryCapMs;
}
