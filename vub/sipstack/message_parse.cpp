// The message parser entry: cuts the received text into start line, header lines and bodies
// and hands each header value to the message library's header parsers.
#include <osipparser2/osip_port.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "vub/sipstack/message.h"
#include "vub/sipstack/text.h"

extern "C" {
// Header table of the message library (not in its public headers).
int __osip_message_is_known_header(const char* hname);
int __osip_message_call_method(int i, osip_message_t* dest, const char* hvalue);
}

namespace sipstack {
namespace {

// No output until the program names where its diagnostics go: a peer can cause them.
parse_log_fn g_log = nullptr;

void diag(const char* what, int line) {
    if (g_log == nullptr) return;
    char text[512];
    std::snprintf(text, sizeof text, "%s %d: %s\n", __FILE__, line, what);
    g_log(text);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view v) {
    while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
    return v;
}

// Position just past the end of the header block (its empty line not included), or npos.
std::size_t header_block_end(std::string_view text) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '\r' && text[i + 1] == '\r') return i;
        if (text[i] == '\n' && text[i + 1] == '\n') return i;
        if (text[i] == '\n' && text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n')
            return i;
        if (text[i] == '\r' && text[i + 1] == '\n' && i + 3 < text.size() && text[i + 2] == '\r' &&
            text[i + 3] == '\n')
            return i;
    }
    return std::string_view::npos;
}

// Undoes header folding in place: a line end followed by blanks becomes blanks.
void unfold(std::string& text) {
    std::size_t stop = header_block_end(text);
    if (stop == std::string::npos) stop = text.size();
    for (std::size_t i = 0; i < stop; ++i) {
        char c = text[i];
        if (c != '\r' && c != '\n') continue;
        std::size_t eol = (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        std::size_t j = i + eol;
        if (j >= text.size() || !is_blank(text[j])) {
            i += eol - 1;
            continue;
        }
        for (std::size_t k = i; k < j; ++k) text[k] = ' ';
        while (j < text.size() && is_blank(text[j])) text[j++] = ' ';
        i = j - 1;
    }
}

// A NUL byte can stand in a message only escaped inside a quoted string (a quoted-pair), as in a
// display name; the message structures hold zero-terminated texts, which cannot carry it. Such a
// quoted string is cut where the escaped NUL stands: its text before the backslash is kept and
// closed by its own closing quote, so that everything around it stays as it came. A NUL anywhere
// else in the header block, or in a quoted string without closing quote on its line, is left in
// place, and the header parse refuses the message.
bool line_end(char c) {
    return c == '\r' || c == '\n';
}

void cut_quoted_nuls(std::string& text, std::size_t end) {
    bool quoted = false;
    for (std::size_t i = 0; i < end; ++i) {
        char c = text[i];
        if (line_end(c)) {
            quoted = false;
        } else if (!quoted) {
            quoted = c == '"';
        } else if (c == '"') {
            quoted = false;
        } else if (c == '\\' && i + 1 < end && !line_end(text[i + 1])) {
            if (text[i + 1] != '\0') {
                ++i;
                continue;
            }
            // The closing quote, past further quoted-pairs.
            std::size_t j = i + 2;
            while (j < end && text[j] != '"' && !line_end(text[j]))
                j += (text[j] == '\\' && j + 1 < end && !line_end(text[j + 1])) ? 2 : 1;
            if (j >= end || text[j] != '"') return;
            text.erase(i, j - i);
            end -= j - i;
            --i;  // the closing quote comes next
        }
    }
}

// Names whose values are never cut at commas.
bool keeps_commas(std::string_view name) {
    static constexpr std::string_view exact[] = {"date", "to", "from", "cseq",
                                                 "proxy-authenticate"};
    static constexpr std::string_view prefix[] = {"organization",
                                                  "call-id",
                                                  "subject",
                                                  "user-agent",
                                                  "server",
                                                  "www-authenticate",
                                                  "authentication-info",
                                                  "proxy-authorization",
                                                  "proxy-authentication-info",
                                                  "expires",
                                                  "authorization"};
    for (auto e : exact)
        if (name == e) return true;
    for (auto p : prefix)
        if (name.starts_with(p)) return true;
    return false;
}

// An address without <> whose URI has headers ('?'): RFC 3261 section 20 asks for the brackets
// there, as the '?' part could not be told from the header's own parameters.
bool bare_address_with_headers(std::string_view name, std::string_view value) {
    static constexpr std::string_view names[] = {"contact", "m", "from", "f", "to", "t"};
    bool address = false;
    for (auto n : names) address = address || name == n;
    return address && value.find('<') == std::string_view::npos &&
           value.find('?') != std::string_view::npos;
}

// Credentials and challenges of a scheme other than Digest: the library's parsers know only the
// Digest parameters and would drop the others, so such a value is kept whole.
bool foreign_auth_scheme(std::string_view name, const char* value) {
    if (name != "authorization" && name != "proxy-authorization" && name != "www-authenticate" &&
        name != "proxy-authenticate")
        return false;
    if (value == nullptr) return false;
    std::string_view v = trim(value);
    std::size_t end = v.find_first_of(" \t");
    return osip_strncasecmp(v.data(), "Digest", 6) != 0 ||
           (end != std::string_view::npos && end != 6) ||
           (end == std::string_view::npos && v.size() != 6);
}

int add_header_by_name(osip_message_t* msg, const char* name, const char* value) {
    if (value != nullptr && bare_address_with_headers(name, value)) return -1;
    int i = foreign_auth_scheme(name, value) ? -1 : __osip_message_is_known_header(name);
    if (i >= 0) return __osip_message_call_method(i, msg, value) == 0 ? 0 : -1;
    // Any other header is kept as it came, under its lower-cased name.
    osip_header_t* h = nullptr;
    if (osip_header_init(&h) != 0) return -1;
    h->hname = osip_strdup(name);
    h->hvalue = value != nullptr ? osip_strdup(value) : nullptr;
    if (h->hname == nullptr || (value != nullptr && h->hvalue == nullptr) ||
        osip_list_add(&msg->headers, h, -1) < 0) {
        osip_header_free(h);
        return -1;
    }
    msg->message_property = 2;
    return 0;
}

int add_element(osip_message_t* msg, const char* name, std::string_view element) {
    std::string v(trim(element));
    if (v.empty()) return -1;
    return add_header_by_name(msg, name, v.c_str());
}

int add_header_list(osip_message_t* msg, std::string& name, const char* value) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Headers the library does not know are kept whole: an extension header may carry commas
    // that do not separate values, and cutting it could refuse a valid message.
    if (value == nullptr || std::strchr(value, ',') == nullptr || keeps_commas(name) ||
        __osip_message_is_known_header(name.c_str()) < 0)
        return add_header_by_name(msg, name.c_str(), value);
    std::string_view rest(value);
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < rest.size()) {
        char c = rest[pos];
        if (c == '"') {
            const char* close = __osip_quote_find(value + pos + 1);
            if (close == nullptr) return -1;
            pos = static_cast<std::size_t>(close - value) + 1;
            continue;
        }
        if (c == '<') {
            // A URI in angle brackets is one piece: its commas and quotes belong to it.
            std::size_t close = rest.find('>', pos + 1);
            if (close == std::string_view::npos) break;
            pos = close + 1;
            continue;
        }
        if (c == ',') {
            if (add_element(msg, name.c_str(), rest.substr(start, pos - start)) != 0) return -1;
            start = pos + 1;
        }
        ++pos;
    }
    std::string_view last = rest.substr(start);
    if (start == 0) return add_element(msg, name.c_str(), last);
    // After the last comma: any element is kept, however short; nothing at all (a trailing
    // comma) is dropped.
    if (!trim(last).empty()) return add_element(msg, name.c_str(), last);
    return 0;
}

// "SIP/" (any case) followed by digits, a dot and digits: another version (SIP/3.0) is taken as
// it stands, anything else ("HTTP/1.1") is no SIP request.
bool sip_version_form(std::string_view v) {
    if (v.size() < 7 || osip_strncasecmp(v.data(), "SIP/", 4) != 0) return false;
    v.remove_prefix(4);
    std::size_t dot = v.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == v.size()) return false;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (i != dot && (v[i] < '0' || v[i] > '9')) return false;
    return true;
}

// Start line; on success *next is the first header line.
int parse_start_line(osip_message_t* msg, const char* text, const char** next) {
    const char* eol = text + std::strcspn(text, "\r\n");
    if (*eol == '\0') return -1;
    std::string_view line(text, static_cast<std::size_t>(eol - text));
    *next = eol + ((eol[0] == '\r' && eol[1] == '\n') ? 2 : 1);
    std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return -1;
    if (line.starts_with("SIP/")) {
        std::size_t sp2 = line.find(' ', sp1 + 1);
        if (sp2 == std::string_view::npos) return -1;
        std::string_view code = line.substr(sp1 + 1, sp2 - sp1 - 1);
        if (code.size() != 3) return -1;
        int value = 0;
        for (char c : code) {
            if (c < '0' || c > '9') return -1;
            value = value * 10 + (c - '0');
        }
        if (value < 100 || value > 699) return -1;
        msg->sip_version = dup_view(line.substr(0, sp1));
        msg->status_code = value;
        msg->reason_phrase = dup_view(line.substr(sp2 + 1));
        return (msg->sip_version != nullptr && msg->reason_phrase != nullptr) ? 0 : -1;
    }
    // The Request-URI ends at the next space from the second character after the first one.
    std::size_t sp2 = sp1 + 2 <= line.size() ? line.find(' ', sp1 + 2) : std::string_view::npos;
    if (sp2 == std::string_view::npos) return -1;
    std::string_view version = trim(line.substr(sp2 + 1));
    std::string uri_text(trim(line.substr(sp1 + 1, sp2 - sp1 - 1)));
    if (!sip_version_form(version) || uri_text.empty()) return -1;
    msg->sip_method = dup_view(line.substr(0, sp1));
    msg->sip_version = dup_view(version);
    if (msg->sip_method == nullptr || msg->sip_version == nullptr) return -1;
    osip_uri_t* uri = nullptr;
    if (osip_uri_init(&uri) != 0) return -1;
    if (osip_uri_parse(uri, uri_text.c_str()) != 0) {
        osip_uri_free(uri);
        return -1;
    }
    msg->req_uri = uri;
    return 0;
}

// Header lines from text; on success *blank is the empty line that ends them.
int parse_headers(osip_message_t* msg, const char* text, const char** blank) {
    const char* p = text;
    while (true) {
        const char* next = nullptr;
        if (find_next_crlf(p, &next) != 0) return -1;
        if (*next == '\0') return -1;  // no empty line after the last header
        const char* eol = p + std::strcspn(p, "\r\n");
        const char* colon =
            static_cast<const char*>(std::memchr(p, ':', static_cast<std::size_t>(eol - p)));
        if (colon == nullptr || colon == p) return -1;
        std::string name(trim(std::string_view(p, static_cast<std::size_t>(colon - p))));
        if (name.empty()) return -1;
        std::string value;
        bool has_value = colon + 1 < eol;
        if (has_value)
            value = std::string(
                trim(std::string_view(colon + 1, static_cast<std::size_t>(eol - colon - 1))));
        if (add_header_list(msg, name, has_value ? value.c_str() : nullptr) != 0) return -1;
        if (*next == '\r' || *next == '\n') {
            *blank = next;
            return 0;
        }
        p = next;
    }
}

// A CSeq number is a whole number below 2**31 (RFC 3261 section 8.1.1.5).
bool cseq_number_fits(const osip_message_t* msg) {
    if (msg->cseq == nullptr) return true;
    if (msg->cseq->number == nullptr) return false;
    std::string_view n(msg->cseq->number);
    if (n.empty() || n.size() > 10) return false;
    unsigned long long v = 0;
    for (char c : n) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long long>(c - '0');
    }
    return v < (1ULL << 31);
}

// Content-Length as a whole number; -1 when it is not one.
long content_length_value(const osip_message_t* msg) {
    if (msg->content_length == nullptr || msg->content_length->value == nullptr) return -1;
    std::string_view v = trim(msg->content_length->value);
    if (v.empty() || v.size() > 9) return -1;
    long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

enum body_result { body_ok = 0, body_bad = -1, body_bad_length = -2 };

int parse_multipart(osip_message_t* msg, std::string_view text) {
    osip_generic_param_t* b = nullptr;
    osip_generic_param_get_byname(&msg->content_type->gen_params, const_cast<char*>("boundary"),
                                  &b);
    if (b == nullptr || b->gvalue == nullptr) return body_bad;
    std::string_view boundary(b->gvalue);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    if (boundary.empty()) return body_bad;
    std::string delim = "--" + std::string(boundary);
    std::size_t first = text.find(delim);
    if (first == std::string_view::npos) return body_bad;
    while (true) {
        // A part begins after its delimiter line and ends before the line end that precedes
        // the next delimiter: that line end belongs to the delimiter, not to the part.
        std::size_t part_start = first + delim.size();
        if (text.substr(part_start).starts_with("\r\n"))
            part_start += 2;
        else if (text.substr(part_start).starts_with("\n"))
            part_start += 1;
        else
            return body_bad;
        std::size_t next = text.find(delim, part_start);
        if (next == std::string_view::npos) return body_bad;
        std::size_t part_end = next;
        if (part_end >= part_start + 2 && text.substr(part_end - 2, 2) == "\r\n")
            part_end -= 2;
        else if (part_end >= part_start + 1 && text[part_end - 1] == '\n')
            part_end -= 1;
        std::string_view part = text.substr(part_start, part_end - part_start);
        if (osip_message_set_body_mime(msg, part.data(), part.size()) != 0) return body_bad;
        if (text.substr(next + delim.size()).starts_with("--")) return body_ok;
        first = next;
    }
}

// The bytes from the empty line to the end of the datagram.
int parse_body(osip_message_t* msg, std::string_view text) {
    osip_content_type_t* ct = msg->content_type;
    if (ct == nullptr || ct->type == nullptr || ct->subtype == nullptr) return body_ok;
    if (osip_strcasecmp(ct->type, "multipart") == 0) return parse_multipart(msg, text);
    if (text.empty() || (text[0] != '\r' && text[0] != '\n')) return body_bad;
    std::size_t skip = (text.size() >= 2 && text[0] == '\r' && text[1] == '\n') ? 2 : 1;
    std::string_view content = text.substr(skip);
    std::size_t length = content.size();
    if (msg->content_length != nullptr) {
        long n = content_length_value(msg);
        if (n < 0 || static_cast<std::size_t>(n) > content.size()) return body_bad_length;
        length = static_cast<std::size_t>(n);
    } else {
        char num[16];
        std::snprintf(num, sizeof num, "%i", static_cast<int>(length));
        if (osip_message_set_content_length(msg, num) != 0) return body_bad;
    }
    return osip_message_set_body(msg, content.data(), length) == 0 ? body_ok : body_bad;
}

// Content-Length must be a whole number no larger than what follows the empty line.
bool content_length_fits(const osip_message_t* msg, std::string_view from_blank) {
    if (msg->content_length == nullptr) return true;
    long n = content_length_value(msg);
    if (n < 0) return false;
    std::size_t skip = 0;
    if (from_blank.starts_with("\r\n"))
        skip = 2;
    else if (!from_blank.empty())
        skip = 1;
    return static_cast<std::size_t>(n) <= from_blank.size() - skip;
}

int parse(osip_message_t* msg, const char* buf, std::size_t length, bool diagnostics) {
    if (msg == nullptr || buf == nullptr) return -1;
    ensure_parser_table();
    std::string copy(buf, length);
    unfold(copy);
    std::size_t block = header_block_end(copy);
    if (block == std::string::npos) block = copy.size();
    if (std::memchr(copy.data(), '\0', block) != nullptr) cut_quoted_nuls(copy, block);
    const char* text = copy.c_str();
    const char* headers = nullptr;
    if (parse_start_line(msg, text, &headers) != 0) {
        if (diagnostics) diag("Could not parse start line of message.", 1006);
        return -1;
    }
    const char* blank = nullptr;
    if (parse_headers(msg, headers, &blank) != 0 || !cseq_number_fits(msg)) {
        if (diagnostics) diag("error in msg_header_parse().", 1018);
        return -1;
    }
    std::string_view rest(blank, copy.size() - static_cast<std::size_t>(blank - text));
    if (!content_length_fits(msg, rest)) {
        if (diagnostics) diag("error in msg_osip_body_parse().", 1038);
        return -1;
    }
    if (rest.size() > 2) {
        int r = parse_body(msg, rest);
        if (r != body_ok) {
            if (diagnostics) diag("error in msg_osip_body_parse().", 1038);
            if (r == body_bad_length || !diagnostics) return -1;
            return 0;
        }
    }
    if (msg->content_length == nullptr && osip_message_set_content_length(msg, "0") != 0) return -1;
    return 0;
}

}  // namespace

void set_parse_log(parse_log_fn fn) {
    g_log = fn;
}

void ensure_parser_table() {
    static std::once_flag once;
    std::call_once(once, [] { parser_init(); });
}

int find_next_crlf(const char* start, const char** end) {
    *end = nullptr;
    const char* p = start + std::strcspn(start, "\r\n");
    if (*p == '\0') return -1;
    if (p[0] == '\r' && p[1] == '\n')
        p += 2;
    else
        p += 1;
    if (*p == ' ' || *p == '\t') return -1;
    *end = p;
    return 0;
}

}  // namespace sipstack

extern "C" {

int osip_message_parse(osip_message_t* sip, const char* buf, size_t length) {
    return sipstack::parse(sip, buf, length, true);
}

int osip_message_parse2(osip_message_t* msg, const char* buf, int length) {
    if (length < 0) return -1;
    return sipstack::parse(msg, buf, static_cast<std::size_t>(length), false);
}

int osip_message_fix_last_via_header(osip_message_t* request, const char* ip_addr, int port) {
    if (request == nullptr) return -1;
    if (request->status_code != 0) return 0;
    auto* via = static_cast<osip_via_t*>(osip_list_get(&request->vias, 0));
    if (via == nullptr || via->host == nullptr) return -1;
    osip_generic_param_t* rport = nullptr;
    osip_via_param_get_byname(via, const_cast<char*>("rport"), &rport);
    if (rport != nullptr && rport->gvalue == nullptr) {
        char num[16];
        std::snprintf(num, sizeof num, "%d", port);
        rport->gvalue = osip_strdup(num);
    }
    if (ip_addr != nullptr && std::strcmp(via->host, ip_addr) != 0)
        osip_via_set_received(via, osip_strdup(ip_addr));
    request->message_property = 2;
    return 0;
}

}  // extern "C"

int osip_message_parse(osip_message_t* msg, const char* buf) {
    if (buf == nullptr) return -1;
    return osip_message_parse(msg, buf, std::strlen(buf));
}
