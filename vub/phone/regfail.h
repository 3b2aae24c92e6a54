// What happens when a REGISTER or SUBSCRIBE transaction ends: retries after failures and
// time-outs, fail-over to the next (backup) account of the group, the words and events to the
// lines, and the message-summary subscription's back-off. The caller carries the actions out
// on its timers and lines.
#pragma once

#include <string>
#include <vector>

#include "vub/phone/registration.h"

struct RegModes {
    int backup_svr = 0;
    int pmode = 0;
    int mul_svr = 0;
    int mul_num = 0;
    int old_ui = 0;
    int omode = 0;
    int roip = 0;
    int register_retry_interval = 10;  // s
    bool backup() const { return (backup_svr || pmode == 2) && !mul_svr; }
};

enum { LNE_CONNECT = 24, LNE_DISCONNECT = 25, LNE_AUTH = 46, LNE_REGISTRY_FAIL = 51 };

struct RegAction {
    enum Kind {
        set_account_timer,
        set_contact_timer,
        cancel_account_timer,
        ui_word,
        line_event,
        unregister,
        exit_process  // roip: the group has failed to register too often
    };
    Kind kind = ui_word;
    RegAccount* account = nullptr;
    RegContact* contact = nullptr;
    long delay_ms = 0;
    std::string word;
    int event = 0;
};

// A REGISTER transaction of contact (may be null) of account ended; last_status is the status
// of its last response, 0 when none came. group is the group's accounts in order.
// reg_timeouts (may be null) counts the group's REGISTER transactions that failed since its last
// successful registration; in roip mode the 30th asks for the process to end.
constexpr int kRoipMaxRegisterFailures = 30;
std::vector<RegAction> register_on_end(const std::vector<RegAccount*>& group, RegAccount& account,
                                       RegContact* contact, int last_status, const RegModes& modes,
                                       int* reg_timeouts = nullptr);

// After a REGISTER 200 in backup mode: the accounts after this one stop their timers, and those
// registered (or registering) are un-registered.
std::vector<RegAction> register_backup_after_200(const std::vector<RegAccount*>& group,
                                                 const RegAccount& account, const RegModes& modes);

// Delay of the next SUBSCRIBE after one ended with last_status (0: no answer), or -1 when the
// subscription stops (403, 405). failures counts the failed ones in a row.
constexpr long kSubscribeRetryCapMs = 3600L * 1000;
long subscribe_on_end(int& failures, int subscribe_expires, int last_status);
