#include "vub/phone/callin.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_sdp.h"
#include "vub/line/line_ui.h"
#include "vub/phone/answersdp.h"
#include "vub/phone/callanswer.h"
#include "vub/phone/callin_read.h"
#include "vub/phone/callmedia.h"
#include "vub/phone/callobj.h"
#include "vub/phone/callops.h"
#include "vub/phone/callout_phone.h"
#include "vub/phone/contacts.h"
#include "vub/phone/incall_send.h"
#include "vub/phone/reqin.h"
#include "vub/phone/sdputil.h"
#include "vub/phone/sipphone.h"

namespace {

constexpr int kLneCallIn = 26;  // line control's "call in" event

std::string caller_user(const PhoneCall* call) {
    if (call == nullptr || call->dialog == nullptr || call->dialog->remote_uri == nullptr ||
        call->dialog->remote_uri->url == nullptr ||
        call->dialog->remote_uri->url->username == nullptr)
        return {};
    return call->dialog->remote_uri->url->username;
}

// The ring pattern of an Alert-Info value: the number between '<' and '>', 1 when none.
int alert_pattern(const char* value) {
    std::string text = value;
    if (const size_t lt = text.find('<'); lt != std::string::npos) text.erase(0, lt + 1);
    if (const size_t gt = text.find('>'); gt != std::string::npos) text.resize(gt);
    kdebug("alert info: %s", text.c_str());
    const int n = std::atoi(text.c_str());
    return n != 0 ? n : 1;
}

// Why the offer cannot carry the call, or null. A host name in c= is looked up without waiting:
// only a name the resolver already knows to fail refuses the call now; one still unknown is
// judged when the call is answered.
const char* offer_refusal(const CallMediaEnv& env, sdp_message_t* offer) {
    if (const char* why = sdp_offer_unusable(offer)) return why;
    const char* addr = sdp_audio_address(offer);
    if (addr == nullptr) return nullptr;  // T.38 only
    in_addr a{};
    if (inet_pton(AF_INET, addr, &a) == 1) return nullptr;
    if (env.res != nullptr && resolver_failed(env.res, addr)) return "connection address unknown";
    uint32_t found = 0;
    sdp_c_addr_resolver(env, addr, &found, nullptr);
    return nullptr;
}

}  // namespace

void callin_drop(PhoneCall* call) {
    if (call == nullptr) return;
    if (line* l = call->owner) {
        if (l->current_call == call) l->current_call = nullptr;
        std::erase(l->calls, static_cast<void*>(call));
        for (void* s : l->ct_sessions) {
            auto* session = static_cast<CtSession*>(s);
            if (session->first_call == call) session->first_call = nullptr;
            if (session->second_call == call) session->second_call = nullptr;
        }
    }
    call_destroy(call);
}

PhoneCall* callin_replaced_call(PhoneGroup& group, const osip_message_t* invite) {
    const char* replaces = reqin_header(invite, "replaces");
    if (replaces == nullptr) return nullptr;
    for (auto& l : group.lines) {
        if (line_search_replaces(l->current_call, replaces, nullptr) == 0)
            return current_call_of(*l);
        for (void* c : l->calls)
            if (line_search_replaces(c, replaces, nullptr) == 0) return static_cast<PhoneCall*>(c);
    }
    return nullptr;
}

void callin_install(SipPhone& phone) {
    phone.incoming_call = [&phone](osip_transaction_t* tr, osip_message_t* invite,
                                   PhoneGroup& group, line& l, RegAccount* account, bool waiting) {
        return callin_invite(phone, tr, invite, group, l, account, waiting);
    };
}

int callin_invite(SipPhone& phone, osip_transaction_t* tr, osip_message_t* invite,
                  PhoneGroup& group, line& l, RegAccount* account, bool waiting) {
    // The line answers through the phone's call operations: they exist from the first call on.
    CallOut* co = phone_callout(&phone);
    const std::string user = reqin_uri_user(invite);
    PhoneCall* replaced = callin_replaced_call(group, invite);
    if (replaced != nullptr) kdebug("call exist!");

    PhoneCall* call = call_create(&l);
    if (call == nullptr) {
        kdebug("call create error!");
        return -1;
    }
    get_vos_key(invite, *call);
    get_remote_party_id(invite, *call);
    get_p_asserted_identity(invite, *call);
    get_remote_party_outband_dtmf_type(invite, *call);
    if (account != nullptr) {
        call->alias = account;
        call->contact = get_contact_by_dial_digits(group, *account, user, gi_user_type);
        if (!waiting && replaced == nullptr) l.account = account;
    } else if (gi_p2p != 0 && !group.accounts.empty()) {
        RegAccount* first = group.accounts.front().get();
        call->alias = first;
        call->contact = first->contacts.empty() ? nullptr : first->contacts.front().get();
        l.account = first;
    }
    if (call->contact != nullptr) ++call->contact->call_count;
    if (gi_gateway != 0 && (call->contact == nullptr || call->contact->dial_digits != user))
        call->called_number = user;

    // Every failure from here on takes the call (and its media once open) back.
    bool media_open = false;
    const auto fail = [&](int result) {
        if (media_open) phone_close_media(*call);
        callin_drop(call);
        return result;
    };
    const RegPhone& reg = phone.reg_phone();
    CallMediaEnv env = callin_media_env(&l);
    sdp_message_t* offer = nullptr;
    const int rc = get_sdp(invite, &offer);
    if (rc < 0) return fail(400);
    if (rc == 0) {
        if (const char* why = offer_refusal(env, offer)) {
            kdebug("offer refused: %s", why);
            sdp_message_free(offer);
            return fail(488);
        }
    } else {
        kdebug("call opening media...");
    }
    // A caller at this phone's own address: the channel's RTCP goes to the wildcard address
    // while it is opened.
    CallMediaEnv open_env = env;
    if (rc == 0) {
        const char* c_addr = sdp_message_c_addr_get(offer, -1, 0);
        const std::string& own = reg.public_addr;
        if (c_addr != nullptr && *c_addr != '\0' &&
            own.compare(0, std::strlen(c_addr), c_addr) == 0) {
            kdebug("Is is local address");
            open_env.server_addr.sin_addr.s_addr = INADDR_ANY;
        }
    }
    // qd finds the channel's own address by the route toward that RTCP address; where it
    // finds none the channel is opened the plain way.
    if (call_open_media(open_env, *call) != 0 &&
        (open_env.server_addr.sin_addr.s_addr == env.server_addr.sin_addr.s_addr ||
         call_open_media(env, *call) != 0)) {
        kdebug("open media error!");
        if (offer != nullptr) sdp_message_free(offer);
        return fail(606);
    }
    media_open = true;
    sdp_message_t* local = nullptr;
    if (rc == 0) {
        if (const int pt = get_sdp_payload_type(offer, "audio", "telephone-event"); pt >= 0) {
            call->dtmf_pt = pt;
            kdebug("dtmf payload type is %d", pt);
        }
        kdebug("INVITE have SDP");
        call->remote_sdp = offer;
        call->i_sdp_flag = 1;
        AnswerMedia media;
        media.user_agent = gs_line_sdp_vendor;
        if (call_answer_media(*call, media) == 0)
            local = call_create_local_sdp(*call, l, offer, l.sdp_ctx, media);
    } else {
        kdebug("INVITE non SDP");
        call->i_sdp_flag = 0;
        local = line_create_sdp_with_call(&l, call);
        if (local != nullptr)
            if (const int pt = get_sdp_payload_type(local, "audio", "telephone-event"); pt >= 0)
                call->dtmf_pt = pt;
    }
    if (local == nullptr) {
        kdebug("create local sdp error!");
        return fail(606);
    }
    call->local_sdp = local;

    // 100 Trying opens the dialog: its To tag is the dialog's local tag from now on.
    const RegAccount* named = reqin_alias_by_dial_digits(group, user);
    osip_message_t* trying = reqin_build(phone.accounts(), invite, 100, true, reg.user_agent,
                                         "build invite response error!");
    if (trying == nullptr) return fail(-1);
    callin_set_contact(trying, named, &group, reg);
    if (osip_dialog_init_as_uas(&call->dialog, invite, trying) != 0) {
        kdebug("dialog init error!");
        call->dialog = nullptr;
        osip_message_free(trying);
        return fail(-1);
    }
    osip_dialog_update_route_set_as_uas(call->dialog, invite);
    reqin_queue(tr, trying);
    call->inv_trans = tr;

    // Every later answer carries the dialog's tag.
    const auto in_dialog = [&](int status) -> osip_message_t* {
        osip_message_t* m = reqin_build(phone.accounts(), invite, status, false, reg.user_agent,
                                        "build invite response error!");
        if (m == nullptr) return nullptr;
        if (m->to != nullptr && call->dialog->local_tag != nullptr)
            osip_to_set_tag(m->to, osip_strdup(call->dialog->local_tag));
        callin_set_contact(m, named, &group, reg);
        return m;
    };
    const bool early = gi_early_media != 0 || (call->alias != nullptr && call->alias->early_media);
    osip_message_t* ring = in_dialog(early ? 183 : 180);
    if (ring == nullptr) return fail(-1);
    if (early) {
        if (const std::string body = incall_sdp_text(call->local_sdp); !body.empty())
            incall_set_body(ring, body, "application/sdp");
        phone_init_media(env, *call, 1, 0);
    }
    reqin_queue(tr, ring);
    l.ring_pattern = 1;

    if (replaced != nullptr && replaced->owner != nullptr &&
        current_call_of(*replaced->owner) == replaced && replaced->owner == &l) {
        // The new call takes the old one's place and is answered at once.
        if (co != nullptr) phone_bye(*co, replaced);
        l.current_call = call;
        if (co != nullptr) phone_connect(*co, l);
        call->start_time = static_cast<long>(std::time(nullptr));
        line_post(&l, REQIN_LNE_REFRESH);
        return 0;
    }
    if (replaced != nullptr && co != nullptr) {
        // The call to replace is not one the line talks on: it ends, and the new call comes
        // in as any other.
        phone_bye(*co, replaced);
        waiting = l.current_call != nullptr;
    }
    if (waiting) {
        const bool full =
            gi_pending_lbc != 0
                ? call->contact != nullptr && call->contact->call_count > gi_max_pending_call
                : static_cast<int>(l.calls.size()) >= gi_max_pending_call - 1;
        if (full) {
            // The refusal carries the tag of the 100 and 180 before it.
            if (osip_message_t* busy = in_dialog(486)) reqin_queue(tr, busy);
            return fail(0);
        }
        call->is_pending = 1;
        l.calls.push_back(call);
        if (gi_dispatch != 0 && call->alias != nullptr)
            line_ui_cmdf(&l, "PEND%d%s", call->alias->id - 1, caller_user(call).c_str());
        else
            line_post(&l, REQIN_LNE_REFRESH);
        return 0;
    }
    osip_alert_info_t* alert = nullptr;
    if (osip_message_get_alert_info(invite, 0, &alert) >= 0 && alert != nullptr) {
        char* text = nullptr;
        if (osip_call_info_to_str(alert, &text) == 0 && text != nullptr)
            l.ring_pattern = alert_pattern(text);
        osip_free(text);
    } else if (const char* value = reqin_header(invite, "Alert-Info")) {
        l.ring_pattern = alert_pattern(value);
    }
    l.current_call = call;
    line_post(&l, kLneCallIn);
    return 0;
}
