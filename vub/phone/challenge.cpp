#include "vub/phone/challenge.h"

#include "vub/core/debug.h"

int add_challenge_answer(osip_message_t* msg, osip_message_t* response, const DigestIdentity& who,
                         osip_authorization_t** kept_proxy, osip_authorization_t** kept_www) {
    osip_proxy_authenticate_t* proxy = nullptr;
    osip_www_authenticate_t* www = nullptr;
    osip_message_get_proxy_authenticate(response, 0, &proxy);
    osip_message_get_www_authenticate(response, 0, &www);
    if (proxy != nullptr) {
        if (add_proxy_auth(msg, who, true, proxy, kept_proxy) != 0) {
            kdebug("add proxy auth error!");
            return -1;
        }
    } else if (www != nullptr) {
        if (add_www_auth(msg, who, true, www, kept_www) != 0) {
            kdebug("add www auth error!");
            return -1;
        }
    }
    return 0;
}
