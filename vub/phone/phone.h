// The phone's groups of accounts, the searches from a transaction back to its account, and the
// removal list of finished transactions (each on it once, one freed per main-loop turn).
// Queueing a transaction clears every account field that points at it, so that a later
// transaction at the same address is never taken for it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "vub/core/line_if.h"
#include "vub/phone/phonecall.h"
#include "vub/phone/registration.h"

// Lines and the accounts that serve them: a call for any number of the accounts may ring any
// idle line of the group, and the lines place their calls through the group's accounts.
struct PhoneGroup {
    std::vector<std::unique_ptr<RegAccount>> accounts;
    std::vector<std::unique_ptr<line>> lines;
};

class PhoneAccounts {
  public:
    std::vector<std::unique_ptr<PhoneGroup>> groups;

    RegAccount* search_alias_by_transaction(const void* tr, RegContact** contact = nullptr) const;
    RegAccount* search_alias_by_sub_trans(const void* tr) const;
    RegAccount* search_alias_by_bye_transaction(const void* tr) const;
    RegAccount* search_alias_by_inv_transaction(const void* tr) const;
    // The first account, in group and account order, with a number of these dial digits (its
    // group in *group); null when none.
    RegAccount* search_alias_by_dial_digits(const std::string& digits,
                                            PhoneGroup** group = nullptr) const;
    // The line whose current call's INVITE transaction is tr.
    line* search_line_by_transaction(const void* tr) const;
    // Calls: on each line first its current call, then its other calls.
    PhoneCall* search_call_by_inv_trans(const void* tr) const;
    PhoneCall* search_call_by_reinv_trans(const void* tr) const;
    // The call whose dialog the request or response belongs to, the phone being the UAS (the
    // call was answered here) or the UAC (it was placed here).
    PhoneCall* search_call_by_dialog_uas(osip_message_t* msg) const;
    PhoneCall* search_call_by_dialog_uac(osip_message_t* msg) const;
    // Transfer sessions holding a call with that INVITE transaction, dialog or the call itself.
    CtSession* search_ct_session_by_transaction(const void* tr) const;
    CtSession* search_ct_session_by_dialog_uac(osip_message_t* msg) const;
    CtSession* search_ct_session_by_dialog_uas(osip_message_t* msg) const;
    CtSession* search_ct_session_by_call(const PhoneCall* call) const;

    // 1 when the phone's server or some account's server is set.
    bool has_server(const std::string& phone_server) const;

    // Puts tr on the removal list unless it is there already; forgets it in every account.
    void queue_removal(const void* tr);
    // Takes the first transaction off the list and hands it to free_fn; 0 when there was one.
    int remove_one(const std::function<void(const void*)>& free_fn);
    size_t pending() const { return removal_.size(); }

  private:
    std::deque<const void*> removal_;
};
