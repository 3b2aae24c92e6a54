// The requests of a call as a peer reads them: each is printed and parsed back before its
// start line, headers and counters are checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "call_fixture.h"
#include "platform/syscfg/syscfg.h"

using namespace calltest;

namespace {

message_ptr invite_to(CallFixture& f, const char* target, CallPhone& phone, line& l,
                      int anonymous = 0) {
    osip_to_t* to = nullptr;
    osip_to_init(&to);
    EXPECT_EQ(osip_to_parse(to, target), 0) << target;
    osip_message_t* m = nullptr;
    const int r = build_invite_msg(&m, phone, l, to, nullptr, nullptr, anonymous);
    osip_to_free(to);
    (void)f;
    EXPECT_EQ(r, 0);
    if (m == nullptr) return nullptr;
    message_ptr built(m);
    return wire(m);
}

}  // namespace

class InviteTest : public CallFixture {};

struct FromCase {
    const char* name;
    int proxy, cid_fw, anonymous, pmode;
    const char* calling;  // line's calling number
    const char* display;  // number's display name
    const char* from;     // the From without its tag
};

TEST_F(InviteTest, FromFollowsModeCallingNumberAndAnonymity) {
    const FromCase cases[] = {
        // Outside angle brackets user=phone is a parameter of the From itself.
        {"plain", 0, 0, 0, 0, "", "", "<sip:1001@example.org:5070>;user=phone"},
        {"display name", 0, 0, 0, 0, "", "Desk", "\"Desk\" <sip:1001@example.org:5070;user=phone>"},
        {"proxy mode", 1, 0, 0, 0, "", "", "<sip:1001@192.0.2.10:5060>"},
        {"proxy with calling number", 1, 1, 0, 0, "777", "", "\"777\" <sip:777@192.0.2.10:5060>"},
        {"calling number", 0, 1, 0, 0, "777", "", "\"777\" <sip:777@example.org:5070>"},
        {"calling number without cid-fw", 0, 0, 0, 0, "777", "",
         "<sip:1001@example.org:5070>;user=phone"},
        {"anonymous", 0, 0, 1, 0, "", "", "Anonymous <sip:anonymous@example.org>"},
        {"anonymous pmode 1", 0, 0, 1, 1, "", "", "Anonymous <sip:1001@example.org>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gi_proxy = c.proxy;
        gi_cid_fw_mode = c.cid_fw;
        gi_pmode = c.pmode;
        ln->rpid = c.calling;
        number->display_name = c.display;
        message_ptr m = invite_to(*this, "<sip:2002@10.0.0.5:5070>", phone, *ln, c.anonymous);
        ASSERT_TRUE(m);
        osip_generic_param_t* tag = nullptr;
        ASSERT_EQ(osip_from_get_tag(m->from, &tag), 0);
        ASSERT_NE(tag->gvalue, nullptr);
        std::string from = from_text(m->from);
        from = from.substr(0, from.find(";tag="));
        EXPECT_EQ(from, c.from);
    }
}

TEST_F(InviteTest, CallingNumberGoesIntoRemotePartyIdAndContact) {
    gi_cid_fw_mode = 1;
    ln->rpid = "777";
    message_ptr m = invite_to(*this, "<sip:2002@10.0.0.5>", phone, *ln);
    ASSERT_TRUE(m);
    EXPECT_EQ(header(m.get(), "remote-party-id"),
              "\"777\" <sip:777@example.org>;party=calling;screen=no;privacy=off");
    EXPECT_EQ(contact_text(m.get()), "<sip:777@192.0.2.10:5060>");
}

TEST_F(InviteTest, RequestUriViaCSeqAndFixedHeaders) {
    message_ptr a = invite_to(*this, "\"Bob\" <sip:2002@10.0.0.5:5070;x=1>;tag=zz", phone, *ln);
    // A number dialled without host: a To whose URI has a user only.
    osip_to_t* bare = nullptr;
    osip_to_init(&bare);
    osip_uri_init(&bare->url);
    osip_uri_set_scheme(bare->url, osip_strdup("sip"));
    osip_uri_set_username(bare->url, osip_strdup("2002"));
    osip_message_t* made = nullptr;
    ASSERT_EQ(build_invite_msg(&made, phone, *ln, bare, nullptr, nullptr, 0), 0);
    osip_to_free(bare);
    message_ptr built(made);
    message_ptr b = wire(made);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(uri_text(a->req_uri), "sip:2002@10.0.0.5:5070;transport=udp");
    // Without a host the account's proxy takes its place.
    EXPECT_EQ(uri_text(b->req_uri), "sip:2002@proxy.example.org;transport=udp");
    EXPECT_EQ(to_text(b->to), "<sip:2002@proxy.example.org>");
    // The To keeps only the URI's user, host and port.
    EXPECT_EQ(to_text(a->to), "<sip:2002@10.0.0.5:5070>");
    EXPECT_EQ(cseq_text(a.get()), "2 INVITE");
    EXPECT_EQ(cseq_text(b.get()), "3 INVITE");
    const std::string via = via_text(a.get());
    EXPECT_EQ(via.rfind("SIP/2.0/UDP 192.0.2.10:5060;rport;branch=z9hG4bK", 0), 0u) << via;
    EXPECT_NE(via_text(a.get()), via_text(b.get()));
    EXPECT_NE(std::string(a->call_id->number), b->call_id->number);
    EXPECT_STREQ(a->call_id->host, "192.0.2.10");
    EXPECT_EQ(header(a.get(), "max-forwards"), "30");
    EXPECT_EQ(header(a.get(), "user-agent"), "KOR SIP");
    std::string allowed;
    for (int i = 0; !osip_list_eol(&a->allows, i); ++i) {
        auto* v = static_cast<osip_allow_t*>(osip_list_get(&a->allows, i));
        allowed += std::string(allowed.empty() ? "" : ",") + v->value;
    }
    EXPECT_EQ(allowed,
              "INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY,REFER,REGISTER,MESSAGE,INFO,SUBSCRIBE");
    EXPECT_EQ(header(a.get(), "remote-party-id"), "<none>");
    EXPECT_EQ(contact_text(a.get()), "<sip:1001@192.0.2.10:5060>");
    EXPECT_EQ(osip_list_size(&a->routes), 0);
    EXPECT_EQ(header(a.get(), "mac"), "<none>");
}

TEST_F(InviteTest, ChosenNumberServesOneInviteOnly) {
    gs_dial_digits = "1555";
    message_ptr first = invite_to(*this, "<sip:2002@10.0.0.5>", phone, *ln);
    message_ptr second = invite_to(*this, "<sip:2002@10.0.0.5>", phone, *ln);
    ASSERT_TRUE(first && second);
    EXPECT_STREQ(first->from->url->username, "1555");
    EXPECT_STREQ(second->from->url->username, "1001");
    EXPECT_TRUE(gs_dial_digits.empty());
}

TEST_F(InviteTest, ReplacesUriHeaderBecomesHeaderAndOutboundProxyRoutes) {
    account->outbound_proxy = "obp.example.org:5080";
    message_ptr m =
        invite_to(*this, "<sip:2002@10.0.0.5?Replaces=abc%40host%3Bto-tag%3D1>", phone, *ln);
    ASSERT_TRUE(m);
    EXPECT_EQ(header(m.get(), "replaces"), "abc@host;to-tag=1");
    EXPECT_EQ(route_text(m.get(), 0), "<sip:obp.example.org:5080;lr>");
    EXPECT_EQ(uri_text(m->req_uri), "sip:2002@10.0.0.5:5060;transport=udp");
}

TEST_F(InviteTest, ChallengedInviteKeepsCallIdAndFrom) {
    osip_message_t* first = nullptr;
    osip_to_t* to = nullptr;
    osip_to_init(&to);
    ASSERT_EQ(osip_to_parse(to, "<sip:2002@10.0.0.5>"), 0);
    ASSERT_EQ(build_invite_msg(&first, phone, *ln, to, nullptr, nullptr, 0), 0);
    message_ptr a(first);
    osip_message_t* again = nullptr;
    ASSERT_EQ(build_invite_msg(&again, phone, *ln, to, a->call_id, a->from, 0), 0);
    message_ptr b(again);
    osip_to_free(to);
    EXPECT_EQ(from_text(a->from), from_text(b->from));
    EXPECT_STREQ(a->call_id->number, b->call_id->number);
    EXPECT_NE(via_text(a.get()), via_text(b.get()));
    EXPECT_EQ(cseq_text(b.get()), "3 INVITE");
}

TEST_F(InviteTest, NoAccountBuildsNothing) {
    accounts.groups[0]->accounts.clear();
    osip_to_t* to = nullptr;
    osip_to_init(&to);
    ASSERT_EQ(osip_to_parse(to, "<sip:2002@10.0.0.5>"), 0);
    osip_message_t* m = reinterpret_cast<osip_message_t*>(1);
    EXPECT_EQ(build_invite_msg(&m, phone, *ln, to, nullptr, nullptr, 0), -1);
    EXPECT_EQ(m, nullptr);
    osip_to_free(to);
}

class DialogRequestTest : public CallFixture {};

struct CSeqCase {
    const char* name;
    int local_cseq, remote_cseq;
    bool with_contact;
    int expect, dialog_local_after, dialog_remote_after, counter_after;
};

TEST_F(DialogRequestTest, ByeAndReferNumbering) {
    const CSeqCase cases[] = {
        {"dialog numbered", 4, 9, true, 5, 5, 9, 5},
        {"no local CSeq, number", -1, 9, true, 2, 2, 9, 2},
        {"no local CSeq, no number", -1, 9, false, 1, 1, 9, 1},
    };
    for (const char* method : {"BYE", "REFER"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(method) + ": " + c.name);
            number->call_cseq = 1;
            make_dialog(CALLER, c.local_cseq, c.remote_cseq);
            call.contact = c.with_contact ? number : nullptr;
            osip_message_t* m = nullptr;
            if (std::string(method) == "BYE") {
                ASSERT_EQ(build_bye_msg(&m, phone, &call), 0);
            } else {
                osip_to_t* target = nullptr;
                osip_to_init(&target);
                osip_to_parse(target, "<sip:3003@example.org>");
                ASSERT_EQ(build_refer_msg(&m, phone, &call, target, nullptr), 0);
                osip_to_free(target);
            }
            message_ptr built(m);
            message_ptr back = wire(m);
            EXPECT_EQ(cseq_text(back.get()), std::to_string(c.expect) + " " + method);
            EXPECT_EQ(call.dialog->local_cseq, c.dialog_local_after);
            EXPECT_EQ(call.dialog->remote_cseq, c.dialog_remote_after);
            EXPECT_EQ(number->call_cseq, c.counter_after);
            call.contact = nullptr;
            osip_dialog_free(call.dialog);
            call.dialog = nullptr;
        }
    }
}

TEST_F(DialogRequestTest, ReinviteAndInfoNumbering) {
    const CSeqCase cases[] = {
        {"dialog numbered", 4, 9, true, 5, 5, 9, 5},
        {"no local CSeq", -1, 9, true, 2, 2, 9, 2},
    };
    for (const char* method : {"INVITE", "INFO"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(method) + ": " + c.name);
            number->call_cseq = 1;
            make_dialog(CALLER, c.local_cseq, c.remote_cseq);
            osip_message_t* m = nullptr;
            if (std::string(method) == "INVITE")
                ASSERT_EQ(build_reinvite_msg(&m, phone, *ln, account), 0);
            else
                ASSERT_EQ(build_info_msg(&m, phone, *ln, nullptr), 0);
            message_ptr built(m);
            message_ptr back = wire(m);
            EXPECT_EQ(cseq_text(back.get()), std::to_string(c.expect) + " " + method);
            EXPECT_EQ(call.dialog->local_cseq, c.dialog_local_after);
            EXPECT_EQ(number->call_cseq, c.counter_after);
            osip_dialog_free(call.dialog);
            call.dialog = nullptr;
        }
    }
}

// A dialog this side answered has no number of this side's until its first request: from then
// on every request of the dialog, whatever its method, takes the next number of the one
// counter, the ACK of a re-INVITE repeats the re-INVITE's number, and the far end's counter is
// never moved (its next request must not look old).
TEST_F(DialogRequestTest, OneLocalCounterPerDialog) {
    number->call_cseq = 1;
    make_dialog(CALLEE, -1, 9);
    call.contact = number;
    std::vector<std::string> seen;
    auto take = [&](osip_message_t* m) {
        ASSERT_NE(m, nullptr);
        message_ptr built(m);
        message_ptr back = wire(m);
        seen.push_back(cseq_text(back.get()));
    };
    osip_message_t* m = nullptr;
    ASSERT_EQ(build_reinvite_msg(&m, phone, *ln, account), 0);
    take(m);
    ASSERT_EQ(build_ack_msg(&m, phone, &call), 0);
    take(m);
    ASSERT_EQ(build_info_msg(&m, phone, *ln, nullptr), 0);
    take(m);
    ASSERT_EQ(build_notify_msg(&m, phone, &call, "refer", "terminated", "SIP/2.0 200 OK\r\n"), 0);
    take(m);
    osip_to_t* target = nullptr;
    osip_to_init(&target);
    osip_to_parse(target, "<sip:3003@example.org>");
    ASSERT_EQ(build_refer_msg(&m, phone, &call, target, nullptr), 0);
    osip_to_free(target);
    take(m);
    ASSERT_EQ(build_bye_msg(&m, phone, &call), 0);
    take(m);
    EXPECT_EQ(seen, (std::vector<std::string>{"2 INVITE", "2 ACK", "3 INFO", "4 NOTIFY", "5 REFER",
                                              "6 BYE"}));
    EXPECT_EQ(call.dialog->local_cseq, 6);
    EXPECT_EQ(call.dialog->remote_cseq, 9);
    call.contact = nullptr;
}

TEST_F(DialogRequestTest, ReinviteTakesDialogAndMarksCallingNumber) {
    make_dialog(CALLER, 3, 1);
    ln->rpid = "777";
    add_route("<sip:p1.example.org;lr>");
    add_route("<sip:p2.example.org;lr>");
    account->outbound_proxy = "obp.example.org";
    osip_message_t* m1 = nullptr;
    osip_message_t* m2 = nullptr;
    ASSERT_EQ(build_reinvite_msg(&m1, phone, *ln, account), 0);
    ASSERT_EQ(build_reinvite_msg2(&m2, phone, &call, account), 0);
    message_ptr b1(m1), b2(m2);
    message_ptr a = wire(m1), b = wire(m2);
    EXPECT_EQ(uri_text(a->req_uri), "sip:2002@198.51.100.7:5062;transport=udp");
    EXPECT_EQ(to_text(a->to), "<sip:2002@peer.example.org>;tag=rt1");
    EXPECT_EQ(from_text(a->from), "<sip:1001@example.org>;tag=lt1");
    EXPECT_STREQ(a->call_id->number, "c1");
    EXPECT_EQ(via_text(a.get()).find(";rport"), std::string::npos);
    EXPECT_EQ(header(a.get(), "remote-party-id"),
              "\"777\"<sip:1001@example.org>;party=calling;screen=no;privacy=off");
    EXPECT_EQ(header(b.get(), "remote-party-id"), "<none>");
    // The Contact's URI carries the transport (the blank after the ';' is not kept on the wire).
    EXPECT_EQ(contact_text(a.get()), "<sip:1001@192.0.2.10:5060;transport=udp>");
    // A dialog placed here lists its route set reversed; no outbound-proxy Route.
    ASSERT_EQ(osip_list_size(&a->routes), 2);
    EXPECT_EQ(route_text(a.get(), 0), "<sip:p2.example.org;lr>");
    EXPECT_EQ(route_text(a.get(), 1), "<sip:p1.example.org;lr>");
    EXPECT_EQ(cseq_text(a.get()), "4 INVITE");
    EXPECT_EQ(cseq_text(b.get()), "5 INVITE");
}

TEST_F(DialogRequestTest, ReinviteRefusals) {
    osip_message_t* m = nullptr;
    EXPECT_EQ(build_reinvite_msg(&m, phone, *ln, account), -1);  // no current call
    ln->current_call = &call;
    EXPECT_EQ(build_reinvite_msg(&m, phone, *ln, account), -1);  // no dialog
    make_dialog(CALLER, 1, 1);
    EXPECT_EQ(build_reinvite_msg(&m, phone, *ln, nullptr), -1);  // no account
    EXPECT_EQ(m, nullptr);
}

TEST_F(DialogRequestTest, ByeRoutesOutboundProxyFirstThenDialogRouteSet) {
    make_dialog(CALLEE, 2, 1);
    add_route("<sip:p1.example.org;lr>");
    add_route("<sip:p2.example.org;lr>");
    account->outbound_proxy = "obp.example.org";
    osip_message_t* m = nullptr;
    ASSERT_EQ(build_bye_msg(&m, phone, &call), 0);
    message_ptr built(m);
    message_ptr b = wire(m);
    ASSERT_EQ(osip_list_size(&b->routes), 3);
    EXPECT_EQ(route_text(b.get(), 0), "<sip:obp.example.org;lr>");
    EXPECT_EQ(route_text(b.get(), 1), "<sip:p1.example.org;lr>");
    EXPECT_EQ(route_text(b.get(), 2), "<sip:p2.example.org;lr>");
    EXPECT_EQ(contact_text(b.get()), "<sip:1001@192.0.2.10:5060>");
    EXPECT_EQ(header(b.get(), "content-length"), "<none>");  // parsed into its own field
    ASSERT_NE(b->content_length, nullptr);
    EXPECT_STREQ(b->content_length->value, "0");
}

TEST_F(DialogRequestTest, IgnoreContactSendsByeToAccountProxy) {
    gi_ignore_contact = 1;
    make_dialog(CALLER, 2, 1);
    osip_message_t* m = nullptr;
    ASSERT_EQ(build_bye_msg(&m, phone, &call), 0);
    message_ptr built(m);
    EXPECT_EQ(uri_text(wire(m)->req_uri), "sip:2002@proxy.example.org");
    // Requests without an account keep the remote target.
    osip_message_t* n = nullptr;
    ASSERT_EQ(build_notify_msg(&n, phone, &call, "refer", "active", nullptr), 0);
    message_ptr nb(n);
    EXPECT_EQ(uri_text(wire(n)->req_uri), "sip:2002@198.51.100.7:5062");
}

TEST_F(DialogRequestTest, AckUsesSavedCSeqOnceAndKeptProxyCredential) {
    make_dialog(CALLER, 7, 1);
    call.ack_cseq = 3;
    osip_authorization_init(&call.proxy_authorization);
    osip_authorization_parse(call.proxy_authorization,
                             "Digest username=\"1001\", realm=\"r\", nonce=\"n\", uri=\"sip:x\", "
                             "response=\"00\"");
    osip_authorization_init(&call.authorization);
    osip_authorization_parse(call.authorization, "Digest username=\"1001\", realm=\"w\"");
    osip_message_t* m = nullptr;
    ASSERT_EQ(build_ack_msg(&m, phone, &call), 0);
    message_ptr built(m);
    message_ptr a = wire(m);
    EXPECT_EQ(cseq_text(a.get()), "3 ACK");
    EXPECT_EQ(call.ack_cseq, 0);
    EXPECT_EQ(osip_list_size(&a->proxy_authorizations), 1);
    EXPECT_EQ(osip_list_size(&a->authorizations), 0);
    EXPECT_NE(via_text(a.get()).find(";rport;branch=z9hG4bK"), std::string::npos);
    EXPECT_EQ(contact_text(a.get()), "<sip:1001@192.0.2.10:5060>");
    osip_message_t* again = nullptr;
    ASSERT_EQ(build_ack_msg(&again, phone, &call), 0);
    message_ptr b(again);
    EXPECT_EQ(cseq_text(b.get()), "7 ACK");
}

TEST_F(DialogRequestTest, CancelCopiesTheInvite) {
    make_dialog(CALLER, 2, 1);
    account->outbound_proxy = "obp.example.org";
    osip_to_t* to = nullptr;
    osip_to_init(&to);
    ASSERT_EQ(osip_to_parse(to, "<sip:2002@10.0.0.5>"), 0);
    osip_message_t* inv = nullptr;
    ASSERT_EQ(build_invite_msg(&inv, phone, *ln, to, nullptr, nullptr, 0), 0);
    osip_to_free(to);
    message_ptr invite(inv);
    osip_transaction_t tr{};
    tr.orig_request = inv;
    call.inv_trans = &tr;
    osip_message_t* m = nullptr;
    ASSERT_EQ(build_cancel_msg(&m, phone, &call), 0);
    message_ptr built(m);
    message_ptr c = wire(m);
    EXPECT_STREQ(c->sip_method, "CANCEL");
    EXPECT_EQ(cseq_text(c.get()), "2 CANCEL");
    EXPECT_EQ(via_text(c.get()), via_text(inv));
    EXPECT_EQ(osip_list_size(&c->vias), 1);
    EXPECT_EQ(uri_text(c->req_uri), uri_text(inv->req_uri));
    EXPECT_EQ(from_text(c->from), from_text(inv->from));
    EXPECT_STREQ(c->call_id->number, inv->call_id->number);
    EXPECT_EQ(route_text(c.get(), 0), "<sip:obp.example.org;lr>");
    EXPECT_EQ(osip_list_size(&c->contacts), 0);
    // Without a transaction, or a transaction without request and no kept INVITE: nothing.
    tr.orig_request = nullptr;
    EXPECT_EQ(build_cancel_msg(&m, phone, &call), -1);
    call.invite_msg = inv;
    EXPECT_EQ(build_cancel_msg(&m, phone, &call), 0);
    message_ptr from_kept(m);
    call.invite_msg = nullptr;
    call.inv_trans = nullptr;
    EXPECT_EQ(build_cancel_msg(&m, phone, &call), -1);
}

TEST_F(DialogRequestTest, ReferToTargetUsesHomeDomainAndCarriesReferHeaders) {
    make_dialog(CALLER, 2, 1);
    osip_to_t* refer_to = nullptr;
    osip_to_init(&refer_to);
    ASSERT_EQ(osip_to_parse(refer_to, "<sip:3003@example.org>"), 0);
    for (const char* domain : {"home.example.org", ""}) {
        SCOPED_TRACE(domain);
        phone.domain = domain;
        osip_message_t* m = nullptr;
        ASSERT_EQ(build_refer_msg(&m, phone, &call, refer_to, "10.9.8.7"), 0);
        message_ptr built(m);
        message_ptr r = wire(m);
        EXPECT_EQ(uri_text(r->req_uri), "sip:10.9.8.7");
        const std::string host = *domain ? domain : "10.9.8.7";
        EXPECT_EQ(to_text(r->to), "<sip:" + host + ">;tag=rt1");
        EXPECT_EQ(header(r.get(), "refer-to"), "<sip:3003@example.org>");
        EXPECT_EQ(header(r.get(), "referred-by"), "sip:1001@example.org");
    }
    osip_message_t* m = nullptr;
    ASSERT_EQ(build_refer_msg(&m, phone, &call, refer_to, nullptr), 0);
    message_ptr built(m);
    EXPECT_EQ(uri_text(wire(m)->req_uri), "sip:2002@198.51.100.7:5062");
    osip_to_free(refer_to);
}

TEST_F(DialogRequestTest, NotifyCarriesSipfragBody) {
    make_dialog(CALLEE, 2, 1);
    osip_message_t* m = nullptr;
    ASSERT_EQ(build_notify_msg(&m, phone, &call, "refer", "terminated;reason=noresource",
                               "SIP/2.0 200 OK"),
              0);
    message_ptr built(m);
    message_ptr n = wire(m);
    EXPECT_EQ(header(n.get(), "event"), "refer");
    EXPECT_EQ(header(n.get(), "subscription-state"), "terminated;reason=noresource");
    ASSERT_NE(n->content_type, nullptr);
    EXPECT_STREQ(n->content_type->type, "message");
    EXPECT_STREQ(n->content_type->subtype, "sipfrag");
    ASSERT_NE(n->content_length, nullptr);
    EXPECT_STREQ(n->content_length->value, "14");
    osip_body_t* body = nullptr;
    ASSERT_EQ(osip_message_get_body(n.get(), 0, &body), 0);
    EXPECT_EQ(std::string(body->body, body->length), "SIP/2.0 200 OK");
}

TEST_F(DialogRequestTest, InfoFindsAccountByFromUser) {
    make_dialog(CALLER, 2, 1);
    osip_message_t* m = nullptr;
    ASSERT_EQ(build_info_msg(&m, phone, *ln, nullptr), 0);
    message_ptr built(m);
    message_ptr i = wire(m);
    ASSERT_NE(i->content_type, nullptr);
    EXPECT_STREQ(i->content_type->type, "application");
    EXPECT_STREQ(i->content_type->subtype, "dtmf-relay");
    EXPECT_EQ(contact_text(i.get()), "<sip:1001@192.0.2.10:5060>");
    // A From user that no account's number has, and no line account: no INFO.
    osip_from_free(call.dialog->local_uri);
    osip_from_init(&call.dialog->local_uri);
    osip_from_parse(call.dialog->local_uri, "<sip:9999@example.org>;tag=lt1");
    EXPECT_EQ(build_info_msg(&m, phone, *ln, "application/broadsoft"), -1);
    ln->account = account;
    ASSERT_EQ(build_info_msg(&m, phone, *ln, "application/broadsoft"), 0);
    message_ptr b(m);
    EXPECT_STREQ(b->content_type->subtype, "broadsoft");
    ln->account = nullptr;
}

// With fast scrambling the INVITE and both re-INVITE forms carry MAC with the store's value; the
// other requests do not.
TEST_F(DialogRequestTest, FastCryptMacHeaderFromStore) {
    char dir[] = "/tmp/callmsg-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string db = std::string(dir) + "/syscfg.db";
    const char* old_db = getenv("SYSCFG_DB");
    const std::string kept = old_db != nullptr ? old_db : "";
    syscfg_close();
    setenv("SYSCFG_DB", db.c_str(), 1);
    setenv("SYSCFG_DEFAULTS", "/dev/null", 1);
    ASSERT_EQ(setsyscfg("MAC0%-", "00:11:22:33:44:55"), 0);
    gi_fast_crypt = 1;
    make_dialog(CALLER, 2, 1);
    osip_to_t* to = nullptr;
    osip_to_init(&to);
    ASSERT_EQ(osip_to_parse(to, "<sip:2002@10.0.0.5>"), 0);
    osip_message_t* inv = nullptr;
    osip_message_t* re1 = nullptr;
    osip_message_t* re2 = nullptr;
    osip_message_t* bye = nullptr;
    ASSERT_EQ(build_invite_msg(&inv, phone, *ln, to, nullptr, nullptr, 0), 0);
    ASSERT_EQ(build_reinvite_msg(&re1, phone, *ln, account), 0);
    ASSERT_EQ(build_reinvite_msg2(&re2, phone, &call, account), 0);
    ASSERT_EQ(build_bye_msg(&bye, phone, &call), 0);
    osip_to_free(to);
    message_ptr g1(inv), g2(re1), g3(re2), g4(bye);
    for (osip_message_t* m : {inv, re1, re2})
        EXPECT_EQ(header(wire(m).get(), "mac"), "00:11:22:33:44:55");
    EXPECT_EQ(header(wire(bye).get(), "mac"), "<none>");
    // An absent key gives an empty value.
    ASSERT_EQ(unsetsyscfg("MAC0%-"), 0);
    osip_message_t* re3 = nullptr;
    ASSERT_EQ(build_reinvite_msg2(&re3, phone, &call, account), 0);
    message_ptr g5(re3);
    EXPECT_EQ(header(re3, "mac"), "");
    syscfg_close();
    if (old_db != nullptr)
        setenv("SYSCFG_DB", kept.c_str(), 1);
    else
        unsetenv("SYSCFG_DB");
    unsetenv("SYSCFG_DEFAULTS");
    std::remove(db.c_str());
    std::string wal = db + "-wal", shm = db + "-shm";
    std::remove(wal.c_str());
    std::remove(shm.c_str());
    rmdir(dir);
}
