// Registration actions as short texts for the tests: "A0+5000" account timer, "C0+5000" contact
// timer, "x0" cancel, "U1" un-register, "w:LOGOUT" word, "e:25" event, "exit" the process ends;
// "?" stands for a missing account.
#pragma once

#include <string>
#include <vector>

#include "vub/phone/regfail.h"

inline std::string show_actions(const std::vector<RegAction>& acts, const char* separator) {
    std::string s;
    for (const auto& a : acts) {
        if (!s.empty()) s += separator;
        const std::string id = a.account ? std::to_string(a.account->id) : "?";
        switch (a.kind) {
            case RegAction::set_account_timer:
                s += "A" + id + "+" + std::to_string(a.delay_ms);
                break;
            case RegAction::set_contact_timer:
                s += "C" + id + "+" + std::to_string(a.delay_ms);
                break;
            case RegAction::cancel_account_timer:
                s += "x" + id;
                break;
            case RegAction::unregister:
                s += "U" + id;
                break;
            case RegAction::ui_word:
                s += "w:" + a.word;
                break;
            case RegAction::line_event:
                s += "e:" + std::to_string(a.event);
                break;
            case RegAction::exit_process:
                s += "exit";
                break;
        }
    }
    return s;
}
