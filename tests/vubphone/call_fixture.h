// A phone with one group (one line, one account with number 1001), a call in a dialog, and the
// print / parse-back helpers of the call request tests.
#pragma once

#include <gtest/gtest.h>
#include <osipparser2/osip_port.h>

#include <memory>
#include <string>

#include "vub/core/settings.h"
#include "vub/phone/callmsg.h"
#include "vub/phone/callobj.h"
#include "vub/phone/resend.h"
#include "vub/sipstack/message.h"

namespace calltest {

inline std::string print(osip_message_t* m) {
    char* s = nullptr;
    if (osip_message_to_str(m, &s) != 0 || s == nullptr) return {};
    std::string out = s;
    osip_free(s);
    return out;
}

// The message printed and parsed again, as a peer would read it.
inline message_ptr wire(osip_message_t* m) {
    sipstack::ensure_parser_table();
    const std::string text = print(m);
    EXPECT_FALSE(text.empty());
    osip_message_t* back = nullptr;
    osip_message_init(&back);
    EXPECT_EQ(osip_message_parse(back, text.c_str()), 0) << text;
    return message_ptr(back);
}

inline std::string header(osip_message_t* m, const char* name, int pos = 0) {
    osip_header_t* h = nullptr;
    if (osip_message_header_get_byname(m, name, pos, &h) < 0 || h == nullptr) return "<none>";
    return h->hvalue != nullptr ? h->hvalue : "";
}

template <class T, int (*Fn)(const T*, char**)>
std::string text_of(const T* v) {
    if (v == nullptr) return "<none>";
    char* s = nullptr;
    if (Fn(v, &s) != 0 || s == nullptr) return "<bad>";
    std::string out = s;
    osip_free(s);
    return out;
}
inline std::string from_text(const osip_from_t* f) {
    return text_of<osip_from_t, osip_from_to_str>(f);
}
inline std::string to_text(const osip_to_t* t) {
    return text_of<osip_to_t, osip_to_to_str>(t);
}
inline std::string uri_text(const osip_uri_t* u) {
    return text_of<osip_uri_t, osip_uri_to_str>(u);
}
inline std::string cseq_text(const osip_message_t* m) {
    return text_of<osip_cseq_t, osip_cseq_to_str>(m->cseq);
}
inline std::string via_text(osip_message_t* m, int pos = 0) {
    return text_of<osip_via_t, osip_via_to_str>(
        static_cast<osip_via_t*>(osip_list_get(&m->vias, pos)));
}
inline std::string route_text(osip_message_t* m, int pos) {
    return text_of<osip_route_t, osip_route_to_str>(
        static_cast<osip_route_t*>(osip_list_get(&m->routes, pos)));
}
inline std::string contact_text(osip_message_t* m) {
    return text_of<osip_contact_t, osip_contact_to_str>(
        static_cast<osip_contact_t*>(osip_list_get(&m->contacts, 0)));
}

class CallFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_reset_defaults();
        sipstack::ensure_parser_table();
        reg.public_addr = "192.0.2.10:5060";
        auto group = std::make_unique<PhoneGroup>();
        auto acc = std::make_unique<RegAccount>();
        acc->server = "reg.example.org";
        acc->domain = "example.org";
        acc->proxy = "proxy.example.org";
        acc->reg_state = REG_REGISTERED;
        auto c = std::make_unique<RegContact>();
        c->dial_digits = "1001";
        number = c.get();
        acc->contacts.push_back(std::move(c));
        account = acc.get();
        group->accounts.push_back(std::move(acc));
        group->lines.push_back(std::make_unique<line>());
        ln = group->lines.back().get();
        accounts.groups.push_back(std::move(group));
        phone.reg = &reg;
        phone.accounts = &accounts;
        call_init(call, ln);
    }
    void TearDown() override {
        ln->current_call = nullptr;
        call_release(call);
        settings_reset_defaults();
    }

    // A dialog as the stack keeps it: Call-ID, both addresses with tags, the peer's target.
    void make_dialog(int type, int local_cseq, int remote_cseq) {
        auto* d = new osip_dialog_t;
        osip_list_init(&d->route_set);
        d->call_id = osip_strdup("c1@192.0.2.10");
        d->type = type;
        d->local_cseq = local_cseq;
        d->remote_cseq = remote_cseq;
        osip_to_init(&d->remote_uri);
        osip_to_parse(d->remote_uri, "<sip:2002@peer.example.org>;tag=rt1");
        osip_from_init(&d->local_uri);
        osip_from_parse(d->local_uri, "<sip:1001@example.org>;tag=lt1");
        osip_contact_init(&d->remote_contact_uri);
        osip_contact_parse(d->remote_contact_uri, "<sip:2002@198.51.100.7:5062>");
        call.dialog = d;
        ln->current_call = &call;
    }
    void add_route(const char* text) {
        osip_route_t* r = nullptr;
        osip_route_init(&r);
        ASSERT_EQ(osip_route_parse(r, text), 0);
        osip_list_add(&call.dialog->route_set, r, -1);
    }

    RegPhone reg;
    PhoneAccounts accounts;
    CallPhone phone;
    RegAccount* account = nullptr;
    RegContact* number = nullptr;
    line* ln = nullptr;
    PhoneCall call;
};

}  // namespace calltest
