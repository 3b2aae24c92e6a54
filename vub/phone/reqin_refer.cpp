// REFER received: a transfer asked for the current call of a line. The transfer INVITE goes to
// the target and the referrer gets 202; a REFER outside a current call, without Refer-To, or
// whose transfer cannot be placed is refused with 400 (by the caller).
#include "vub/core/debug.h"
#include "vub/phone/phonecall.h"
#include "vub/phone/reqin.h"
#include "vub/phone/sipphone.h"

int SipPhone::on_refer(osip_transaction_t* tr, osip_message_t* msg) {
    kdebug("Refer Method received!");
    PhoneCall* call = accounts_.search_call_by_dialog_uas(msg);
    if (call == nullptr || call->owner == nullptr) {
        kdebug("no call found, reject it!");
        return -1;
    }
    line& l = *call->owner;
    if (current_call_of(l) != call) {
        kdebug("Bad, not for current call. reject it!");
        return -1;
    }
    kdebug("Good, it is for current call!");
    const char* refer_to = reqin_header(msg, "refer-to");
    if (refer_to == nullptr) {
        kdebug("no refer-to header, reject it!");
        return -1;
    }
    kdebug("%s:%s", "Refer-To", refer_to);
    if (!refer_transfer || refer_transfer(l, refer_to) != 0) {
        kdebug("build transfer invite error!");
        return -1;
    }
    return reqin_reply(accounts_, tr, msg, 202, true, reg_phone_.user_agent,
                       "build refer response error!")
               ? 0
               : -1;
}
