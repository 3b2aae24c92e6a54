// SUBSCRIBE received: the phone serves no event package to subscribers, so every SUBSCRIBE is
// refused at once with 501 rather than left to wait.
#include "vub/core/debug.h"
#include "vub/phone/reqin.h"
#include "vub/phone/sipphone.h"

void SipPhone::on_subscribe(osip_transaction_t* tr, osip_message_t* subscribe) {
    kdebug("subscribe received!");
    reqin_reply(accounts_, tr, subscribe, 501, true, reg_phone_.user_agent,
                "build response message.");
}
