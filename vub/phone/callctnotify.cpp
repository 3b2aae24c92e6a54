#include "vub/phone/callctnotify.h"

#include "vub/core/debug.h"
#include "vub/phone/callmsg.h"
#include "vub/phone/incall_send.h"

int phone_ct_notify(CallOut& co, PhoneCall* call, const char* sipfrag) {
    osip_message_t* msg = nullptr;
    if (call == nullptr ||
        build_notify_msg(&msg, co.msgs, call, "refer", "terminated", sipfrag) != 0 ||
        msg == nullptr) {
        kdebug("build notify message error!");
        return -1;
    }
    return incall_start_client(co, NICT, msg) != nullptr ? 0 : -1;
}
