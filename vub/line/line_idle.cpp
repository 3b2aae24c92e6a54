// A line on hook: registered, unregistered, starting or refused, logged out or reported broken.
// These handlers tell the UI peer about registration, take a held call that offers itself
// again, and log the group's accounts out and in.
#include <cstdio>
#include <string>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_callctl.h"
#include "vub/line/line_cdr.h"
#include "vub/line/line_handlers.h"
#include "vub/line/line_state_report.h"
#include "vub/line/line_ui.h"
#include "vub/phone/callmsg.h"
#include "vub/phone/phone.h"
#include "vub/phone/registration.h"
#include "vub/phone/sipphone.h"

namespace {

PhoneGroup* group_of_line(line* l) {
    CallOut* co = line_callout(l);
    if (co == nullptr || co->accounts == nullptr) return nullptr;
    return call_group_of_line(*co->accounts, *l);
}

}  // namespace

int on_idle_lue_hook_on(line* l) {
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "dial");
        line_ui_cmd(l, "dl");
    } else if (gi_old_ui == 1) {
        line_ui_cmd(l, "dl");
    }
    return 0;
}

int on_idle_lne_disconnect(line* l) {
    if (gi_old_ui == 0)
        line_ui_cmd(l, "RSIP");
    else if (gi_old_ui == 1)
        line_ui_cmd(l, "FAIL");
    return 0;
}

int on_idle_error_lne_connect(line* l) {
    if (gi_old_ui == 0) {
        const RegAccount* registered = nullptr;
        if (PhoneGroup* g = group_of_line(l)) {
            for (const auto& a : g->accounts) {
                if (a->reg_state == REG_REGISTERED) {
                    registered = a.get();
                    break;
                }
            }
        }
        if (registered != nullptr)
            line_ui_cmdf(l, "SVRD%d", registered->id);
        else
            line_ui_cmd(l, "SVRD");
    } else if (gi_old_ui == 1) {
        line_ui_cmd(l, "LOGIN");
    }
    return 0;
}

int on_idle_lne_connect(line* l) {
    return on_idle_error_lne_connect(l);
}

int on_idle_error_lne_auth(line* l) {
    if (gi_old_ui == 0) line_ui_cmd(l, "AUTH");
    return 0;
}

int on_idle_error_lne_reauth(line* l) {
    if (gi_old_ui == 0) line_ui_cmd(l, "REAUTH");
    return 0;
}

int on_idle_error_lne_errid(line* l) {
    if (gi_old_ui == 0) line_ui_cmd(l, "ERRID");
    return 0;
}

int on_registry_fail(line*) {
    return 0;
}

int on_hw_fail(line*) {
    return 0;
}

int on_idle_error_lue_hook_on(line* l) {
    // Peer to peer, a line dials without registration.
    if (gi_p2p != 0) return on_idle_lue_hook_on(l);
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "idle");
        line_ui_cmd(l, "bz");
    } else if (gi_old_ui == 1) {
        line_ui_cmd(l, "hu");
    } else {
        std::snprintf(l->state_text, sizeof l->state_text, "reason: NOT LOGIN\n");
    }
    return 0;
}

int on_idle_lne_refresh(line* l) {
    return line_show_pending_call(l);
}

int on_idle_lne_local_ring(line* l) {
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "rg1");
        line_ui_cmd(l, "display TRANSFER FAILED");
    }
    return 0;
}

int on_idle_lne_retrieve(line* l) {
    kdebug("retrieving call");
    const std::string user = line_get_user_name(l);
    if (gi_old_ui == 0) {
        line_ui_cmdf(l, "SCRI PICK UP TO RECONNECT %s", user.c_str());
        line_ui_cmd(l, "lchold");
    } else if (gi_old_ui == 2) {
        const std::string name = line_get_display_name(l);
        std::snprintf(l->state_text, sizeof l->state_text, "number: %s\nname: %s\n", user.c_str(),
                      name.c_str());
    }
    line_timer_rearm(l, unanswer_exp, line_incoming_call_noresponse_timeout);
    return 0;
}

int on_idle_lue_logout(line* l) {
    auto* sp = dynamic_cast<SipPhone*>(line_app(l)->phone);
    PhoneGroup* g = sp != nullptr ? call_group_of_line(sp->accounts(), *l) : nullptr;
    if (g != nullptr) sp->unregister_group(*g);
    return 0;
}

int on_logout_lue_login(line* l) {
    auto* sp = dynamic_cast<SipPhone*>(line_app(l)->phone);
    PhoneGroup* g = sp != nullptr ? call_group_of_line(sp->accounts(), *l) : nullptr;
    if (g != nullptr) sp->register_group(*g);
    line_ui_cmd(l, "login");
    return 0;
}

// The retrieve key on an idle line takes back a call held on it. When there is none to take
// back (or taking it fails) the key is refused and the line stays idle: a line in LS_CONNECTED
// without a call would have nothing to talk on and nothing to hang up.
int on_idle_lue_retrieve(line* l) {
    if (gi_old_ui == 1 || l->calls.empty()) return -1;
    line_ui_cmd(l, "dial");
    return on_dial_lue_hold(l);
}
