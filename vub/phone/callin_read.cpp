#include "vub/phone/callin_read.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/line/line_ui.h"

namespace {

// The value of the first header of that name (no case), at most 127 characters; empty when
// there is none.
bool header_text(const osip_message_t* msg, const char* name, std::string& out) {
    osip_header_t* h = nullptr;
    if (osip_message_header_get_byname(const_cast<osip_message_t*>(msg), name, 0, &h) < 0 ||
        h == nullptr || h->hvalue == nullptr)
        return false;
    out.assign(h->hvalue, strnlen(h->hvalue, 127));
    return true;
}

// The text between the first double quote and the next one (leading blanks skipped when
// skip_blanks); false when either quote is missing.
bool quoted(const std::string& text, bool skip_blanks, std::string& out) {
    size_t open = text.find('"');
    if (open == std::string::npos) return false;
    const size_t close = text.find('"', open + 1);
    if (close == std::string::npos) return false;
    size_t from = open + 1;
    if (skip_blanks)
        while (from < close && (text[from] == ' ' || text[from] == '\t')) ++from;
    out = text.substr(from, close - from);
    return true;
}

}  // namespace

int get_sdp(const osip_message_t* msg, sdp_message_t** sdp) {
    *sdp = nullptr;
    osip_body_t* body = nullptr;
    if (msg == nullptr || osip_message_get_body(msg, 0, &body) < 0 || body == nullptr ||
        body->body == nullptr) {
        kdebug("no body in message!");
        return 1;
    }
    const osip_content_type_t* ct = msg->content_type;
    if (ct == nullptr || ct->type == nullptr || ct->subtype == nullptr ||
        strcasecmp(ct->type, "application") != 0 || strcasecmp(ct->subtype, "sdp") != 0) {
        kdebug("no sdp in message!");
        return 1;
    }
    sdp_message_t* parsed = nullptr;
    if (sdp_message_init(&parsed) != 0) {
        kdebug("sdp message init error!");
        return -1;
    }
    if (sdp_message_parse(parsed, body->body) != 0) {
        kdebug("sdp errror!");
        sdp_message_free(parsed);
        return -1;
    }
    *sdp = parsed;
    return 0;
}

void get_remote_party_id(const osip_message_t* msg, PhoneCall& call) {
    call.rpid_name.clear();
    std::string value, name;
    if (header_text(msg, "Remote-Party-ID", value) && quoted(value, true, name))
        call.rpid_name = name;
}

void get_p_asserted_identity(const osip_message_t* msg, PhoneCall& call) {
    std::string value;
    if (!header_text(msg, "P-Asserted-Identity", value)) return;
    call.pai_user.clear();
    call.pai_display.clear();
    if (const size_t sip = value.find("<sip:"); sip != std::string::npos) {
        size_t from = sip + 5;
        while (from < value.size() && (value[from] == ' ' || value[from] == '\t')) ++from;
        if (const size_t at = value.find('@', from); at != std::string::npos) {
            call.pai_user = value.substr(from, at - from);
            kdebug("P-Asserted-Identify=%s", call.pai_user.c_str());
        }
    }
    std::string display;
    if (quoted(value, false, display)) call.pai_display = display;
}

void get_remote_party_outband_dtmf_type(const osip_message_t* msg, PhoneCall& call) {
    osip_accept_t* second = nullptr;
    if (osip_message_get_accept(const_cast<osip_message_t*>(msg), 1, &second) < 0 ||
        second == nullptr)
        return;
    char* text = nullptr;
    if (osip_content_type_to_str(second, &text) == 0 && text != nullptr &&
        strcasecmp(text, "application/dtmf-relay") == 0)
        call.outband_dtmf_type = 2;
    osip_free(text);
    if (call.owner != nullptr) line_ui_cmd(call.owner, "T_OB_DTMF 1");
}

void get_vos_key(const osip_message_t* msg, PhoneCall& call) {
    if (gi_vos_crypt == 0 || msg == nullptr || msg->call_id == nullptr ||
        msg->call_id->number == nullptr)
        return;
    call.vos_key = static_cast<unsigned char>(msg->call_id->number[0]);
    kdebug("vos_key=%d", call.vos_key);
}

const char* sdp_audio_address(sdp_message_t* sdp) {
    if (sdp == nullptr) return nullptr;
    for (int m = 0; !sdp_message_endof_media(sdp, m); ++m) {
        const char* media = sdp_message_m_media_get(sdp, m);
        if (media == nullptr || strcasecmp(media, "audio") != 0) continue;
        const char* addr = sdp_message_c_addr_get(sdp, m, 0);
        return addr != nullptr ? addr : sdp_message_c_addr_get(sdp, -1, 0);
    }
    return nullptr;
}

const char* sdp_offer_unusable(sdp_message_t* offer) {
    if (offer == nullptr) return "no sdp";
    for (int m = 0; !sdp_message_endof_media(offer, m); ++m) {
        const char* media = sdp_message_m_media_get(offer, m);
        if (media == nullptr || strcasecmp(media, "audio") != 0) continue;
        const char* port = sdp_message_m_port_get(offer, m);
        char* end = nullptr;
        const long p = port != nullptr ? std::strtol(port, &end, 10) : 0;
        if (port == nullptr || end == port || *end != '\0' || p <= 0 || p > 65534)
            return "audio port unusable";
        const char* addr = sdp_message_c_addr_get(offer, m, 0);
        if (addr == nullptr) addr = sdp_message_c_addr_get(offer, -1, 0);
        if (addr == nullptr || *addr == '\0') return "no connection address";
        return nullptr;
    }
    // An offer of T.38 only is judged by the answer builder.
    for (int m = 0; !sdp_message_endof_media(offer, m); ++m) {
        const char* media = sdp_message_m_media_get(offer, m);
        if (media != nullptr && strcasecmp(media, "image") == 0) return nullptr;
    }
    return "no audio";
}
