#include "vub/sipstack/uri.h"

#include <osipparser2/osip_port.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "vub/sipstack/text.h"

int osip_pound_as_alphanum = 0;

namespace {

using sipstack::dup_view;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim(std::string_view v) {
    while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
    return v;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A copy of v, percent-decoded; null when memory runs out.
char* dup_unescaped(std::string_view v) {
    char* p = dup_view(v);
    if (p != nullptr) __osip_uri_unescape(p);
    return p;
}

void free_params(osip_list_t* list) {
    while (!osip_list_eol(list, 0)) {
        auto* p = static_cast<osip_uri_param_t*>(osip_list_get(list, 0));
        osip_list_remove(list, 0);
        osip_uri_param_free(p);
    }
}

int clone_params(const osip_list_t* from, osip_list_t* to) {
    for (int i = 0; !osip_list_eol(from, i); ++i) {
        auto* p = static_cast<osip_uri_param_t*>(osip_list_get(from, i));
        osip_uri_param_t* copy = nullptr;
        if (osip_uri_param_clone(p, &copy) != 0) return -1;
        osip_list_add(to, copy, -1);
    }
    return 0;
}

// Appends an escaped text; false when memory runs out. An escaped zero byte (%00), which
// decoding leaves as it is, goes out as it came in.
bool append_escaped(std::string& out, const char* text, const char* allowed) {
    std::string_view rest(text);
    while (true) {
        std::size_t nul = rest.find("%00");
        std::string piece(rest.substr(0, nul));
        char* e = __osip_uri_escape_nonascii_and_nondef(piece.c_str(), allowed);
        if (e == nullptr) return false;
        out += e;
        osip_free(e);
        if (nul == std::string_view::npos) return true;
        out += "%00";
        rest.remove_prefix(nul + 3);
    }
}

// Adds name=value (or a bare name) to a URI list from one element text; -1 on a bad element.
// An empty value after '=' is taken only where allow_empty says so.
int add_param_element(osip_list_t* list, std::string_view element, bool value_required,
                      bool allow_empty = false) {
    std::size_t eq = element.find('=');
    std::string_view name = element.substr(0, eq);
    if (eq == std::string_view::npos && value_required) return -1;
    if (name.empty()) return -1;
    char* n = dup_unescaped(name);
    if (n == nullptr) return -1;
    char* v = nullptr;
    if (eq != std::string_view::npos) {
        std::string_view value = element.substr(eq + 1);
        if (value.empty() && !allow_empty) {
            osip_free(n);
            return -1;
        }
        v = dup_unescaped(value);
        if (v == nullptr) {
            osip_free(n);
            return -1;
        }
    }
    if (osip_uri_param_add(list, n, v) != 0) {
        osip_free(n);
        osip_free(v);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

void set_osip_pound_as_alphanum(int on) {
    if (on != 0) osip_pound_as_alphanum = 1;
}

int osip_is_alphanum(int c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return 1;
    return (c == '#' && osip_pound_as_alphanum == 1) ? 1 : 0;
}

char* __osip_uri_escape_nonascii_and_nondef(const char* string, const char* def) {
    if (string == nullptr) return nullptr;
    std::size_t len = std::strlen(string);
    std::size_t cap = 3 * len + 1;
    char* out = static_cast<char*>(osip_malloc(cap));
    if (out == nullptr) return nullptr;
    std::size_t n = 0;
    for (std::size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(string[i]);
        bool keep =
            osip_is_alphanum(c) || (def != nullptr && c != '\0' && std::strchr(def, c) != nullptr);
        if (keep) {
            out[n++] = static_cast<char>(c);
        } else {
            std::snprintf(out + n, cap - n, "%%%02X", c);
            n += 3;
        }
    }
    out[n] = '\0';
    return out;
}

char* __osip_uri_escape_userinfo(const char* string) {
    return __osip_uri_escape_nonascii_and_nondef(string, sipstack::userinfo_def);
}
char* __osip_uri_escape_password(const char* string) {
    return __osip_uri_escape_nonascii_and_nondef(string, sipstack::password_def);
}
char* __osip_uri_escape_uri_param(char* string) {
    return __osip_uri_escape_nonascii_and_nondef(string, sipstack::uri_param_def);
}
char* __osip_uri_escape_header_param(char* string) {
    return __osip_uri_escape_nonascii_and_nondef(string, sipstack::header_param_def);
}

// Decodes %XX in place. Only a '%' followed by two hexadecimal digits is decoded, and %00 stays
// as it is, so that a decoded text never carries a hidden end inside it.
void __osip_uri_unescape(char* string) {
    if (string == nullptr) return;
    char* w = string;
    for (const char* r = string; *r != '\0';) {
        if (r[0] == '%' && r[1] != '\0' && r[2] != '\0') {
            int hi = hex_value(r[1]);
            int lo = hex_value(r[2]);
            if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
                *w++ = static_cast<char>(hi * 16 + lo);
                r += 3;
                continue;
            }
        }
        *w++ = *r++;
    }
    *w = '\0';
}

const char* next_separator(const char* ch, int separator_osip_to_find, int before_separator) {
    if (ch == nullptr) return nullptr;
    const char* ind = std::strchr(ch, separator_osip_to_find);
    if (ind == nullptr) return nullptr;
    if (before_separator == 0) return ind;
    const char* limit = std::strchr(ch, before_separator);
    if (limit != nullptr && limit < ind) return nullptr;
    return ind;
}

int osip_uri_init(osip_uri_t** url) {
    if (url == nullptr) return -1;
    *url = static_cast<osip_uri_t*>(osip_malloc(sizeof(osip_uri_t)));
    if (*url == nullptr) return -1;
    std::memset(*url, 0, sizeof(osip_uri_t));
    osip_list_init(&(*url)->url_params);
    osip_list_init(&(*url)->url_headers);
    return 0;
}

void osip_uri_free(osip_uri_t* url) {
    if (url == nullptr) return;
    osip_free(url->scheme);
    osip_free(url->username);
    osip_free(url->password);
    osip_free(url->host);
    osip_free(url->port);
    free_params(&url->url_params);
    free_params(&url->url_headers);
    osip_free(url->string);
    osip_free(url);
}

int osip_uri_parse_params(osip_uri_t* url, const char* buf) {
    if (url == nullptr || buf == nullptr || buf[0] != ';') return -1;
    std::string_view rest(buf + 1);
    while (true) {
        std::size_t semi = rest.find(';');
        if (add_param_element(&url->url_params, rest.substr(0, semi), false) != 0) return -1;
        if (semi == std::string_view::npos) return 0;
        rest.remove_prefix(semi + 1);
    }
}

int osip_uri_parse_headers(osip_uri_t* url, const char* buf) {
    if (url == nullptr || buf == nullptr || buf[0] != '?') return -1;
    std::string_view rest(buf + 1);
    while (true) {
        std::size_t amp = rest.find('&');
        // Only the last header may have an empty value ("?h=").
        if (add_param_element(&url->url_headers, rest.substr(0, amp), true,
                              amp == std::string_view::npos) != 0)
            return -1;
        if (amp == std::string_view::npos) return 0;
        rest.remove_prefix(amp + 1);
    }
}

int osip_uri_parse(osip_uri_t* url, const char* buf) {
    if (url == nullptr || buf == nullptr || buf[0] == '\0') return -1;
    std::string_view text(buf);
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon < 2) return -1;
    std::string_view scheme = text.substr(0, colon);
    // A scheme is a letter followed by letters, digits, '+', '-' or '.'.
    if (std::isalpha(static_cast<unsigned char>(scheme[0])) == 0) return -1;
    for (char c : scheme)
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.')
            return -1;
    url->scheme = dup_view(scheme);
    if (url->scheme == nullptr) return -1;
    bool sip = scheme.size() >= 3 && (osip_strncasecmp(url->scheme, "sip", 3) == 0);
    if (!sip) {
        std::string_view other = text.substr(colon + 1);
        if (other.size() < 2) return -1;
        url->string = dup_view(other);
        return url->string == nullptr ? -1 : 0;
    }

    std::size_t host_start = colon + 1;
    std::size_t at = text.find('@');
    if (at != std::string_view::npos && at > colon) {
        std::string_view user = text.substr(colon + 1, at - colon - 1);
        std::size_t pw = user.find(':');
        if (pw != std::string_view::npos) {
            std::string_view password = user.substr(pw + 1);
            if (password.empty()) return -1;
            url->password = dup_unescaped(password);
            if (url->password == nullptr) return -1;
            user = user.substr(0, pw);
        }
        if (user.empty()) return -1;
        url->username = dup_unescaped(user);
        if (url->username == nullptr) return -1;
        host_start = at + 1;
    } else if (at != std::string_view::npos) {
        return -1;
    }

    std::string_view hostpart = text.substr(host_start);
    std::size_t qmark = hostpart.find('?');
    if (qmark != std::string_view::npos) {
        std::string headers(hostpart.substr(qmark));
        if (osip_uri_parse_headers(url, headers.c_str()) != 0) return -1;
        hostpart = hostpart.substr(0, qmark);
    }
    std::size_t semi = hostpart.find(';');
    if (semi != std::string_view::npos) {
        std::string params(hostpart.substr(semi));
        if (osip_uri_parse_params(url, params.c_str()) != 0) return -1;
        hostpart = hostpart.substr(0, semi);
    }

    // Port: scanning back from the end, stopping at ']' or ':'.
    std::size_t port_colon = std::string_view::npos;
    for (std::size_t i = hostpart.size(); i > 0; --i) {
        char c = hostpart[i - 1];
        if (c == ']') break;
        if (c == ':') {
            if (i - 1 > 0) port_colon = i - 1;
            break;
        }
    }
    std::string_view host = hostpart;
    if (port_colon != std::string_view::npos) {
        std::string_view port = hostpart.substr(port_colon + 1);
        if (port.empty() || port.size() > 7) return -1;
        port = trim(port);
        if (port.empty()) return -1;
        url->port = dup_view(port);
        if (url->port == nullptr) return -1;
        host = hostpart.substr(0, port_colon);
    }
    std::size_t close = host.find(']');
    if (close == std::string_view::npos && host.find('[') != std::string_view::npos) return -1;
    if (close != std::string_view::npos) {
        std::size_t open = host.find('[');
        if (open == std::string_view::npos || open > close) return -1;
        host = host.substr(open + 1, close - open - 1);
    }
    host = trim(host);
    if (host.empty()) return -1;
    url->host = dup_view(host);
    return url->host == nullptr ? -1 : 0;
}

int osip_uri_to_str(const osip_uri_t* url, char** dest) {
    if (dest == nullptr) return -1;
    *dest = nullptr;
    if (url == nullptr || (url->host == nullptr && url->string == nullptr)) return -1;
    if (url->scheme == nullptr && url->string != nullptr) return -1;
    std::string out = url->scheme != nullptr ? url->scheme : "sip";
    out += ':';
    if (url->string != nullptr) {
        out += url->string;
    } else {
        if (url->username != nullptr) {
            if (!append_escaped(out, url->username, sipstack::userinfo_def)) return -1;
            if (url->password != nullptr) {
                out += ':';
                if (!append_escaped(out, url->password, sipstack::password_def)) return -1;
            }
            out += '@';
        }
        bool v6 = std::strchr(url->host, ':') != nullptr;
        if (v6) out += '[';
        out += url->host;
        if (v6) out += ']';
        if (url->port != nullptr) {
            out += ':';
            out += url->port;
        }
        for (int i = 0; !osip_list_eol(&url->url_params, i); ++i) {
            auto* p = static_cast<osip_uri_param_t*>(osip_list_get(&url->url_params, i));
            out += ';';
            if (p->gname == nullptr || !append_escaped(out, p->gname, sipstack::uri_param_def))
                return -1;
            if (p->gvalue != nullptr) {
                out += '=';
                if (!append_escaped(out, p->gvalue, sipstack::uri_param_def)) return -1;
            }
        }
        for (int i = 0; !osip_list_eol(&url->url_headers, i); ++i) {
            auto* p = static_cast<osip_uri_param_t*>(osip_list_get(&url->url_headers, i));
            out += (i == 0) ? '?' : '&';
            if (p->gname == nullptr || !append_escaped(out, p->gname, sipstack::header_param_def))
                return -1;
            if (p->gvalue != nullptr) {
                out += '=';
                if (!append_escaped(out, p->gvalue, sipstack::header_param_def)) return -1;
            }
        }
    }
    *dest = dup_view(out);
    return *dest == nullptr ? -1 : 0;
}

int osip_uri_to_str_canonical(const osip_uri_t* url, char** dest) {
    int r = osip_uri_to_str(url, dest);
    if (r == 0) __osip_uri_unescape(*dest);
    return r;
}

int osip_uri_clone(const osip_uri_t* url, osip_uri_t** dest) {
    if (dest == nullptr) return -1;
    *dest = nullptr;
    if (url == nullptr || (url->host == nullptr && url->string == nullptr)) return -1;
    osip_uri_t* u = nullptr;
    if (osip_uri_init(&u) != 0) return -1;
    auto copy = [](const char* s, char** to) {
        if (s == nullptr) return true;
        *to = osip_strdup(s);
        return *to != nullptr;
    };
    bool ok = copy(url->scheme, &u->scheme) && copy(url->username, &u->username) &&
              copy(url->password, &u->password) && copy(url->host, &u->host) &&
              copy(url->port, &u->port) && copy(url->string, &u->string) &&
              clone_params(&url->url_params, &u->url_params) == 0 &&
              clone_params(&url->url_headers, &u->url_headers) == 0;
    if (!ok) {
        osip_uri_free(u);
        return -1;
    }
    *dest = u;
    return 0;
}

void osip_uri_set_scheme(osip_uri_t* url, char* value) {
    if (url != nullptr) url->scheme = value;
}
char* osip_uri_get_scheme(osip_uri_t* url) {
    return url != nullptr ? url->scheme : nullptr;
}
void osip_uri_set_username(osip_uri_t* url, char* value) {
    if (url != nullptr) url->username = value;
}
char* osip_uri_get_username(osip_uri_t* url) {
    return url != nullptr ? url->username : nullptr;
}
void osip_uri_set_password(osip_uri_t* url, char* value) {
    if (url != nullptr) url->password = value;
}
char* osip_uri_get_password(osip_uri_t* url) {
    return url != nullptr ? url->password : nullptr;
}
void osip_uri_set_host(osip_uri_t* url, char* value) {
    if (url != nullptr) url->host = value;
}
char* osip_uri_get_host(osip_uri_t* url) {
    return url != nullptr ? url->host : nullptr;
}
void osip_uri_set_port(osip_uri_t* url, char* value) {
    if (url != nullptr) url->port = value;
}
char* osip_uri_get_port(osip_uri_t* url) {
    return url != nullptr ? url->port : nullptr;
}

int osip_uri_param_init(osip_uri_param_t** url_param) {
    if (url_param == nullptr) return -1;
    *url_param = static_cast<osip_uri_param_t*>(osip_malloc(sizeof(osip_uri_param_t)));
    if (*url_param == nullptr) return -1;
    (*url_param)->gname = nullptr;
    (*url_param)->gvalue = nullptr;
    return 0;
}

void osip_uri_param_free(osip_uri_param_t* url_param) {
    if (url_param == nullptr) return;
    osip_free(url_param->gname);
    osip_free(url_param->gvalue);
    osip_free(url_param);
}

int osip_uri_param_set(osip_uri_param_t* url_param, char* name, char* value) {
    if (url_param == nullptr) return -1;
    url_param->gname = name;
    if (name != nullptr) osip_clrspace(name);
    url_param->gvalue = value;
    if (value != nullptr) osip_clrspace(value);
    return 0;
}

int osip_uri_param_add(osip_list_t* url_params, char* name, char* value) {
    if (url_params == nullptr) return -1;
    osip_uri_param_t* p = nullptr;
    if (osip_uri_param_init(&p) != 0) return -1;
    osip_uri_param_set(p, name, value);
    if (osip_list_add(url_params, p, -1) < 0) {
        p->gname = nullptr;
        p->gvalue = nullptr;
        osip_uri_param_free(p);
        return -1;
    }
    return 0;
}

int osip_uri_param_get_byname(osip_list_t* url_params, char* name, osip_uri_param_t** dest) {
    if (dest == nullptr) return -1;
    *dest = nullptr;
    if (url_params == nullptr || name == nullptr || name[0] == '\0') return -1;
    std::size_t len = std::strlen(name);
    for (int i = 0; !osip_list_eol(url_params, i); ++i) {
        auto* p = static_cast<osip_uri_param_t*>(osip_list_get(url_params, i));
        if (p->gname != nullptr && std::strlen(p->gname) == len &&
            osip_strncasecmp(p->gname, name, len) == 0) {
            *dest = p;
            return 0;
        }
    }
    return -1;
}

int osip_uri_param_clone(const osip_uri_param_t* url_param, osip_uri_param_t** dest) {
    if (dest == nullptr) return -1;
    *dest = nullptr;
    if (url_param == nullptr || url_param->gname == nullptr) return -1;
    osip_uri_param_t* p = nullptr;
    if (osip_uri_param_init(&p) != 0) return -1;
    p->gname = osip_strdup(url_param->gname);
    p->gvalue = url_param->gvalue != nullptr ? osip_strdup(url_param->gvalue) : nullptr;
    if (p->gname == nullptr || (url_param->gvalue != nullptr && p->gvalue == nullptr)) {
        osip_uri_param_free(p);
        return -1;
    }
    *dest = p;
    return 0;
}

void osip_uri_param_freelist(osip_list_t* url_params) {
    if (url_params == nullptr) return;
    free_params(url_params);
}

}  // extern "C"
