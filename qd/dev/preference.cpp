#include "qd/dev/preference.h"

#include <cctype>

namespace {

size_t skip_blank(std::string_view text, size_t i) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    return i;
}

}  // namespace

bool preference_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

std::string_view preference_next_name(std::string_view text, size_t* at, bool bang_in_name) {
    size_t i = skip_blank(text, *at);
    size_t start = i;
    while (i < text.size() && (preference_name_char(text[i]) || (bang_in_name && text[i] == '!')))
        ++i;
    std::string_view name = text.substr(start, i - start);
    if (!name.empty()) {
        i = skip_blank(text, i);
        if (i < text.size() && (text[i] == ':' || text[i] == ',')) ++i;
    }
    *at = i;
    return name;
}

bool preference_excludes(std::string_view text, std::string_view name) {
    for (size_t p = text.find('!'); p != std::string_view::npos; p = text.find('!', p + 1)) {
        std::string_view rest = text.substr(p + 1);
        if (rest.substr(0, name.size()) == name &&
            (rest.size() == name.size() || !preference_name_char(rest[name.size()])))
            return true;
    }
    return false;
}
