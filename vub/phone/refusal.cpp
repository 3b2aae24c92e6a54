#include "vub/phone/refusal.h"

#include <osipparser2/osip_port.h>

#include <cstring>

#include "vub/phone/info.h"
#include "vub/sipstack/message.h"
#include "vub/sipstack/osip.h"

int refusal_status(const osip_message_t* request) {
    if (request == nullptr || MSG_IS_RESPONSE(request) || request->sip_method == nullptr) return 0;
    if (std::strcmp(request->sip_method, "ACK") == 0) return 0;
    if (request->from == nullptr || request->to == nullptr || request->call_id == nullptr ||
        request->cseq == nullptr || request->cseq->method == nullptr ||
        osip_list_size(&request->vias) <= 0)
        return 0;
    // The version text is read without regard to case (RFC 3261 section 7.1).
    if (request->sip_version == nullptr || osip_strcasecmp(request->sip_version, "SIP/2.0") != 0)
        return 505;
    if (std::strcmp(request->cseq->method, request->sip_method) != 0) return 400;
    return 0;
}

bool refusal_build(const osip_message_t* request, int status, const std::string& user_agent,
                   std::string* text, std::string* host, int* port) {
    osip_message_t* resp = nullptr;
    if (build_answer(&resp, request, status, {}, false, user_agent) != 0 || resp == nullptr)
        return false;
    char* to_host = nullptr;
    char* printed = nullptr;
    size_t len = 0;
    bool ok = osip_response_get_destination(resp, &to_host, port) == 0 && to_host != nullptr &&
              osip_message_to_str_route_len(resp, &printed, &len, 0) == 0 && printed != nullptr;
    if (ok) {
        *host = to_host;
        text->assign(printed, len);
    }
    osip_free(printed);
    osip_message_free(resp);
    return ok;
}
