#include "vub/phone/info.h"

#include <strings.h>

#include <cstring>

#include "vub/core/debug.h"
#include "vub/phone/registration.h"

namespace {

int g_info_dtmf_counter = 0;

struct Keyword {
    const char* text;
    char separator;      // 0: none
    const char* format;  // word before the value
    const char* after;   // text after the value
};

const Keyword kKeywords[] = {
    {"signal", '=', "DTMF ", ""},
    {"calling-number", ':', "SCRI ", " pending"},
    {"stop CallWaitingTone", 0, "SCRI", ""},
    {"PTT", '=', "PTT ", ""},
};

// The word of one line (without its CR), or none.
std::optional<std::string> line_word(std::string_view line) {
    for (const auto& k : kKeywords) {
        size_t n = std::strlen(k.text);
        if (line.size() < n || strncasecmp(line.data(), k.text, n) != 0) continue;
        if (!k.separator) return std::string(k.format);
        size_t sep = line.find(k.separator);
        if (sep == std::string_view::npos) continue;
        size_t v = sep + 1;
        while (v < line.size() && line[v] == ' ') v++;
        if (v >= line.size()) continue;
        return std::string(k.format) + std::string(line.substr(v)) + k.after;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_sip_body(std::string_view body) {
    size_t cr = body.find('\r');
    if (cr == std::string_view::npos) return line_word(body);
    if (auto w = line_word(body.substr(0, cr))) return w;
    size_t pos = cr + 1;
    for (;;) {
        if (pos < body.size() && body[pos] == '\n') pos++;
        if (pos >= body.size()) return std::nullopt;
        size_t end = body.find('\r', pos);
        // A last line without CR is not looked at.
        if (end == std::string_view::npos) return std::nullopt;
        if (auto w = line_word(body.substr(pos, end - pos))) return w;
        pos = end + 1;
    }
}

std::string info_telephone_event_word() {
    std::string w = "DTMF " + std::to_string(g_info_dtmf_counter);
    if (++g_info_dtmf_counter > 9) g_info_dtmf_counter = 0;
    return w;
}

namespace {

const struct {
    int code;
    const char* phrase;
} g_reason_map[] = {
    {100, "Trying"},
    {180, "Ringing"},
    {183, "Ringing"},
    {200, "OK"},
    {202, "Accepted"},
    {302, "Moved Temporarily"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {408, "Request Timeout"},
    {480, "Temporarily Unavailable"},
    {481, "Call/Transaction Does Not Exist"},
    {486, "Busy Here"},
    {487, "Request Terminated"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
    {505, "Version Not Supported"},
    {606, "Not Acceptable"},
    {0, nullptr},
};

}  // namespace

const char* get_reason(int code) {
    for (int i = 0; g_reason_map[i].phrase != nullptr; ++i)
        if (g_reason_map[i].code == code) return g_reason_map[i].phrase;
    return "Unknown";
}

int build_response_msg(osip_message_t** out, const osip_message_t* request,
                       const std::string& user_agent, const std::string& outbound_proxy,
                       int status) {
    *out = nullptr;
    if (!request || !request->from || !request->to || !request->call_id || !request->cseq)
        return -1;
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) {
        kdebug("sip message init error!");
        return -1;
    }
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(m, status);
    osip_message_set_reason_phrase(m, osip_strdup(get_reason(status)));
    bool ok = osip_from_clone(request->from, &m->from) == 0 &&
              osip_to_clone(request->to, &m->to) == 0 &&
              osip_call_id_clone(request->call_id, &m->call_id) == 0 &&
              osip_cseq_clone(request->cseq, &m->cseq) == 0 &&
              osip_list_clone(&request->vias, &m->vias,
                              reinterpret_cast<int (*)(void*, void**)>(&osip_via_clone)) == 0 &&
              osip_list_clone(&request->record_routes, &m->record_routes,
                              reinterpret_cast<int (*)(void*, void**)>(&osip_from_clone)) == 0;
    if (!ok) {
        osip_message_free(m);
        return -1;
    }
    osip_message_set_user_agent(m, user_agent.empty() ? "KOR SIP" : user_agent.c_str());
    osip_message_set_content_length(m, "0");
    if (!outbound_proxy.empty()) {
        osip_route_t* route = nullptr;
        const std::string text = "<sip:" + outbound_proxy + ";lr>";
        if (osip_route_init(&route) != 0 || osip_route_parse(route, text.c_str()) != 0) {
            kdebug("sip route init error!");
            osip_route_free(route);
        } else {
            osip_list_add(&m->routes, route, 0);
        }
    }
    *out = m;
    return 0;
}

int build_answer(osip_message_t** out, const osip_message_t* request, int status,
                 const std::string& contact, bool allow, const std::string& user_agent,
                 const std::string& outbound_proxy) {
    if (build_response_msg(out, request, user_agent, outbound_proxy, status) != 0) return -1;
    osip_message_t* m = *out;
    osip_generic_param_t* tag = nullptr;
    static char name[] = "tag";
    if (osip_generic_param_get_byname(&m->to->gen_params, name, &tag) != 0 || !tag)
        osip_to_set_tag(m->to, osip_strdup(phone_random_text().c_str()));
    if (!contact.empty()) osip_message_set_contact(m, contact.c_str());
    if (allow) osip_message_set_allow(m, kAllowText);
    return 0;
}

bool response_route_destination(const osip_message_t* response, std::string* host, int* port) {
    if (response == nullptr || !MSG_IS_RESPONSE(response)) return false;
    auto* route = static_cast<osip_route_t*>(osip_list_get(&response->routes, 0));
    if (route == nullptr || route->url == nullptr || route->url->host == nullptr) return false;
    osip_uri_param_t* lr = nullptr;
    static char name[] = "lr";
    if (osip_uri_param_get_byname(&route->url->url_params, name, &lr) != 0 || lr == nullptr)
        return false;
    *host = route->url->host;
    *port = route->url->port != nullptr ? osip_atoi(route->url->port) : 5060;
    if (*port <= 0 || *port > 65535) *port = 5060;
    return true;
}
