// The built-in registrar's side of the phone: every REGISTER a peer sends is answered 200 and
// its sender kept for its number.
#include "vub/core/clock.h"
#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/phone/info.h"
#include "vub/phone/sipphone.h"

namespace {

constexpr char kRegisterAllow[] =
    "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE";

int64_t clock_ms() {
    const timeval tv = kclock_now();
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

}  // namespace

std::string SipPhone::cli_address(const std::string& number) const {
    const std::string* addr = cli_.get_cli_addr(number, clock_ms());
    return addr != nullptr ? *addr : std::string();
}

void SipPhone::on_register_request(osip_transaction_t* tr, osip_message_t* request) {
    kdebug("register received!");
    osip_message_t* resp = nullptr;
    if (build_response_msg(&resp, request, reg_phone_.user_agent, "", 200) != 0 ||
        resp == nullptr) {
        kdebug("build response message.");
    } else {
        osip_message_set_header(resp, "Expires", "180");
        osip_message_set_allow(resp, kRegisterAllow);
        osip_event_t* evt = osip_new_outgoing_sipmessage(resp);
        if (evt == nullptr) {
            kdebug("something wrong!");
            osip_message_free(resp);
        } else {
            evt->transactionid = tr->transactionid;
            osip_transaction_add_event(tr, evt);
        }
    }
    // The answer does not depend on what the table keeps (a From without user keeps nothing).
    cli_.handle_register(request, last_peer_, clock_ms());
    if (gi_gateway != 0) gi_proxy = 1;
}
