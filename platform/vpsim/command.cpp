#include "platform/vpsim/command.h"

#include <charconv>
#include <vector>

namespace vpsim {

namespace {

std::vector<std::string_view> split(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size() && out.size() < 8) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= s.size()) break;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
        out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Unsigned number in decimal or 0x hexadecimal, within max.
bool number(std::string_view s, uint32_t max, uint32_t& out) {
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    if (s.empty()) return false;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size() || v > max) return false;
    out = uint32_t(v);
    return true;
}

struct Verbs {
    std::string_view name;
    Verb verb;
    size_t min_args, max_args;
};

constexpr Verbs kVerbs[] = {
    {"lines", Verb::Lines, 0, 0},   {"hook", Verb::Hook, 2, 2},     {"key", Verb::Key, 2, 2},
    {"play", Verb::Play, 2, 2},     {"record", Verb::Record, 2, 2}, {"wire", Verb::Wire, 2, 2},
    {"unwire", Verb::Unwire, 1, 1}, {"caps", Verb::Caps, 2, 2},     {"type", Verb::Type, 2, 2},
    {"pin", Verb::Pin, 3, 3},       {"gpio", Verb::Gpio, 2, 2},     {"state", Verb::State, 1, 1},
    {"log", Verb::Log, 0, 0},
};

bool frequency(std::string_view s, int& f) {
    uint32_t v;
    if (!number(s, 3999, v) || v == 0) return false;
    f = int(v);
    return true;
}

}  // namespace

int key_code(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c == '*') return 10;
    if (c == '#') return 11;
    if (c >= 'A' && c <= 'D') return 12 + (c - 'A');
    return -1;
}

std::variant<Command, std::string> parse_command(std::string_view text, int lines) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    for (char c : text)
        if (c == '\0') return std::string("NUL in command");
    auto w = split(text);
    if (w.empty()) return std::string("empty command");
    const Verbs* v = nullptr;
    for (const auto& row : kVerbs)
        if (row.name == w[0]) v = &row;
    if (!v) return "unknown command " + std::string(w[0].substr(0, 32));
    size_t nargs = w.size() - 1;
    if (nargs < v->min_args || nargs > v->max_args) return "usage: wrong number of arguments";
    Command c;
    c.verb = v->verb;
    if (v->verb != Verb::Lines && v->verb != Verb::Log && v->verb != Verb::Gpio) {
        uint32_t k;
        if (!number(w[1], 1000, k) || int(k) >= lines) return std::string("no such line");
        c.line = int(k);
    }
    switch (v->verb) {
        case Verb::Lines:
        case Verb::Log:
        case Verb::Unwire:
        case Verb::State:
            break;
        case Verb::Hook:
            if (w[2] == "off")
                c.off = true;
            else if (w[2] != "on")
                return std::string("hook takes off or on");
            break;
        case Verb::Key:
            if (w[2].size() != 1 || key_code(w[2][0]) < 0) return std::string("bad key");
            c.key = w[2][0];
            break;
        case Verb::Play:
            if (w[2] == "silence") break;
            if (w[2].substr(0, 5) == "tone:") {
                std::string_view f = w[2].substr(5);
                size_t comma = f.find(',');
                c.tone = true;
                if (!frequency(f.substr(0, comma), c.freq1)) return std::string("bad frequency");
                if (comma != std::string_view::npos && !frequency(f.substr(comma + 1), c.freq2))
                    return std::string("bad frequency");
                break;
            }
            c.text = std::string(w[2]);
            break;
        case Verb::Record:
            if (w[2] == "stop")
                c.stop = true;
            else
                c.text = std::string(w[2]);
            break;
        case Verb::Wire: {
            uint32_t l;
            if (!number(w[2], 1000, l) || int(l) >= lines) return std::string("no such line");
            if (int(l) == c.line) return std::string("cannot wire a line to itself");
            c.other = int(l);
            break;
        }
        case Verb::Caps:
            if (!number(w[2], 0xFFFFFFFFu, c.value)) return std::string("bad bits");
            break;
        case Verb::Type:
            if (w[2].size() >= 32) return std::string("type text too long");
            c.text = std::string(w[2]);
            break;
        case Verb::Pin:
            if (!number(w[2], 0xFFFF, c.value)) return std::string("bad pin");
            if (!number(w[3], 1, c.level)) return std::string("level is 0 or 1");
            break;
        case Verb::Gpio:
            if (!number(w[1], 0xFFFFFFFFu, c.value)) return std::string("bad pin");
            if (!number(w[2], 255, c.level)) return std::string("bad level");
            break;
    }
    return c;
}

}  // namespace vpsim
