// Any challenge text through the header parser and the credential builder, with a body.
#include <string>

#include "vub/phone/digest.h"
#include "vub/sipstack/message.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    sipstack::ensure_parser_table();
    std::string text(reinterpret_cast<const char*>(data), size);
    osip_www_authenticate_t* ch = nullptr;
    if (osip_www_authenticate_init(&ch) != 0) return 0;
    if (osip_www_authenticate_parse(ch, text.c_str()) == 0) {
        osip_message_t* req = nullptr;
        if (osip_message_init(&req) == 0) {
            osip_message_set_method(req, osip_strdup("INVITE"));
            osip_message_set_to(req, "<sip:1@h>");
            osip_message_set_body(req, text.data(), text.size());
            DigestIdentity who{"u", "p", "s"};
            osip_authorization_t* kept = nullptr;
            add_www_auth(req, who, size % 2 == 0, ch, &kept);
            add_proxy_auth(req, who, size % 2 == 1, ch, nullptr);
            char* out = nullptr;
            if (kept && osip_authorization_to_str(kept, &out) == 0) osip_free(out);
            if (kept) osip_authorization_free(kept);
            osip_message_free(req);
        }
    }
    osip_www_authenticate_free(ch);
    return 0;
}
