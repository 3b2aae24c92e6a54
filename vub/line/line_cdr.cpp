#include "vub/line/line_cdr.h"

#include <cstdio>
#include <span>

#include "vub/core/config.h"
#include "vub/core/scratch.h"
#include "vub/core/settings.h"
#include "vub/line/line_callctl.h"
#include "vub/line/line_ui.h"
#include "vub/phone/registration.h"
#include "vub/sipstack/dialog.h"

namespace {

constexpr size_t kNameMax = 255;

const PhoneCall* call_with_dialog(const line* l) {
    const PhoneCall* c = l != nullptr ? current_call_of(*l) : nullptr;
    return c != nullptr && c->dialog != nullptr ? c : nullptr;
}

// Text after the first double quote up to the next one (or the end); the whole text when it
// has no quote.
std::string unquoted(const char* text) {
    std::string s = text != nullptr ? text : "";
    const size_t open = s.find('"');
    if (open != std::string::npos) {
        const size_t close = s.find('"', open + 1);
        s = s.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    }
    if (s.size() > kNameMax) s.resize(kNameMax);
    return s;
}

struct busy_text {
    int status;
    const char* text;
};
const busy_text ict_4xx_err[] = {
    {404, "VACANT NUMBER"},
    {408, "NO ANSWER"},
    {484, "PARTIAL DIAL"},
    {0, nullptr},
};

}  // namespace

int get_line_id(const line* l) {
    if (l == nullptr) return -1;
    if (gi_mul_svr != 0) {
        const auto* a = static_cast<const RegAccount*>(l->account);
        return a != nullptr ? a->id - 1 : -1;
    }
    if (gi_mul_num != 0) {
        const PhoneCall* c = current_call_of(*l);
        return c != nullptr && c->contact != nullptr ? c->contact->index + 1 : -1;
    }
    return -1;
}

std::string call_get_user_name(const PhoneCall* call) {
    if (call == nullptr || call->dialog == nullptr) return {};
    const osip_to_t* r = call->dialog->remote_uri;
    if (r == nullptr || r->url == nullptr || r->url->username == nullptr) return {};
    return r->url->username;
}

std::string call_get_display_name(const PhoneCall* call) {
    if (call == nullptr || call->dialog == nullptr) return {};
    const osip_to_t* r = call->dialog->remote_uri;
    if (r == nullptr || r->displayname == nullptr) return {};
    return unquoted(r->displayname);
}

std::string line_get_user_name(const line* l) {
    if (const PhoneCall* c = call_with_dialog(l)) {
        if (!c->pai_user.empty()) return c->pai_user;
        if (!c->rpid_name.empty()) return c->rpid_name;
        return call_get_user_name(c);
    }
    return l != nullptr ? l->dial_number : std::string();
}

std::string line_get_display_name(const line* l) {
    const PhoneCall* c = call_with_dialog(l);
    if (c == nullptr) return {};
    if (!c->pai_display.empty()) return c->pai_display.substr(0, kNameMax);
    return call_get_display_name(c);
}

const char* build_cdr_1(const line* l, const char* direction, const char* number, const char* name,
                        long start, long duration) {
    if (gs_buffer_init() != 0) return "";
    auto* buf = reinterpret_cast<char*>(gs_buffer);
    const int id = get_line_id(l);
    if (id != -1)
        std::snprintf(buf, GS_BUFFER_SIZE, "CDR %s #%d%s \"%s\" %ld %ld", direction, id, number,
                      name, start, duration);
    else
        std::snprintf(buf, GS_BUFFER_SIZE, "CDR %s %s \"%s\" %ld %ld", direction, number, name,
                      start, duration);
    return buf;
}

void line_report_cdr(line* l, bool incoming, const std::string& number, const std::string& name,
                     long start, long duration) {
    if (gi_old_ui == 0) {
        const char* text =
            build_cdr_1(l, incoming ? "I" : "O", number.c_str(), name.c_str(), start, duration);
        if (text[0] != '\0') line_ui_cmd(l, text);
    } else if (gi_old_ui == 2) {
        if (gs_buffer_init() != 0) return;
        auto* buf = reinterpret_cast<char*>(gs_buffer);
        build_cdr(std::span<char>(buf, GS_BUFFER_SIZE), incoming ? "IN" : "OUT", number.c_str(),
                  name.c_str(), start, duration);
        line_ui_cmd(l, buf);
    }
}

bool call_is_incoming(const PhoneCall* call) {
    return call != nullptr && call->dialog != nullptr && call->dialog->type == CALLEE;
}

int report_used_alias_state(line* l, const char* word, const std::string& user) {
    if (l == nullptr || (gi_mul_svr == 0 && gi_mul_num == 0)) return 0;
    const PhoneCall* c = current_call_of(*l);
    if (c == nullptr) return 0;
    int n = -1;
    if (gi_mul_svr != 0) {
        if (c->alias == nullptr) return 0;
        n = c->alias->id - 1;
    } else {
        if (c->contact == nullptr) return 0;
        n = c->contact->index + 1;
    }
    if (gi_cs_phone != 0) {
        const char* id =
            c->dialog != nullptr && c->dialog->call_id != nullptr ? c->dialog->call_id : "";
        return line_ui_cmdf(l, "LINE%d %s %s,%s", n, word, user.c_str(), id);
    }
    return line_ui_cmdf(l, "LINE%d %s %s", n, word, user.c_str());
}

const char* busy_display(const line* l) {
    for (const busy_text* b = ict_4xx_err; b->status != 0; ++b)
        if (l != nullptr && b->status == l->failure_status) return b->text;
    return "LINE BUSY";
}

call_detail line_finish_call(line* l, PhoneCall* call) {
    call_detail d;
    if (call != nullptr) call->end_time = line_now();
    d.number = line_get_user_name(l);
    d.name = line_get_display_name(l);
    d.incoming = call_is_incoming(call);
    if (call != nullptr) {
        d.start = call->start_time;
        d.duration = call->end_time - call->start_time;
    }
    return d;
}

void line_far_end_words(line* l, const call_detail& d) {
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "bz");
        line_ui_cmd(l, "display CALL END");
        line_report_cdr(l, d.incoming, d.number, d.name, d.start, d.duration);
    } else if (gi_old_ui == 1) {
        line_ui_cmd(l, "REASON CALLEND");
        line_ui_cmd(l, "hu");
    } else {
        line_report_cdr(l, d.incoming, d.number, d.name, d.start, d.duration);
    }
}

void line_hang_up_words(line* l, const call_detail& d) {
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "idle");
        line_show_pending_call(l);
        line_report_cdr(l, d.incoming, d.number, d.name, d.start, d.duration);
    } else if (gi_old_ui == 2) {
        line_report_cdr(l, d.incoming, d.number, d.name, d.start, d.duration);
        line_show_pending_call(l);
    }
}
