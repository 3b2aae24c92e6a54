#include "vub/phone/dialto.h"

#include "vub/core/debug.h"

namespace {

osip_to_t* parse(const std::string& text) {
    osip_to_t* to = nullptr;
    osip_to_init(&to);
    if (osip_to_parse(to, text.c_str()) == 0) return to;
    osip_to_free(to);
    return nullptr;
}

}  // namespace

osip_to_t* dial_to_parse(std::string& text, void (*mend)(std::string& text)) {
    osip_to_t* to = parse(text);
    if (to == nullptr) {
        kdebug("add \"sip:\"");
        if (mend != nullptr) mend(text);
        to = parse("sip:" + text);
        if (to == nullptr) {
            kdebug("contact error!");
            return nullptr;
        }
    }
    const osip_uri_t* uri = osip_to_get_url(to);
    if (uri == nullptr || uri->host == nullptr) {
        osip_to_free(to);
        return nullptr;
    }
    return to;
}

std::string dial_to_number_at(osip_to_t* to, const std::string& host, bool keep_headers) {
    osip_uri_t* uri = osip_to_get_url(to);
    const std::string text = std::string("sip:") + uri->host + "@" + host;
    osip_uri_t* fresh = nullptr;
    osip_uri_init(&fresh);
    if (osip_uri_parse(fresh, text.c_str()) != 0) {
        osip_uri_free(fresh);
        return text;
    }
    if (keep_headers)
        osip_list_clone(&uri->url_headers, &fresh->url_headers,
                        reinterpret_cast<int (*)(void*, void**)>(&osip_uri_param_clone));
    osip_uri_free(to->url);
    to->url = fresh;
    return text;
}
