#include "platform/syscfg/kvtext.h"

namespace syscfg {
namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t";
    const auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// Keys are shown in messages; control bytes are shown escaped so that a message stays one line.
std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string_view key_problem(std::string_view key) {
    if (key.empty()) return "empty key";
    if (key.find('=') != std::string_view::npos) return "key contains '='";
    if (key.find('\n') != std::string_view::npos || key.find('\r') != std::string_view::npos)
        return "key contains a newline";
    if (key.find('\0') != std::string_view::npos) return "key contains a NUL byte";
    if (key.front() == '@') return "keys beginning with '@' are read-only system values";
    return {};
}

KvText parse_kv(std::string_view text) {
    KvText out;
    int lineno = 0;
    while (!text.empty()) {
        ++lineno;
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        const std::string_view body = trim(line);
        if (body.empty() || body.front() == '#') continue;

        const auto eq = body.find('=');
        if (eq == std::string_view::npos) {
            out.problems.push_back({lineno, "no '=' in \"" + printable(body) + "\""});
            continue;
        }
        const std::string_view key = trim(body.substr(0, eq));
        const std::string_view value = trim(body.substr(eq + 1));
        if (const auto why = key_problem(key); !why.empty()) {
            std::string msg(why);
            if (!key.empty()) msg += ": \"" + printable(key) + "\"";
            out.problems.push_back({lineno, std::move(msg)});
            continue;
        }
        out.entries.push_back({std::string(key), std::string(value), lineno});
    }
    return out;
}

}  // namespace syscfg
