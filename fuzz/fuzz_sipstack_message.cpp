#include <osipparser2/osip_port.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vub/sipstack/message.h"
#include "vub/sipstack/osip.h"

namespace {

// Parses, prints when the message can be printed; returns the printed text (or null).
char* parse_print(const char* data, size_t size, size_t* out_len) {
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    char* out = nullptr;
    if (osip_message_parse(m, data, size) == 0) {
        if (m->from != nullptr && m->to != nullptr && osip_message_to_str(m, &out, out_len) != 0)
            out = nullptr;
        // A copy made after printing carries the cached text; printing it must stay in bounds.
        osip_message_t* copy = nullptr;
        if (osip_message_clone(m, &copy) == 0) {
            char* again = nullptr;
            size_t n = 0;
            if (copy->from != nullptr && copy->to != nullptr &&
                osip_message_to_str(copy, &again, &n) == 0)
                osip_free(again);
            osip_message_free(copy);
        }
    }
    osip_message_free(m);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        sipstack::set_parse_log(nullptr);
        return true;
    }();
    (void)quiet;
    const char* text = reinterpret_cast<const char*>(data);
    size_t len = 0;
    char* printed = parse_print(text, size, &len);
    if (printed != nullptr) {
        size_t len2 = 0;
        char* again = parse_print(printed, len, &len2);
        osip_free(again);
        osip_free(printed);
    }

    static osip_t* osip = [] {
        osip_t* o = nullptr;
        osip_init(&o);
        return o;
    }();
    osip_event_t* evt = osip_parse(text, static_cast<int>(size));
    if (evt != nullptr) {
        if (osip_find_transaction_and_add_event(osip, evt) != 0) {
            osip_transaction_t* tr = osip_create_transaction(osip, evt);
            osip_transaction_free(tr);
            osip_event_free(evt);
        }
    }
    return 0;
}
