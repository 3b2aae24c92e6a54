#include "vub/phone/calldtmf.h"

#include <cstdio>
#include <cstring>

#include "qd/proto/messages.h"
#include "vub/core/debug.h"
#include "vub/core/qdcli.h"
#include "vub/core/settings.h"
#include "vub/phone/callmsg.h"
#include "vub/phone/callops.h"
#include "vub/phone/incall_send.h"
#include "vub/sipstack/message.h"

int is_dtmf_string(const char* text) {
    if (text == nullptr) return 0;
    for (const char* p = text; *p != '\0'; ++p)
        if (std::strchr("1234567890*# ", *p) == nullptr) return 0;
    return 1;
}

std::unique_ptr<rfc2833_event> rfc2833_create_event(char digit) {
    int code = -1;
    if (digit >= '0' && digit <= '9')
        code = digit - '0';
    else if (digit == '*')
        code = 10;
    else if (digit == '#')
        code = 11;
    if (code < 0) return nullptr;
    auto ev = std::make_unique<rfc2833_event>();
    ev->event = static_cast<uint32_t>(code);
    return ev;
}

int rfc2833_fill_buffer(rfc2833_event& event, uint8_t buf[4], int* len) {
    if (event.index >= 5) return -1;
    const int duration = event.index == 0 ? 160 : event.index == 1 ? 320 : 480;
    const bool end = event.index >= 2;
    buf[0] = static_cast<uint8_t>(event.event);
    buf[1] = static_cast<uint8_t>((end ? 0x80 : 0) | (event.volume & 0x3F));
    buf[2] = static_cast<uint8_t>(duration >> 8);
    buf[3] = static_cast<uint8_t>(duration & 0xFF);
    *len = 4;
    ++event.index;
    return duration;
}

namespace {

// Logs and sends an INFO already built; 0 or -1.
int send_info(CallOut& co, osip_message_t* msg) {
    char* text = nullptr;
    size_t n = 0;
    if (osip_message_to_str(msg, &text, &n) == 0 && text != nullptr) kdebug("INFO:\n %s", text);
    osip_free(text);
    return incall_start_client(co, NICT, msg) != nullptr ? 0 : -1;
}

}  // namespace

int dtmf_with_sip_info(CallOut& co, line& l, const char* content_type) {
    if (l.input.empty()) return -1;
    const char digit = l.input[0];
    osip_message_t* msg = nullptr;
    if (build_info_msg(&msg, co.msgs, l, content_type) != 0 || msg == nullptr) {
        kdebug("build info msg error!");
        return -1;
    }
    if (content_type == nullptr) {
        char body[64];
        std::snprintf(body, sizeof body, "Signal=%c\r\nDuration=%d\r\n", digit,
                      gi_roip != 0 ? 80 : 160);
        osip_message_set_body(msg, body, std::strlen(body));
        osip_message_set_content_length(msg, std::to_string(std::strlen(body)).c_str());
    } else {
        auto ev = rfc2833_create_event(digit);
        if (ev == nullptr) {
            osip_message_free(msg);
            return -1;
        }
        uint8_t bytes[4] = {};
        int len = 0;
        rfc2833_fill_buffer(*ev, bytes, &len);
        osip_message_set_body2(msg, reinterpret_cast<const char*>(bytes), len);
        osip_message_set_content_length(msg, "4");
        kdebug("%x %x %x %x", bytes[0], bytes[1], bytes[2], bytes[3]);
    }
    return send_info(co, msg);
}

int phonectl_with_info(CallOut& co, line& l, const std::string& text) {
    osip_message_t* msg = nullptr;
    if (build_info_msg(&msg, co.msgs, l, nullptr) != 0 || msg == nullptr) {
        kdebug("build info msg error!");
        return -1;
    }
    const std::string body = text + "\r\n";
    osip_message_set_body(msg, body.c_str(), body.size());
    osip_message_set_content_length(msg, std::to_string(body.size()).c_str());
    return send_info(co, msg);
}

int phone_flashhook(CallOut& co, line& l) {
    osip_message_t* msg = nullptr;
    if (build_info_msg(&msg, co.msgs, l, "application/broadsoft") != 0 || msg == nullptr) {
        kdebug("build info msg error!");
        return -1;
    }
    static constexpr char kBody[] = "event flashhook\r\n";
    osip_message_set_body(msg, kBody, sizeof kBody - 1);
    osip_message_set_content_length(msg, std::to_string(sizeof kBody - 1).c_str());
    return send_info(co, msg);
}

int phone_dtmf(CallOut& co, line& l) {
    int type = gi_outband_dtmf_type;
    if (l.input.empty() || is_dtmf_string(l.input.c_str()) == 0) return -1;
    const PhoneCall* call = current_call_of(l);
    if (call != nullptr && call->outband_dtmf_type != 0) type = call->outband_dtmf_type;
    switch (type) {
        case 1: {
            if (call == nullptr || l.client == nullptr) return 0;
            qdcli_event ev;
            ev.type = qdproto::QD_REQ_DTMF;
            ev.session = call->media_session;
            ev.channel_id = static_cast<uint32_t>(call->channel_id);
            ev.data = {static_cast<uint8_t>(call->dtmf_pt & 0xFF),
                       static_cast<uint8_t>(l.input[0])};
            l.client->send_event(ev);
            kdebug("send '%c' to qd,payload type=%d", l.input[0], call->dtmf_pt);
            return 0;
        }
        case 2:
            return dtmf_with_sip_info(co, l, nullptr);
        case 3:
            return dtmf_with_sip_info(co, l, "audio/telephone-event");
        default:
            return 0;
    }
}
