#include "vub/phone/callout_phone.h"

#include "vub/line/line.h"
#include "vub/phone/callmedia.h"
#include "vub/phone/registration.h"
#include "vub/phone/sipphone.h"

CallOut* phone_callout(phone_iface* phone) {
    auto* sp = dynamic_cast<SipPhone*>(phone);
    if (sp == nullptr || sp->stack() == nullptr || sp->sip_fd() < 0) return g_callout;
    static CallOut co;
    if (co.osip != sp->stack() || co.fd != sp->sip_fd() || co.instance != sp) {
        co = CallOut{};
        co.osip = sp->stack();
        co.fd = sp->sip_fd();
        co.instance = sp;
        co.msgs.reg = &sp->reg_phone();
        co.msgs.accounts = &sp->accounts();
        co.accounts = &sp->accounts();
        co.send_text = [sp](const std::string& text, const std::string& host, int port) {
            sp->send_text(text, host, port);
        };
        co.remove = [sp](osip_transaction_t* tr) { sp->accounts().queue_removal(tr); };
        // The call's session and channel on its line's qd, before the offer is made from them.
        co.open_media = [](PhoneCall* call) {
            // qd takes a channel's remote RTCP address only as an IPv4 address: the server of
            // the call's account when it is a dotted one, else none yet (0.0.0.0).
            CallMediaEnv env;
            if (call->alias == nullptr ||
                parse_sockaddr_in(call->alias->server.c_str(), &env.server_addr) != 0)
                env.server_addr = sockaddr_in{};
            env.server_addr.sin_family = AF_INET;
            return phone_open_media(env, *call);
        };
        co.close_media = [](PhoneCall* call) { return call_close_media(*call); };
        // Proxy mode: a number a peer registered here is called at the address it came from.
        co.cli_addr = [sp](const std::string& number) { return sp->cli_address(number); };
        callout_install(co);
    }
    return &co;
}
