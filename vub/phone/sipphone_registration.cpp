// The accounts' upkeep with their servers on the agent's timers: REGISTER of every number,
// OPTIONS keepalive and message-summary SUBSCRIBE sent, their answers decided on and applied.
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "vub/core/config.h"
#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/phone/accountmsg.h"
#include "vub/phone/sipphone.h"
#include "vub/phone/sipphone_shared.h"

using sipphone_shared::g_phone;

namespace {

int account_timer(void* arg) {
    if (g_phone != nullptr && arg != nullptr)
        g_phone->register_account(*static_cast<RegAccount*>(arg));
    return 0;
}

// The contact timer's argument: the contact and its account.
struct ContactRef {
    RegAccount* account;
    RegContact* contact;
};
std::map<const RegContact*, ContactRef> g_contact_refs;

int contact_timer(void* arg) {
    auto* ref = static_cast<ContactRef*>(arg);
    if (g_phone != nullptr) {
        ref->contact->reg_started = true;
        g_phone->send_register(*ref->account, *ref->contact);
    }
    return 0;
}

int options_timer(void* arg) {
    if (g_phone != nullptr && arg != nullptr) g_phone->options_tick(*static_cast<RegAccount*>(arg));
    return 0;
}

int subscriber_timer(void* arg) {
    if (g_phone != nullptr && arg != nullptr)
        g_phone->subscriber_tick(*static_cast<RegAccount*>(arg));
    return 0;
}

int set_system_clock(time_t seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    return settimeofday(&tv, nullptr);
}

}  // namespace

void SipPhone::start_groups(bool after_stun) {
    if (timers_ == nullptr) return;
    const auto subscribe = [this] {
        if (mwi_ == 0) return;
        for (auto& g : accounts_.groups)
            for (auto& a : g->accounts) ktimer_set(timers_, 2000, subscriber_timer, a.get());
    };
    if (after_stun) subscribe();
    for (auto& g : accounts_.groups) group_connect_qd(*g, *timers_);
    for (auto& g : accounts_.groups) group_register(*g);
    if (!after_stun) subscribe();
}

void SipPhone::group_register(PhoneGroup& group) {
    if (gi_p2p == 2 || group.accounts.empty()) return;
    if (gi_mul_svr) {
        for (auto& a : group.accounts) alias_register(group, *a);
        return;
    }
    RegAccount& first = *group.accounts.front();
    first.cur_expires = first.expires;
    if (first.expires == 0) {
        first.reg_state = REG_REGISTERED;
        send_word(group, "SVRD");
        post_event(group, LNE_CONNECT);
    } else {
        ktimer_set(timers_, 0, account_timer, &first);
    }
    if (gi_reg_mode) ktimer_set(timers_, 1000, options_timer, &first);
}

void SipPhone::alias_register(PhoneGroup& group, RegAccount& account) {
    if (timers_ == nullptr) return;
    if (account.expires != 0) {
        if (gi_mul_svr && account.reg_started == 0)
            send_word(group, "RSIP" + std::to_string(account.id));
        account.reg_started = 1;
        account.cur_expires = account.expires;
        ktimer_set(timers_, 0, account_timer, &account);
        return;
    }
    account.reg_state = REG_REGISTERED;
    if (gi_mul_svr) {
        send_word(group, "SVRD" + std::to_string(account.id));
        post_event(group, LNE_CONNECT);
    } else if (gi_mul_num) {
        for (const auto& c : account.contacts)
            send_word(group, "SVRD" + std::to_string(c->index + 2));
        post_event(group, LNE_CONNECT);
    }
}

void SipPhone::alias_unregister(RegAccount& account) {
    account.reg_state = REG_UNREGISTERING;
    account.cur_expires = 0;
    if (timers_ != nullptr) ktimer_set(timers_, 0, account_timer, &account);
}

void SipPhone::register_account(RegAccount& account) {
    PhoneGroup* group = group_ptr(account);
    for (auto& c : account.contacts) {
        if (gi_mul_num && !c->reg_started && group != nullptr)
            send_word(*group, "RSIP" + std::to_string(c->index + 2));
        c->reg_started = true;
        send_register(account, *c);
    }
}

void SipPhone::options_tick(RegAccount& account) {
    if (timers_ == nullptr) return;
    ktimer_reset(timers_, options_timer, &account);
    if (account.reg_state == REG_REGISTERED)
        for (auto& c : account.contacts) send_options(account, *c);
    else
        kdebug("Alias not registered! state=%d", account.reg_state);
    ktimer_set(timers_, static_cast<int>(options_timer_next_ms(account.reg_state)), options_timer,
               &account);
}

void SipPhone::subscriber_tick(RegAccount& account) {
    if (timers_ == nullptr) return;
    kdebug("CHECKPOINT");
    if (account.reg_state != REG_REGISTERED) {
        kdebug("Alias not registered! state=%d", account.reg_state);
        ktimer_set(timers_, 5000, subscriber_timer, &account);
        return;
    }
    send_subscribe(account);
}

void SipPhone::registered_word(PhoneGroup& group, const RegAccount& account,
                               const RegContact* contact) {
    if (gi_old_ui == 1) return;
    if (gi_old_ui == 2) {
        char text[256];
        if (build_register_state(text, "LOGIN") > 0) send_word(group, text);
        return;
    }
    if (account.reg_state == REG_NONE)
        send_word(group, "logout");
    else if (gi_mul_num && contact != nullptr)
        send_word(group, "SVRD" + std::to_string(contact->index + 2));
    else
        send_word(group, "SVRD" + std::to_string(account.id));
}

int SipPhone::send_register(RegAccount& account, RegContact& contact) {
    if (osip_ == nullptr || fd_ < 0) return -1;
    osip_message_t* msg = nullptr;
    if (prepare_register(&msg, account, reg_phone_, contact) != 0 || msg == nullptr) return -1;
    osip_transaction_t* tr = start_request(msg);
    if (tr == nullptr) return -1;
    contact.reg_trans = tr;
    contact.reg_started = true;
    account.reg_started = 1;
    return 0;
}

int SipPhone::send_options(RegAccount& account, RegContact& contact) {
    if (osip_ == nullptr || fd_ < 0) return -1;
    osip_message_t* msg = nullptr;
    if (build_options_msg(&msg, account, reg_phone_, &contact) != 0 || msg == nullptr) {
        kdebug("build registration message error!");
        return -1;
    }
    return start_request(msg) != nullptr ? 0 : -1;
}

int SipPhone::send_subscribe(RegAccount& account) {
    if (osip_ == nullptr || fd_ < 0) return -1;
    osip_message_t* msg = nullptr;
    const std::string date = subscribe_date(std::time(nullptr), get_timezone());
    if (build_subscribe_msg(&msg, account, reg_phone_, "message-summary", date) != 0 ||
        msg == nullptr) {
        kdebug("build subcriber message error!");
        return -1;
    }
    osip_transaction_t* tr = start_request(msg);
    if (tr == nullptr) return -1;
    account.subscribe_trans = tr;
    return 0;
}

RegModes SipPhone::modes() const {
    RegModes m;
    m.backup_svr = gi_backup_svr;
    m.pmode = gi_pmode;
    m.mul_svr = gi_mul_svr;
    m.mul_num = gi_mul_num;
    m.old_ui = gi_old_ui;
    m.omode = gi_omode;
    m.roip = gi_roip;
    m.register_retry_interval = gi_register_retry_interval;
    return m;
}

void SipPhone::on_register_final(osip_transaction_t* tr, osip_message_t* response) {
    RegContact* found = nullptr;
    RegAccount* account = accounts_.search_alias_by_transaction(tr, &found);
    if (account == nullptr || found == nullptr) {
        if (response->status_code >= 200 && response->status_code <= 299)
            kdebug("crtical error: alias not found!");
        return;
    }
    RegContact& contact = *found;
    PhoneGroup* group = group_ptr(*account);
    const int status = response->status_code;
    const bool login_modes = gi_pmode == 2 || gi_login_logout;
    if (status == 200) {
        reg_timeouts_[group] = 0;
        register_clock_from_date(response, gi_update_system_time, set_system_clock);
        const RegDecision d = register_on_200(*account, &contact, reg_phone_, response);
        if (d.unregistered) {
            if (timers_ != nullptr) ktimer_reset(timers_, account_timer, account);
        } else {
            apply(*account, &contact, d);
            apply(register_backup_after_200(group_of(*account), *account, modes()));
            if (group != nullptr) post_event(*group, LNE_CONNECT);
            if (gi_reg_send_star == 1) gi_reg_send_star = reg_phone_.reg_send_star = 0;
        }
        // Done with: no record refers to the transaction any longer.
        accounts_.queue_removal(tr);
        if (group != nullptr) registered_word(*group, *account, &contact);
    } else if (status == 401 || status == 407) {
        if (login_modes && contact.login.empty()) {
            if (group != nullptr) post_event(*group, LNE_AUTH, true);
            RegDecision d;
            d.timer = RegTimer::account;
            d.delay_ms = 120000;
            apply(*account, &contact, d);
            accounts_.queue_removal(tr);
            return;
        }
        apply(*account, &contact, register_on_challenge(*account, contact, reg_phone_, response));
        accounts_.queue_removal(tr);
    } else if (status == 423) {
        apply(*account, &contact, register_on_423(*account, response));
    } else if (status == 403 && login_modes) {
        static int reg_403_count = 0;
        const int event = register_on_403(&reg_403_count, contact);
        if (event != 0 && group != nullptr) post_event(*group, event, true);
    } else if (status == 409) {
        std::string word;
        const RegDecision d = register_on_409(*account, gi_ignore_reg_409, &word);
        apply(*account, &contact, d);
        if (!word.empty() && group != nullptr) send_word(*group, word);
    } else if (status >= 400 && status <= 499) {
        register_on_other_4xx(contact);
    }
    // Other answers: the transaction ends and the kill callback decides.
}

void SipPhone::on_register_end(osip_transaction_t* tr) {
    RegContact* contact = nullptr;
    RegAccount* account = accounts_.search_alias_by_transaction(tr, &contact);
    if (account == nullptr) return;
    const int last = tr->last_response != nullptr ? tr->last_response->status_code : 0;
    kdebug("%s register timedout", account->server.c_str());
    apply(register_on_end(group_of(*account), *account, contact, last, modes(),
                          &reg_timeouts_[group_ptr(*account)]));
}

void SipPhone::on_subscribe_final(osip_transaction_t* tr, osip_message_t* response) {
    RegAccount* account = accounts_.search_alias_by_sub_trans(tr);
    if (account == nullptr) return;
    if (response->to != nullptr) {
        osip_generic_param_t* tag = nullptr;
        static char name[] = "tag";
        if (osip_generic_param_get_byname(&response->to->gen_params, name, &tag) == 0 &&
            tag != nullptr && tag->gvalue != nullptr)
            account->subscribe_remote_tag = tag->gvalue;
    }
    const int status = response->status_code;
    if (status == 200) {
        const int exp = get_expires_in_response(reg_phone_, response, account->subscribe_expires);
        if (exp >= 0) account->subscribe_expires = exp;
        const long delay =
            subscribe_on_end(account->subscribe_failures, account->subscribe_expires, 200);
        if (timers_ != nullptr) {
            ktimer_reset(timers_, subscriber_timer, account);
            ktimer_set(timers_, static_cast<int>(delay), subscriber_timer, account);
        }
        accounts_.queue_removal(tr);
    } else if (status == 401 || status == 407) {
        osip_message_t* msg = nullptr;
        if (build_subscribe_msg_with_auth(&msg, tr->orig_request, response, *account, reg_phone_) ==
                0 &&
            msg != nullptr) {
            // The challenged transaction is done with; the new one is the subscription's.
            accounts_.queue_removal(tr);
            if (osip_transaction_t* next = start_request(msg)) account->subscribe_trans = next;
        }
    }
    // Other answers: the transaction ends and the kill callback backs off.
}

void SipPhone::on_subscribe_end(osip_transaction_t* tr) {
    RegAccount* account = accounts_.search_alias_by_sub_trans(tr);
    if (account == nullptr) return;
    const int last = tr->last_response != nullptr ? tr->last_response->status_code : 0;
    const long delay =
        subscribe_on_end(account->subscribe_failures, account->subscribe_expires, last);
    if (timers_ != nullptr) {
        ktimer_reset(timers_, subscriber_timer, account);
        if (delay >= 0) {
            kdebug("l_timeout=%ld", delay);
            ktimer_set(timers_, static_cast<int>(delay), subscriber_timer, account);
        }
    }
    account->subscribe_trans = nullptr;
}

void SipPhone::apply(RegAccount& account, RegContact* contact, const RegDecision& d) {
    if (timers_ == nullptr) return;
    if (d.timer == RegTimer::account) {
        ktimer_reset(timers_, account_timer, &account);
        ktimer_set(timers_, static_cast<int>(d.delay_ms), account_timer, &account);
    } else if (d.timer == RegTimer::contact && contact != nullptr) {
        ContactRef& ref = g_contact_refs[contact];
        ref = ContactRef{&account, contact};
        ktimer_reset(timers_, contact_timer, &ref);
        ktimer_set(timers_, static_cast<int>(d.delay_ms), contact_timer, &ref);
    }
    if (d.registered) kdebug("account %d registered", account.id);
}

void SipPhone::apply(const std::vector<RegAction>& actions) {
    for (const RegAction& a : actions) {
        PhoneGroup* group = a.account != nullptr ? group_ptr(*a.account) : nullptr;
        switch (a.kind) {
            case RegAction::set_account_timer:
                if (a.account != nullptr) {
                    RegDecision d;
                    d.timer = RegTimer::account;
                    d.delay_ms = a.delay_ms;
                    apply(*a.account, nullptr, d);
                }
                break;
            case RegAction::set_contact_timer:
                if (a.account != nullptr && a.contact != nullptr) {
                    RegDecision d;
                    d.timer = RegTimer::contact;
                    d.delay_ms = a.delay_ms;
                    apply(*a.account, a.contact, d);
                }
                break;
            case RegAction::cancel_account_timer:
                if (a.account != nullptr && timers_ != nullptr)
                    ktimer_reset(timers_, account_timer, a.account);
                break;
            case RegAction::unregister:
                if (a.account != nullptr) alias_unregister(*a.account);
                break;
            case RegAction::ui_word:
                if (group != nullptr) send_word(*group, a.word);
                break;
            case RegAction::line_event:
                if (group != nullptr) post_event(*group, a.event);
                break;
            case RegAction::exit_process:
                kdebug("registration failed %d times: exit", kRoipMaxRegisterFailures);
                std::fprintf(stderr, "vub: registration failed %d times in a row\n",
                             kRoipMaxRegisterFailures);
                std::exit(-1);
        }
    }
}
