#include <osipparser2/osip_port.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vub/sipstack/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    osip_uri_t* u = nullptr;
    osip_uri_init(&u);
    if (osip_uri_parse(u, text.c_str()) == 0) {
        char* out = nullptr;
        if (osip_uri_to_str(u, &out) == 0) {
            osip_uri_t* again = nullptr;
            osip_uri_init(&again);
            osip_uri_parse(again, out);
            osip_uri_free(again);
            osip_free(out);
        }
        osip_uri_t* copy = nullptr;
        if (osip_uri_clone(u, &copy) == 0) osip_uri_free(copy);
    }
    osip_uri_free(u);
    char* escaped = __osip_uri_escape_userinfo(text.c_str());
    if (escaped != nullptr) {
        __osip_uri_unescape(escaped);
        osip_free(escaped);
    }
    std::string copy = text;
    __osip_uri_unescape(copy.data());
    return 0;
}
