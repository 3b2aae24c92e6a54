#pragma once

#include <osipparser2/osip_port.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vub/sipstack/message.h"
#include "vub/sipstack/osip.h"

namespace sipstack_test {

struct message_deleter {
    void operator()(osip_message_t* m) const { osip_message_free(m); }
};
using message_ptr = std::unique_ptr<osip_message_t, message_deleter>;

inline message_ptr new_message() {
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    return message_ptr(m);
}

inline std::string fixture_path(const std::string& name) {
    return std::string(SIPSTACK_FIXTURES) + "/" + name;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string crlf(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Parses bytes into a new message; null when the parse fails.
inline message_ptr parse(const std::string& bytes) {
    message_ptr m = new_message();
    if (osip_message_parse(m.get(), bytes.data(), bytes.size()) != 0) return nullptr;
    return m;
}

inline std::string print(osip_message_t* m, bool omit_route = false) {
    char* out = nullptr;
    size_t len = 0;
    if (osip_message_to_str_route_len(m, &out, &len, omit_route ? 1 : 0) != 0) return "<error>";
    std::string s(out, len);
    osip_free(out);
    return s;
}

inline std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The header lines of a printed message as (lower-case name, value), sorted.
inline std::vector<std::pair<std::string, std::string>> header_set(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = text.find("\r\n");
    while (pos != std::string::npos) {
        std::size_t start = pos + 2;
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        std::string line = text.substr(start, end - start);
        std::size_t colon = line.find(':');
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        std::string name = lower(line.substr(0, colon));
        // Lists that a printer may write on one line or one line per element (libosip2 also
        // writes each Authentication-Info parameter as a header of its own).
        static const char* lists[] = {"allow",           "accept",           "accept-encoding",
                                      "accept-language", "content-encoding", "authentication-info"};
        bool is_list = std::find_if(std::begin(lists), std::end(lists),
                                    [&](const char* l) { return name == l; }) != std::end(lists);
        if (is_list) {
            std::size_t from = 0, comma;
            while ((comma = value.find(", ", from)) != std::string::npos) {
                out.emplace_back(name, value.substr(from, comma - from));
                from = comma + 2;
            }
            value = value.substr(from);
        }
        out.emplace_back(name, value);
        pos = end;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Frees the transactions still on the stack's four lists and the stack itself, and gives the
// transactions back the real clock.
inline void release_stack(osip_t* osip) {
    for (osip_list_t* l : {&osip->ict_transactions, &osip->ist_transactions,
                           &osip->nict_transactions, &osip->nist_transactions})
        while (!osip_list_eol(l, 0))
            osip_transaction_free(static_cast<osip_transaction_t*>(osip_list_get(l, 0)));
    osip_release(osip);
    osip_set_clock(nullptr);
}

// One drain of the four transaction queues, in the agent's order (ICT, NICT, IST, NIST).
inline void drain_queues(osip_t* osip) {
    osip_ict_execute(osip);
    osip_nict_execute(osip);
    osip_ist_execute(osip);
    osip_nist_execute(osip);
}

// One scan of the four kinds' timers.
inline void scan_timers(osip_t* osip) {
    osip_timers_ict_execute(osip);
    osip_timers_ist_execute(osip);
    osip_timers_nict_execute(osip);
    osip_timers_nist_execute(osip);
}

inline std::string body_of(const std::string& text) {
    std::size_t p = text.find("\r\n\r\n");
    return p == std::string::npos ? "" : text.substr(p + 4);
}

}  // namespace sipstack_test
