// Byte fixtures written out by hand: "75 6c 00*3" is 75 6c 00 00 00; spaces and '|' separate.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

inline std::vector<uint8_t> hx(std::string_view text) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '|' || text[i] == '\n') {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '|' && text[j] != '\n') ++j;
        std::string tok(text.substr(i, j - i));
        size_t star = tok.find('*');
        int count = star == std::string::npos ? 1 : std::atoi(tok.c_str() + star + 1);
        auto byte = static_cast<uint8_t>(std::strtoul(tok.substr(0, star).c_str(), nullptr, 16));
        out.insert(out.end(), static_cast<size_t>(count), byte);
        i = j;
    }
    return out;
}

// Joins fixtures.
template <typename... T>
std::vector<uint8_t> cat(const T&... parts) {
    std::vector<uint8_t> out;
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}
