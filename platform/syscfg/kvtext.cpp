#include "platform/syscfg/kvtext.h"

namespace syscfg {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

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

bool has_outer_blanks(std::string_view s) {
    return !s.empty() && (is_blank(s.front()) || is_blank(s.back()));
}

}  // namespace

std::string_view key_problem(std::string_view key) {
    if (key.empty()) return "empty key";
    if (key.find('=') != std::string_view::npos) return "key contains '='";
    if (key.find('\n') != std::string_view::npos || key.find('\r') != std::string_view::npos)
        return "key contains a newline";
    if (key.find('\0') != std::string_view::npos) return "key contains a NUL byte";
    if (key.front() == '@') return "keys beginning with '@' are read-only system values";
    if (key.front() == '#') return "key begins with '#' (a comment in a KEY=VALUE file)";
    if (has_outer_blanks(key)) return "key begins or ends with a blank";
    if (key.starts_with(kBom)) return "key begins with a byte order mark";
    return {};
}

std::string_view value_problem(std::string_view value) {
    if (value.find('\n') != std::string_view::npos || value.find('\r') != std::string_view::npos)
        return "value contains a newline";
    if (has_outer_blanks(value)) return "value begins or ends with a blank";
    return {};
}

KvText parse_kv(std::string_view text) {
    KvText out;
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    int lineno = 0;
    while (!text.empty()) {
        ++lineno;
        const auto end = text.find_first_of("\r\n");
        const std::string_view line = text.substr(0, end);
        if (end == std::string_view::npos) {
            text = {};
        } else {
            const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
            text.remove_prefix(end + (crlf ? 2 : 1));
        }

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
