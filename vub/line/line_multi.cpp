// A line with more than one call: the hold key parks the current call, the hook flash parks it
// and gives dial tone for a second call or swaps to a parked or waiting call, and the hold,
// flash and retrieve keys while dialling take a parked or waiting call back. The transfer key
// parks the call to transfer first in the list.
#include "vub/line/line_multi.h"

#include <cstdio>
#include <string>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_callctl.h"
#include "vub/line/line_handlers.h"
#include "vub/line/line_ui.h"
#include "vub/phone/callmsg.h"
#include "vub/phone/registration.h"
#include "vub/sipstack/dialog.h"

namespace {

// The number the flash index selects: with mul-svr the first number of the group's account
// flash index + 1, otherwise the number of index flash index - 1 of the line's account.
RegContact* get_contact_by_id(line* l) {
    if (gi_mul_svr != 0) {
        CallOut* co = line_callout(l);
        PhoneGroup* g = co != nullptr && co->accounts != nullptr
                            ? call_group_of_line(*co->accounts, *l)
                            : nullptr;
        if (g == nullptr) return nullptr;
        for (const auto& a : g->accounts)
            if (a->id == l->flash_index + 1)
                return a->contacts.empty() ? nullptr : a->contacts.front().get();
        return nullptr;
    }
    auto* account = static_cast<RegAccount*>(l->account);
    if (account == nullptr) return nullptr;
    for (const auto& c : account->contacts)
        if (c->index == l->flash_index - 1) return c.get();
    return nullptr;
}

// The listed call whose Call-ID the chosen call-id begins with; the choice is used up.
PhoneCall* take_chosen_call(line* l) {
    for (auto it = l->calls.begin(); it != l->calls.end(); ++it) {
        auto* c = static_cast<PhoneCall*>(*it);
        if (c->dialog == nullptr || c->dialog->call_id == nullptr) continue;
        const std::string id = c->dialog->call_id;
        if (l->pending_dial.compare(0, id.size(), id) != 0) continue;
        l->pending_dial.clear();
        l->calls.erase(it);
        return c;
    }
    return nullptr;
}

PhoneCall* take_call_of_contact(line* l, const RegContact* contact) {
    for (auto it = l->calls.begin(); it != l->calls.end(); ++it) {
        auto* c = static_cast<PhoneCall*>(*it);
        if (c->contact != contact) continue;
        l->calls.erase(it);
        return c;
    }
    return nullptr;
}

// Whether the number has a call besides the one just held.
bool contact_has_other_call(const RegContact* contact, const PhoneCall* held) {
    return contact->call_count >= 2 || (contact->call_count == 1 && held->contact != contact);
}

void dial_tone_words(line* l, const char* reason) {
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "LED:ON");
        line_ui_cmd(l, "dial");
        line_ui_cmd(l, "dl");
    } else if (gi_old_ui == 2) {
        line_set_state_text(l, reason);
    }
}

}  // namespace

int on_dial_lue_hold(line* l) {
    if (gi_old_ui == 1) return -1;
    PhoneCall* call = nullptr;
    if (gi_pending_lbc != 0 && l->flash_index != 0) {
        if (RegContact* contact = get_contact_by_id(l)) {
            call =
                !l->pending_dial.empty() ? take_chosen_call(l) : take_call_of_contact(l, contact);
            l->flash_index = 0;
        } else {
            call = line_take_first_call(l);
        }
    } else {
        call = line_take_first_call(l);
    }
    if (call == nullptr) return -1;
    l->current_call = call;
    if (call->is_pending == CALL_ROLE_WAITING) {
        call->is_pending = CALL_ROLE_NONE;
        call->start_time = line_now();
        (void)g_line_call_ops.connect(l);
    } else if (line_reinvite(l, 1) != 0) {
        line_put_first(l, call);
        l->current_call = nullptr;
        return -1;
    } else {
        call->is_pending = CALL_ROLE_NONE;
    }
    line_report_taken_back(l);
    return 0;
}

int on_dial_lue_hook_flash(line* l) {
    return on_dial_lue_hold(l);
}

int on_dial_lue_transfer(line* l) {
    if (l->calls.empty()) return -1;
    l->transfer_flag = 1;
    return 0;
}

int on_connected_lue_hold(line* l) {
    if (line_hold_current(l) != 0) return -1;
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "LED:ON");
        line_ui_cmd(l, "display HOLDING");
        line_ui_cmd(l, "ss");
    } else if (gi_old_ui == 2) {
        line_set_state_text(l, "number: " + l->dial_number);
    }
    return 0;
}

int on_connected_lue_hook_flash(line* l) {
    const bool by_number = gi_pending_lbc != 0 && l->flash_index != 0;
    RegContact* contact = by_number ? get_contact_by_id(l) : nullptr;
    // A key that selects no number leaves the call as it is: holding it only to take it back
    // at once would cross two offers in its dialog.
    if (by_number && contact == nullptr) return -1;
    PhoneCall* held = current_call_of(*l);
    if (line_hold_current(l) != 0) return -1;
    bool swap = false;
    if (by_number) {
        swap =
            contact_has_other_call(contact, held) && (gi_cs_phone == 0 || !l->pending_dial.empty());
    } else {
        swap = static_cast<int>(l->calls.size()) == gi_max_pending_call;
    }
    if (swap) {
        line_timer_set(l, 0, line_hook_flash_timer);
        return 0;
    }
    dial_tone_words(l, "reason: hold\n");
    if (gi_mul_svr != 0 || gi_mul_num != 0) line_show_pending_call(l);
    return 0;
}

int on_connected_lue_transfer(line* l) {
    if (gi_old_ui == 1) return -1;
    PhoneCall* call = current_call_of(*l);
    if (call == nullptr || line_reinvite(l, 0) != 0) return -1;
    call->is_pending = CALL_ROLE_HELD;
    l->transfer_flag = 1;
    line_put_first(l, call);
    l->current_call = nullptr;
    dial_tone_words(l, "reason: transfer\n");
    return 0;
}
