#include "vub/phone/calltransfer.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_ctsession.h"
#include "vub/line/line_events.h"
#include "vub/line/line_sdp.h"
#include "vub/phone/callin_read.h"
#include "vub/phone/callmedia.h"
#include "vub/phone/callmsg.h"
#include "vub/phone/callobj.h"
#include "vub/phone/callops.h"
#include "vub/phone/dialto.h"
#include "vub/phone/incall_send.h"

namespace {

std::string trim(std::string s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

const char* tag_of(const osip_dialog_t* d, bool local) {
    const char* t = local ? d->local_tag : d->remote_tag;
    return t != nullptr ? t : "";
}

}  // namespace

ReplacesValue replaces_parse(const char* value) {
    ReplacesValue r;
    if (value == nullptr) return r;
    const std::string text = value;
    size_t pos = text.find(';');
    r.call_id = trim(text.substr(0, pos));
    while (pos != std::string::npos) {
        const size_t next = text.find(';', pos + 1);
        const std::string param = trim(
            text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
        pos = next;
        const size_t eq = param.find('=');
        const std::string name = trim(param.substr(0, eq));
        const std::string val = eq == std::string::npos ? "" : trim(param.substr(eq + 1));
        if (strcasecmp(name.c_str(), "to-tag") == 0)
            r.to_tag = val;
        else if (strcasecmp(name.c_str(), "from-tag") == 0)
            r.from_tag = val;
        else if (strcasecmp(name.c_str(), "early-only") == 0)
            r.early_only = true;
    }
    r.ok = !r.call_id.empty() && !r.to_tag.empty() && !r.from_tag.empty();
    return r;
}

int replaces_match(const PhoneCall* call, const char* value) {
    if (call == nullptr || call->dialog == nullptr || call->dialog->call_id == nullptr) return 1;
    const ReplacesValue r = replaces_parse(value);
    if (!r.ok) return 1;
    const osip_dialog_t* d = call->dialog;
    return r.call_id == d->call_id && r.to_tag == tag_of(d, true) && r.from_tag == tag_of(d, false)
               ? 0
               : 1;
}

PhoneCall* phone_search_call_by_replaces(const PhoneGroup& group, const char* value) {
    for (const auto& l : group.lines) {
        if (PhoneCall* c = current_call_of(*l); replaces_match(c, value) == 0) return c;
        for (void* p : l->calls)
            if (auto* c = static_cast<PhoneCall*>(p); replaces_match(c, value) == 0) return c;
    }
    return nullptr;
}

std::string replaces_value_of(const PhoneCall& call) {
    const osip_dialog_t* d = call.dialog;
    if (d == nullptr || d->call_id == nullptr) return {};
    return std::string(d->call_id) + ";to-tag=" + tag_of(d, false) + ";from-tag=" + tag_of(d, true);
}

int sipfrag_status(const char* body, size_t length) {
    if (body == nullptr) return -1;
    std::string text(body, length);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\r' || text.front() == '\n'))
        text.erase(0, 1);
    if (text.size() < 8 || strncasecmp(text.c_str(), "SIP/2.0", 7) != 0) return -1;
    size_t p = 7;
    if (p >= text.size() || text[p] != ' ') return -1;
    while (p < text.size() && text[p] == ' ') ++p;
    int code = 0, digits = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9' && digits < 4) {
        code = code * 10 + (text[p++] - '0');
        ++digits;
    }
    if (digits != 3 || (p < text.size() && text[p] != ' ' && text[p] != '\r' && text[p] != '\n'))
        return -1;
    return code >= 100 && code <= 699 ? code : -1;
}

void ct_notify_received(PhoneAccounts& accounts, osip_message_t* notify) {
    CtSession* s = accounts.search_ct_session_by_dialog_uas(notify);
    if (s == nullptr) {
        kdebug("no transfer session found!");
        return;
    }
    kdebug("NOTIFY method find ct_session!");
    if (s->kind != CT_SESSION_REFER || s->first_call == nullptr ||
        s->first_call->dialog == nullptr ||
        osip_dialog_match_as_uas(s->first_call->dialog, notify) != 0)
        return;
    kdebug("NOTIFY method match dialog!");
    osip_body_t* body = nullptr;
    if (osip_message_get_body(notify, 0, &body) < 0 || body == nullptr || body->body == nullptr) {
        kdebug("no body!");
        return;
    }
    const int status = sipfrag_status(body->body, body->length);
    if (status == 200) {
        kdebug("status code is 200! transfer success!");
        ct_session_post(s, CTE_NOTIFY_SUCCESS);
    } else if (status >= 400 && status <= 499) {
        kdebug("status code is 4xx! transfer failed!");
        ct_session_post(s, CTE_NOTIFY_FAILED);
    }
}

bool ct_refer_answered(PhoneAccounts& accounts, osip_message_t* response) {
    if (response == nullptr) return false;
    CtSession* s = accounts.search_ct_session_by_dialog_uac(response);
    if (s == nullptr || s->kind != CT_SESSION_REFER) return false;
    const int status = response->status_code;
    if (status >= 200 && status <= 299) return ct_session_post(s, CTE_REFER_SUCCESS), true;
    if (status >= 400) return ct_session_post(s, CTE_REFER_FAILED), true;
    return false;
}

void refer_answer_received(PhoneAccounts& accounts, osip_message_t* response) {
    if (response == nullptr || ct_refer_answered(accounts, response)) return;
    PhoneCall* call = accounts.search_call_by_dialog_uac(response);
    if (call == nullptr || call->owner == nullptr) return;
    line* l = call->owner;
    const int status = response->status_code;
    if (status >= 200 && status <= 299) {
        if (gi_omode == 2 && current_call_of(*l) == call) line_post(l, LNE_SUCCESS);
    } else if (status >= 400) {
        line_post(l, LNE_FAIL);
    }
}

int phone_refer(CallOut& co, PhoneCall* call, std::string& target, const char* replaces,
                const char* request_target) {
    if (call == nullptr) return -1;
    // A target that is no address loses the account selector of the multi-account modes.
    osip_to_t* to = dial_to_parse(target, [](std::string& text) {
        if (!text.empty() && text[0] == '#' && (gi_mul_svr != 0 || gi_mul_num != 0))
            text.erase(0, std::min<size_t>(2, text.size()));
    });
    if (to == nullptr) return -1;
    if (osip_to_get_url(to)->username == nullptr) {
        kdebug("no host");
        const std::string proxy = call->alias != nullptr ? call->alias->proxy : std::string();
        const std::string text = dial_to_number_at(to, proxy, false);
        kdebug("url=%s", text.c_str());
    }
    if (replaces != nullptr && *replaces != '\0')
        osip_uri_uheader_add(to->url, osip_strdup("Replaces"), osip_strdup(replaces));
    osip_message_t* msg = nullptr;
    const int built = build_refer_msg(&msg, co.msgs, call, to, request_target);
    osip_to_free(to);
    if (built != 0 || msg == nullptr) {
        kdebug("build refer message error!");
        return -1;
    }
    incall_copy_auth(*call, msg);
    return incall_start_client(co, NICT, msg) != nullptr ? 0 : -1;
}

int phone_transfer_invite(CallOut& co, line& l, const std::string& refer_to) {
    osip_to_t* to = nullptr;
    osip_to_init(&to);
    if (osip_to_parse(to, refer_to.c_str()) != 0 || osip_to_get_url(to) == nullptr ||
        osip_to_get_url(to)->host == nullptr) {
        osip_to_free(to);
        return -1;
    }
    RegAccount* account =
        co.accounts != nullptr ? call_account_of_line(*co.accounts, l, false) : nullptr;
    if (account == nullptr) {
        osip_to_free(to);
        return -1;
    }
    osip_uri_t* uri = osip_to_get_url(to);
    // A target without user is a number at the server the account registers with.
    const std::string server = account->server;
    if (uri->username == nullptr) {
        kdebug("no host");
        // The Replaces header of the target stays with the new URI.
        dial_to_number_at(to, server, true);
    } else {
        kdebug("user = %s", uri->username);
        kdebug("host = %s", uri->host);
    }
    uri = osip_to_get_url(to);
    for (int i = 0; !osip_list_eol(&uri->url_headers, i); ++i) {
        auto* h = static_cast<osip_uri_header_t*>(osip_list_get(&uri->url_headers, i));
        if (h != nullptr && h->gname != nullptr && strcasecmp(h->gname, "replaces") == 0)
            kdebug("%s:%s", h->gname, h->gvalue != nullptr ? h->gvalue : "");
    }
    PhoneCall* call = call_create(&l);
    if (call == nullptr) {
        osip_to_free(to);
        return -1;
    }
    call->alias = account;
    call->contact = !account->contacts.empty() ? account->contacts.front().get() : nullptr;
    if (RegContact* c = call->contact) ++c->call_count;
    osip_message_t* msg = nullptr;
    const int built = build_invite_msg(&msg, co.msgs, l, to, nullptr, nullptr, 0);
    osip_to_free(to);
    if (built != 0 || msg == nullptr) {
        kdebug("build invite message error!");
        call_destroy(call);
        return -1;
    }
    get_vos_key(msg, *call);
    kdebug("create call addr:%p", static_cast<void*>(call));
    if (PhoneCall* current = current_call_of(l)) phone_disable_media(*current);
    if (!co.open_media || co.open_media(call) != 0) {
        kdebug("open media error!");
        osip_message_free(msg);
        call_destroy(call);
        return -1;
    }
    call->local_sdp = line_create_sdp_with_call(&l, call);
    const std::string body = incall_sdp_text(call->local_sdp);
    if (body.empty()) {
        kdebug("create local sdp error!");
        osip_message_free(msg);
        if (co.close_media) co.close_media(call);
        call_destroy(call);
        return -1;
    }
    incall_set_body(msg, body, "application/sdp");
    incall_copy_auth(*call, msg);
    osip_transaction_t* tr = incall_start_client(co, ICT, msg);
    if (tr == nullptr) {
        if (co.close_media) co.close_media(call);
        call_destroy(call);
        return -1;
    }
    account->inv_trans = tr;
    call->inv_trans = tr;
    call->invite_msg = msg;
    // The INVITE is out: without a session (no memory) the new call has nobody to follow it
    // and is left to its transaction's answers, which find no call.
    if (ct_session_start(&l, CT_SESSION_REPLACES, current_call_of(l), call, CTS_CONNECTING) ==
        nullptr) {
        if (co.close_media) co.close_media(call);
        call_destroy(call);
    }
    return 0;
}
