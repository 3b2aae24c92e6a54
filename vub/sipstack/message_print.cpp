// The message printer: start line, headers in a fixed order, a computed Content-Length, the
// bodies, and the printed-text cache kept in the message.
#include <osipparser2/osip_port.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vub/sipstack/message.h"

namespace {

template <typename T>
using printer_fn = int (*)(const T*, char**);

template <typename T>
bool cat_single(std::string& out, const char* name, const T* header, printer_fn<T> print) {
    if (header == nullptr) return true;
    char* t = nullptr;
    if (print(header, &t) != 0 || t == nullptr) return false;
    out += name;
    out += t;
    out += "\r\n";
    osip_free(t);
    return true;
}

template <typename T>
bool cat_list(std::string& out, const char* name, const osip_list_t* list, printer_fn<T> print) {
    for (int i = 0; !osip_list_eol(list, i); ++i)
        if (!cat_single(out, name, static_cast<const T*>(osip_list_get(list, i)), print))
            return false;
    return true;
}

template <typename T>
bool cat_list_one_line(std::string& out, const char* name, const osip_list_t* list,
                       printer_fn<T> print) {
    if (osip_list_size(list) <= 0) return true;
    out += name;
    for (int i = 0; !osip_list_eol(list, i); ++i) {
        char* t = nullptr;
        if (print(static_cast<const T*>(osip_list_get(list, i)), &t) != 0 || t == nullptr)
            return false;
        if (i > 0) out += ", ";
        out += t;
        osip_free(t);
    }
    out += "\r\n";
    return true;
}

// Other headers: name, colon, value, with the name as it is stored.
int header_to_str(const osip_header_t* h, char** dest) {
    *dest = nullptr;
    if (h == nullptr || h->hname == nullptr) return -1;
    std::string t = h->hname;
    t += ": ";
    if (h->hvalue != nullptr) t += h->hvalue;
    *dest = osip_strdup(t.c_str());
    return *dest == nullptr ? -1 : 0;
}

bool start_line(const osip_message_t* msg, std::string& out) {
    const char* version = msg->sip_version != nullptr ? msg->sip_version : "SIP/2.0";
    if (msg->sip_method != nullptr) {
        if (msg->req_uri == nullptr) return false;
        char* uri = nullptr;
        if (osip_uri_to_str(msg->req_uri, &uri) != 0 || uri == nullptr) return false;
        out += msg->sip_method;
        out += ' ';
        out += uri;
        out += ' ';
        out += version;
        osip_free(uri);
        return true;
    }
    if (msg->status_code == 0) return false;
    if (msg->reason_phrase == nullptr || msg->status_code < 100 || msg->status_code > 699)
        return false;
    char code[8];
    std::snprintf(code, sizeof code, "%u", static_cast<unsigned>(msg->status_code));
    out += version;
    out += ' ';
    out.append(code, 3);
    out += ' ';
    out += msg->reason_phrase;
    return true;
}

bool headers(const osip_message_t* m, std::string& out, bool omit_route) {
    printer_fn<osip_via_t> via = &osip_via_to_str;
    printer_fn<osip_record_route_t> rr = &osip_record_route_to_str;
    printer_fn<osip_route_t> route = &osip_route_to_str;
    printer_fn<osip_from_t> from = &osip_from_to_str;
    printer_fn<osip_to_t> to = &osip_to_to_str;
    printer_fn<osip_call_id_t> callid = &osip_call_id_to_str;
    printer_fn<osip_cseq_t> cseq = &osip_cseq_to_str;
    printer_fn<osip_contact_t> contact = &osip_contact_to_str;
    printer_fn<osip_authorization_t> authz = &osip_authorization_to_str;
    printer_fn<osip_www_authenticate_t> www = &osip_www_authenticate_to_str;
    printer_fn<osip_authentication_info_t> ainfo = &osip_authentication_info_to_str;
    printer_fn<osip_header_t> header = &header_to_str;
    printer_fn<osip_content_length_t> clen = &osip_content_length_to_str;
    printer_fn<osip_content_type_t> ctype = &osip_content_type_to_str;
    printer_fn<osip_call_info_t> cinfo = &osip_call_info_to_str;
    printer_fn<osip_accept_encoding_t> aenc = &osip_accept_encoding_to_str;
    return cat_list(out, "Via: ", &m->vias, via) &&
           cat_list(out, "Record-Route: ", &m->record_routes, rr) &&
           (omit_route || cat_list(out, "Route: ", &m->routes, route)) &&
           cat_single(out, "From: ", m->from, from) && cat_single(out, "To: ", m->to, to) &&
           cat_single(out, "Call-ID: ", m->call_id, callid) &&
           cat_single(out, "CSeq: ", m->cseq, cseq) &&
           cat_list(out, "Contact: ", &m->contacts, contact) &&
           cat_list(out, "Authorization: ", &m->authorizations, authz) &&
           cat_list(out, "WWW-Authenticate: ", &m->www_authenticates, www) &&
           cat_list(out, "Proxy-Authenticate: ", &m->proxy_authenticates, www) &&
           cat_list(out, "Proxy-Authorization: ", &m->proxy_authorizations, authz) &&
           cat_list(out, "Authentication-Info: ", &m->authentication_infos, ainfo) &&
           cat_list(out, "Proxy-Authentication-Info: ", &m->proxy_authentication_infos, ainfo) &&
           cat_list(out, "", &m->headers, header) &&
           cat_list_one_line(out, "Allow: ", &m->allows, clen) &&
           cat_single(out, "Content-Type: ", m->content_type, ctype) &&
           cat_list_one_line(out, "Content-Encoding: ", &m->content_encodings, clen) &&
           cat_single(out, "Mime-Version: ", m->mime_version, clen) &&
           cat_list(out, "Call-Info: ", &m->call_infos, cinfo) &&
           cat_list(out, "Alert-Info: ", &m->alert_infos, cinfo) &&
           cat_list(out, "Error-Info: ", &m->error_infos, cinfo) &&
           cat_list_one_line(out, "Accept: ", &m->accepts, ctype) &&
           cat_list_one_line(out, "Accept-Encoding: ", &m->accept_encodings, aenc) &&
           cat_list_one_line(out, "Accept-Language: ", &m->accept_languages, aenc);
}

char* dup_bytes(const std::string& s) {
    char* p = static_cast<char*>(osip_malloc(s.size() + 1));
    if (p == nullptr) return nullptr;
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

void drop_cache(osip_message_t* msg) {
    osip_free(msg->message);
    msg->message = nullptr;
    msg->message_length = 0;
}

// Stores the printed text as the cache and hands a copy to the caller.
int finish(osip_message_t* msg, const std::string& out, char** dest, std::size_t* length) {
    char* result = dup_bytes(out);
    char* cache = dup_bytes(out);
    if (result == nullptr || cache == nullptr) {
        osip_free(result);
        osip_free(cache);
        return -1;
    }
    msg->message = cache;
    msg->message_length = out.size();
    msg->message_property = 1;
    *dest = result;
    if (length != nullptr) *length = out.size();
    return 0;
}

constexpr std::size_t placeholder_width = 5;

// The boundary of a multipart Content-Type (quotes removed), or null.
const char* multipart_boundary(osip_message_t* msg) {
    static thread_local std::string value;
    osip_content_type_t* ct = msg->content_type;
    if (ct == nullptr || ct->type == nullptr || osip_strcasecmp(ct->type, "multipart") != 0)
        return nullptr;
    osip_generic_param_t* b = nullptr;
    osip_generic_param_get_byname(&ct->gen_params, const_cast<char*>("boundary"), &b);
    if (b == nullptr || b->gvalue == nullptr) return nullptr;
    value = b->gvalue;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return value.empty() ? nullptr : value.c_str();
}

int print(osip_message_t* msg, char** dest, std::size_t* length, bool omit_route, bool raw) {
    if (dest == nullptr) return -1;
    *dest = nullptr;
    if (length != nullptr) *length = 0;
    if (msg == nullptr || msg->to == nullptr || msg->from == nullptr) return -1;
    // The cached text is taken only when its length is what it claims: a message copied by the
    // library carries its cache cut at the first zero byte (a raw body) but the full length.
    if (!raw && msg->message_property == 1 && !omit_route && msg->message != nullptr &&
        std::strlen(msg->message) == msg->message_length) {
        char* copy = static_cast<char*>(osip_malloc(msg->message_length + 1));
        if (copy == nullptr) return -1;
        std::memcpy(copy, msg->message, msg->message_length);
        copy[msg->message_length] = '\0';
        *dest = copy;
        if (length != nullptr) *length = msg->message_length;
        return 0;
    }
    drop_cache(msg);
    std::string out;
    out.reserve(4000);
    if (!start_line(msg, out)) return -1;
    out += "\r\n";
    if (!headers(msg, out, omit_route)) return -1;
    bool has_body = osip_list_size(&msg->bodies) > 0;
    out += "Content-Length: ";
    std::size_t field = out.size();
    out += has_body ? std::string(placeholder_width, ' ') : std::string("0");
    out += "\r\n\r\n";
    std::size_t body_start = out.size();
    if (has_body) {
        // Parts are delimited by the Content-Type's boundary when the message is multipart,
        // else by "++" when the message has a Mime-Version.
        std::string delim = "--++";
        bool mime = msg->mime_version != nullptr && !raw;
        const char* boundary = multipart_boundary(msg);
        // Between multipart delimiters (RFC 2046) the line end before a delimiter belongs to
        // the delimiter and a part without headers begins with the empty line that ends them.
        bool multipart = false;
        if (boundary != nullptr && !raw) {
            delim = std::string("--") + boundary;
            mime = true;
            multipart = true;
        }
        const std::string before = multipart ? "\r\n" : "";
        for (int i = 0; !osip_list_eol(&msg->bodies, i); ++i) {
            auto* body = static_cast<osip_body_t*>(osip_list_get(&msg->bodies, i));
            if (raw) {
                if (body->body == nullptr) return -1;
                out.append(body->body, body->length);
                break;
            }
            if (mime) out += (i > 0 ? before : "") + delim + "\r\n";
            if (multipart && body->content_type == nullptr && osip_list_size(body->headers) == 0)
                out += "\r\n";
            char* t = nullptr;
            std::size_t n = 0;
            if (osip_body_to_str(body, &t, &n) != 0 || t == nullptr) return -1;
            out.append(t, n);
            osip_free(t);
        }
        if (mime) out += before + delim + "--\r\n";
        std::string num = std::to_string(out.size() - body_start);
        if (num.size() > placeholder_width) return -1;  // does not fit the Content-Length field
        out.replace(field + placeholder_width - num.size(), num.size(), num);
    }
    return finish(msg, out, dest, length);
}

struct reason {
    int code;
    const char* text;
};

constexpr reason reasons1[] = {{100, "Trying"},
                               {180, "Ringing"},
                               {181, "Call Is Being Forwarded"},
                               {182, "Queued"},
                               {183, "Session Progress"}};
constexpr reason reasons2[] = {{200, "OK"}, {202, "Accepted"}};
constexpr reason reasons3[] = {{300, "Multiple Choices"},
                               {301, "Moved Permanently"},
                               {302, "Moved Temporarily"},
                               {305, "Use Proxy"},
                               {380, "Alternative Service"}};
constexpr reason reasons4[] = {{400, "Bad Request"},
                               {401, "Unauthorized"},
                               {402, "Payment Required"},
                               {403, "Forbidden"},
                               {404, "Not Found"},
                               {405, "Method Not Allowed"},
                               {406, "Not Acceptable"},
                               {407, "Proxy Authentication Required"},
                               {408, "Request Timeout"},
                               {409, "Conflict"},
                               {410, "Gone"},
                               {411, "Length Required"},
                               {413, "Request Entity Too Large"},
                               {414, "Request-URI Too Large"},
                               {415, "Unsupported Media Type"},
                               {416, "Unsupported Uri Scheme"},
                               {420, "Bad Extension"},
                               {423, "Interval Too Short"},
                               {480, "Temporarily not available"},
                               {481, "Call Leg/Transaction Does Not Exist"},
                               {482, "Loop Detected"},
                               {483, "Too Many Hops"},
                               {484, "Address Incomplete"},
                               {485, "Ambiguous"},
                               {486, "Busy Here"},
                               {487, "Request Cancelled"},
                               {488, "Not Acceptable Here"},
                               {489, "Bad Event"}};
constexpr reason reasons5[] = {{500, "Internal Server Error"}, {501, "Not Implemented"},
                               {502, "Bad Gateway"},           {503, "Service Unavailable"},
                               {504, "Gateway Time-out"},      {505, "SIP Version not supported"}};
constexpr reason reasons6[] = {{600, "Busy Everywhere"},
                               {603, "Decline"},
                               {604, "Does not exist anywhere"},
                               {606, "Not Acceptable"}};

template <std::size_t N>
const char* find_reason(const reason (&table)[N], int code) {
    for (const auto& r : table)
        if (r.code == code) return r.text;
    return nullptr;
}

}  // namespace

extern "C" {

int osip_message_to_str_route_len(osip_message_t* msg, char** dest, std::size_t* length,
                                  int omit_route) {
    return print(msg, dest, length, omit_route != 0, false);
}

int osip_message_to_str_route(osip_message_t* msg, char** dest, int omit_route) {
    return print(msg, dest, nullptr, omit_route != 0, false);
}

int osip_message_to_str(osip_message_t* sip, char** dest, size_t* message_length) {
    return print(sip, dest, message_length, false, false);
}

int osip_message_to_str2_route_len(osip_message_t* msg, char** dest, std::size_t* length,
                                   int omit_route) {
    return print(msg, dest, length, omit_route != 0, true);
}

int osip_message_to_str2_route(osip_message_t* msg, char** dest, int omit_route) {
    return print(msg, dest, nullptr, omit_route != 0, true);
}

int osip_message_to_str2(osip_message_t* msg, char** dest) {
    return print(msg, dest, nullptr, false, true);
}

int osip_start_line_write(const osip_message_t* msg, char** dest) {
    if (dest == nullptr) return -1;
    *dest = nullptr;
    if (msg == nullptr) return -1;
    std::string out;
    if (!start_line(msg, out)) return -1;
    *dest = dup_bytes(out);
    return *dest == nullptr ? -1 : 0;
}

const char* osip_message_get_reason(int code) {
    switch (code / 100) {
        case 1:
            return find_reason(reasons1, code);
        case 2:
            return find_reason(reasons2, code);
        case 3:
            return find_reason(reasons3, code);
        case 4:
            return find_reason(reasons4, code);
        case 5:
            return find_reason(reasons5, code);
        case 6:
            return find_reason(reasons6, code);
        default:
            return nullptr;
    }
}

int osip_message_get__property(const osip_message_t* sip) {
    return sip == nullptr ? -1 : sip->message_property;
}

int osip_message_force_update(osip_message_t* sip) {
    if (sip == nullptr) return -1;
    sip->message_property = 2;
    return 0;
}

}  // extern "C"

int osip_message_to_str(osip_message_t* msg, char** dest) {
    return print(msg, dest, nullptr, false, false);
}
