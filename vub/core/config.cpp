#include "vub/core/config.h"

#include <cstdio>
#include <cstdlib>

#include "platform/syscfg/syscfg.h"
#include "vub/core/settings.h"

std::optional<std::string> getcfg(const char* key) {
    if (key == nullptr) return std::nullopt;
    switch (gi_syscfg_type) {
        case 1:
            if (const char* v = std::getenv(key)) return std::string(v);
            return std::nullopt;
        case 2:
            return getsyscfg(key);
        default:
            return std::nullopt;
    }
}

namespace {
size_t cap(std::span<char> dst) {
    return dst.size() < 512 ? dst.size() : 512;
}
}  // namespace

int build_ccp_message(std::span<char> dst, const char* type, const char* body) {
    return std::snprintf(dst.data(), cap(dst), "%s CCP/1.0\n%s\n", type, body);
}

int build_state_message(std::span<char> dst, const char* state_name, const char* text) {
    char body[CCP_MESSAGE_MAX + 1];
    std::snprintf(body, sizeof body, "phone-state: %s\n%s\n", state_name, text);
    return build_ccp_message(dst, "STATE", body);
}

int build_register_state(std::span<char> dst, const char* state) {
    char body[CCP_INFO_BODY_MAX + 1];
    std::snprintf(body, sizeof body, "info-type: REGISTER\nstate: %s\n", state);
    return build_ccp_message(dst, "INFO", body);
}

int build_cdr(std::span<char> dst, const char* direction, const char* number, const char* name,
              long start, long duration) {
    char body[CCP_INFO_BODY_MAX + 1];
    std::snprintf(
        body, sizeof body,
        "info-type: CDR\ndirection: %s\nnumber: %s\nname: %s\nstart: %ld\nduration: %ld\n",
        direction, number, name, start, duration);
    return build_ccp_message(dst, "INFO", body);
}

std::optional<std::string> format_line_pattern(const char* key, const char* pattern, int n) {
    if (pattern == nullptr) return std::nullopt;
    std::string out;
    int conversions = 0;
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            ++p;
        } else if (p[1] == 'd') {
            out += std::to_string(n);
            ++conversions;
            ++p;
        } else {
            conversions = -1;
            break;
        }
    }
    if (conversions != 1) {
        std::fprintf(stderr, "%s: the pattern \"%s\" must hold exactly one %%d\n",
                     key != nullptr ? key : "(pattern)", pattern);
        return std::nullopt;
    }
    return out;
}
