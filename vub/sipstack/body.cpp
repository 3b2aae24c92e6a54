// Message bodies. A body keeps its length, so raw bytes (zero bytes included) survive parse,
// copy and print.
#include <osipparser2/osip_port.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vub/sipstack/message.h"
#include "vub/sipstack/text.h"

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Copy of [b, e) trimmed of blanks, as an owned text.
char* dup_trimmed(const char* b, const char* e) {
    while (b < e && is_blank(*b)) ++b;
    while (e > b && (is_blank(e[-1]) || e[-1] == '\r' || e[-1] == '\n')) --e;
    return sipstack::dup_view({b, static_cast<std::size_t>(e - b)});
}

// Zero bytes kept after a body's content. The message library's SDP parser reads a byte past
// the end of some malformed texts; a body handed to it is always followed by more zero bytes.
constexpr std::size_t body_padding = 8;

int set_content(osip_body_t* body, const char* bytes, std::size_t length) {
    char* p = static_cast<char*>(osip_malloc(length + 1 + body_padding));
    if (p == nullptr) return -1;
    if (length > 0) std::memcpy(p, bytes, length);
    std::memset(p + length, 0, 1 + body_padding);
    osip_free(body->body);
    body->body = p;
    body->length = length;
    return 0;
}

int add_body(osip_message_t* msg, const char* buf, std::size_t length, bool mime) {
    if (msg == nullptr || buf == nullptr) return -1;
    osip_body_t* body = nullptr;
    if (osip_body_init(&body) != 0) return -1;
    int r = mime ? osip_body_parse_mime(body, buf, length) : osip_body_parse(body, buf, length);
    if (r != 0 || osip_list_add(&msg->bodies, body, -1) < 0) {
        osip_body_free(body);
        return -1;
    }
    msg->message_property = 2;
    return 0;
}

}  // namespace

extern "C" {

int osip_body_init(osip_body_t** body) {
    if (body == nullptr) return -1;
    *body = static_cast<osip_body_t*>(osip_malloc(sizeof(osip_body_t)));
    if (*body == nullptr) return -1;
    (*body)->body = nullptr;
    (*body)->length = 0;
    (*body)->content_type = nullptr;
    (*body)->headers = static_cast<osip_list_t*>(osip_malloc(sizeof(osip_list_t)));
    if ((*body)->headers == nullptr) {
        osip_free(*body);
        *body = nullptr;
        return -1;
    }
    osip_list_init((*body)->headers);
    return 0;
}

void osip_body_free(osip_body_t* body) {
    if (body == nullptr) return;
    osip_free(body->body);
    if (body->content_type != nullptr) osip_content_type_free(body->content_type);
    if (body->headers != nullptr) {
        osip_list_special_free(body->headers, reinterpret_cast<void (*)(void*)>(&osip_header_free));
        osip_free(body->headers);
    }
    osip_free(body);
}

int osip_body_parse(osip_body_t* body, const char* buf, size_t length) {
    if (body == nullptr || buf == nullptr || body->headers == nullptr) return -1;
    return set_content(body, buf, length);
}

int osip_body_set_contenttype(osip_body_t* body, const char* hvalue) {
    if (body == nullptr || hvalue == nullptr) return -1;
    osip_content_type_t* ct = nullptr;
    if (osip_content_type_init(&ct) != 0) return -1;
    if (osip_content_type_parse(ct, hvalue) != 0) {
        osip_content_type_free(ct);
        return -1;
    }
    if (body->content_type != nullptr) osip_content_type_free(body->content_type);
    body->content_type = ct;
    return 0;
}

int osip_body_set_header(osip_body_t* body, const char* hname, const char* hvalue) {
    if (body == nullptr || body->headers == nullptr || hname == nullptr || hvalue == nullptr)
        return -1;
    osip_header_t* h = nullptr;
    if (osip_header_init(&h) != 0) return -1;
    h->hname = osip_strdup(hname);
    h->hvalue = osip_strdup(hvalue);
    if (h->hname == nullptr || h->hvalue == nullptr || osip_list_add(body->headers, h, -1) < 0) {
        osip_header_free(h);
        return -1;
    }
    return 0;
}

// A MIME part: header lines, an empty line, the content (to the end of the given bytes).
int osip_body_parse_mime(osip_body_t* body, const char* buf, size_t length) {
    if (body == nullptr || buf == nullptr || body->headers == nullptr) return -1;
    std::string text(buf, length);  // zero-terminated working copy
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (p < end && *p != '\r' && *p != '\n') {
        const char* next = nullptr;
        if (sipstack::find_next_crlf(p, &next) != 0 || next > end) return -1;
        const char* colon =
            static_cast<const char*>(std::memchr(p, ':', static_cast<std::size_t>(next - p)));
        if (colon == nullptr || colon == p) return -1;
        char* name = dup_trimmed(p, colon);
        char* value = dup_trimmed(colon + 1, next);
        int r = -1;
        if (name != nullptr && value != nullptr && name[0] != '\0' && value[0] != '\0') {
            if (osip_strncasecmp(name, "content-type", 12) == 0)
                r = osip_body_set_contenttype(body, value);
            else
                r = osip_body_set_header(body, name, value);
        }
        osip_free(name);
        osip_free(value);
        if (r != 0) return -1;
        p = next;
    }
    if (p >= end) return -1;  // no empty line after the part headers
    if (p[0] == '\r' && p + 1 < end && p[1] == '\n')
        p += 2;
    else
        p += 1;
    std::size_t off = static_cast<std::size_t>(p - text.c_str());
    return set_content(body, buf + off, length - off);
}

int osip_body_clone(const osip_body_t* body, osip_body_t** dest) {
    if (dest == nullptr) return -1;
    *dest = nullptr;
    if (body == nullptr || body->body == nullptr) return -1;
    osip_body_t* copy = nullptr;
    if (osip_body_init(&copy) != 0) return -1;
    bool ok = set_content(copy, body->body, body->length) == 0;
    if (ok && body->content_type != nullptr)
        ok = osip_content_type_clone(body->content_type, &copy->content_type) == 0;
    if (ok && body->headers != nullptr)
        ok = osip_list_clone(body->headers, copy->headers,
                             reinterpret_cast<int (*)(void*, void**)>(&osip_header_clone)) == 0;
    if (!ok) {
        osip_body_free(copy);
        return -1;
    }
    *dest = copy;
    return 0;
}

int osip_body_to_str(const osip_body_t* body, char** dest, size_t* length) {
    if (dest == nullptr) return -1;
    *dest = nullptr;
    if (length != nullptr) *length = 0;
    if (body == nullptr || body->body == nullptr || body->headers == nullptr) return -1;
    std::string out;
    bool any = false;
    if (body->content_type != nullptr) {
        char* ct = nullptr;
        if (osip_content_type_to_str(body->content_type, &ct) != 0 || ct == nullptr) return -1;
        out += "content-type: ";
        out += ct;
        out += "\r\n";
        osip_free(ct);
        any = true;
    }
    for (int i = 0; !osip_list_eol(body->headers, i); ++i) {
        auto* h = static_cast<osip_header_t*>(osip_list_get(body->headers, i));
        if (h->hname == nullptr) return -1;
        out += h->hname;
        out += ": ";
        if (h->hvalue != nullptr) out += h->hvalue;
        out += "\r\n";
        any = true;
    }
    if (any) out += "\r\n";
    out.append(body->body, body->length);
    char* p = static_cast<char*>(osip_malloc(out.size() + 1));
    if (p == nullptr) return -1;
    std::memcpy(p, out.data(), out.size());
    p[out.size()] = '\0';
    *dest = p;
    if (length != nullptr) *length = out.size();
    return 0;
}

int osip_message_set_body(osip_message_t* sip, const char* buf, size_t length) {
    return add_body(sip, buf, length, false);
}

int osip_message_set_body_mime(osip_message_t* sip, const char* buf, size_t length) {
    return add_body(sip, buf, length, true);
}

int osip_message_get_body(const osip_message_t* sip, int pos, osip_body_t** dest) {
    if (dest == nullptr) return -1;
    *dest = nullptr;
    if (sip == nullptr || pos < 0 || osip_list_eol(&sip->bodies, pos)) return -1;
    *dest = static_cast<osip_body_t*>(osip_list_get(&sip->bodies, pos));
    return pos;
}

int osip_body_parse2(osip_body_t* body, const char* bytes, int length) {
    if (length < 0) return -1;
    return osip_body_parse(body, bytes, static_cast<size_t>(length));
}

int osip_message_set_body2(osip_message_t* msg, const char* bytes, int length) {
    if (length < 0) return -1;
    return add_body(msg, bytes, static_cast<size_t>(length), false);
}

}  // extern "C"

int osip_body_parse(osip_body_t* body, const char* text) {
    if (text == nullptr) return -1;
    return osip_body_parse(body, text, std::strlen(text));
}

int osip_body_parse_mime(osip_body_t* body, const char* text) {
    if (text == nullptr) return -1;
    return osip_body_parse_mime(body, text, std::strlen(text));
}

int osip_body_to_str(const osip_body_t* body, char** dest) {
    return osip_body_to_str(body, dest, nullptr);
}

int osip_message_set_body(osip_message_t* msg, const char* text) {
    if (text == nullptr) return -1;
    return add_body(msg, text, std::strlen(text), false);
}

int osip_message_set_body_mime(osip_message_t* msg, const char* text) {
    if (text == nullptr) return -1;
    return add_body(msg, text, std::strlen(text), true);
}
