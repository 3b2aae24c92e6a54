// Dialogs as caller and callee: creation, matching and route-set updates.
#include <gtest/gtest.h>

#include <string>

#include "tests/sipstack/helpers.h"
#include "vub/sipstack/dialog.h"

using namespace sipstack_test;

namespace {

std::string response(int code, const std::string& to_tag, const std::string& extra = "",
                     const std::string& from_tag = ";tag=local1") {
    return crlf("SIP/2.0 " + std::to_string(code) +
                " X\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKd1\nFrom: "
                "<sip:alice@10.0.0.1>" +
                from_tag + "\nTo: <sip:bob@10.0.0.2>" + to_tag +
                "\nCall-ID: dlg1@10.0.0.1\nCSeq: 7 INVITE\n" + extra + "\n");
}

std::string request(const std::string& method, const std::string& from_tag,
                    const std::string& call_id = "dlg1@10.0.0.1", const std::string& extra = "") {
    return crlf(method +
                " sip:alice@10.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bKd2\nFrom: "
                "<sip:bob@10.0.0.2>" +
                from_tag + "\nTo: <sip:alice@10.0.0.1>;tag=local1\nCall-ID: " + call_id +
                "\nCSeq: 3 " + method + "\n" + extra + "\n");
}

struct dialog_deleter {
    void operator()(osip_dialog_t* d) const { osip_dialog_free(d); }
};
using dialog_ptr = std::unique_ptr<osip_dialog_t, dialog_deleter>;

TEST(Dialog, CallerFromAnEarlyResponseWithoutTag) {
    message_ptr early = parse(response(183, ""));
    osip_dialog_t* d = nullptr;
    ASSERT_EQ(osip_dialog_init_as_uac(&d, early.get()), 0);
    dialog_ptr dlg(d);
    EXPECT_EQ(dlg->type, CALLER);
    EXPECT_EQ(dlg->state, DIALOG_EARLY);
    EXPECT_EQ(dlg->remote_tag, nullptr);
    EXPECT_STREQ(dlg->local_tag, "local1");
    EXPECT_STREQ(dlg->call_id, "dlg1@10.0.0.1");
    EXPECT_EQ(dlg->local_cseq, 7);
    EXPECT_EQ(dlg->remote_cseq, -1);

    message_ptr ok = parse(response(200, ";tag=remote9"));
    EXPECT_EQ(osip_dialog_match_as_uac(dlg.get(), ok.get()),
              0);  // by address, the dialog has no remote tag
    message_ptr other_from = parse(response(200, ";tag=remote9", "", ";tag=someone"));
    EXPECT_EQ(osip_dialog_match_as_uac(dlg.get(), other_from.get()), -1);
}

TEST(Dialog, CallerMatchByTags) {
    message_ptr ringing =
        parse(response(180, ";tag=remote9", "Contact: <sip:bob@10.0.0.2:5062>\n"));
    osip_dialog_t* d = nullptr;
    ASSERT_EQ(osip_dialog_init_as_uac(&d, ringing.get()), 0);
    dialog_ptr dlg(d);
    struct match_case {
        const char* what;
        std::string text;
        int expected;
    };
    const match_case cases[] = {
        {"same tags", response(200, ";tag=remote9"), 0},
        {"other remote tag", response(200, ";tag=remote8"), -1},
        {"no remote tag", response(200, ""), -1},
        {"other Call-ID",
         crlf("SIP/2.0 200 OK\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\nFrom: <sip:alice@10.0.0.1>;tag="
              "local1\nTo: <sip:bob@10.0.0.2>;tag=remote9\nCall-ID: other\nCSeq: 7 INVITE\n\n"),
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        message_ptr m = parse(c.text);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(osip_dialog_match_as_uac(dlg.get(), m.get()), c.expected);
    }
    message_ptr no_tag = parse(response(200, "", "", ""));
    EXPECT_EQ(osip_dialog_init_as_uac(&d, no_tag.get()), -1);
    EXPECT_EQ(d, nullptr);
}

TEST(Dialog, RouteSetIsTakenOnceAndA2xxConfirms) {
    message_ptr first =
        parse(response(180, ";tag=r", "Record-Route: <sip:p1.example;lr>, <sip:p2.example;lr>\n"));
    osip_dialog_t* d = nullptr;
    ASSERT_EQ(osip_dialog_init_as_uac(&d, first.get()), 0);
    dialog_ptr dlg(d);
    ASSERT_EQ(osip_list_size(&dlg->route_set), 2);
    message_ptr second = parse(response(
        183, ";tag=r", "Record-Route: <sip:p3.example;lr>\nContact: <sip:bob@10.0.0.7>\n"));
    ASSERT_EQ(osip_dialog_update_route_set_as_uac(dlg.get(), second.get()), 0);
    EXPECT_EQ(osip_list_size(&dlg->route_set), 2);
    EXPECT_EQ(dlg->state, DIALOG_EARLY);
    ASSERT_NE(dlg->remote_contact_uri, nullptr);
    EXPECT_STREQ(dlg->remote_contact_uri->url->host, "10.0.0.7");
    message_ptr ok = parse(response(200, ";tag=r"));
    ASSERT_EQ(osip_dialog_update_route_set_as_uac(dlg.get(), ok.get()), 0);
    EXPECT_EQ(dlg->state, DIALOG_CONFIRMED);
    auto* rr = static_cast<osip_record_route_t*>(osip_list_get(&dlg->route_set, 0));
    EXPECT_STREQ(rr->url->host, "p1.example");
}

TEST(Dialog, Callee) {
    message_ptr invite =
        parse(crlf("INVITE sip:alice@10.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bKd3\n"
                   "From: <sip:bob@10.0.0.2>;tag=peer5\nTo: <sip:alice@10.0.0.1>\nCall-ID: "
                   "dlg1@10.0.0.1\nCSeq: 3 INVITE\nContact: <sip:bob@10.0.0.2:5099>\n\n"));
    message_ptr answer =
        parse(crlf("SIP/2.0 200 OK\nVia: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bKd3\nFrom: "
                   "<sip:bob@10.0.0.2>;tag=peer5\nTo: <sip:alice@10.0.0.1>;tag=local1\nCall-ID: "
                   "dlg1@10.0.0.1\nCSeq: 3 INVITE\n\n"));
    osip_dialog_t* d = nullptr;
    ASSERT_EQ(osip_dialog_init_as_uas(&d, invite.get(), answer.get()), 0);
    dialog_ptr dlg(d);
    EXPECT_EQ(dlg->type, CALLEE);
    EXPECT_EQ(dlg->state, DIALOG_CONFIRMED);
    EXPECT_STREQ(dlg->remote_tag, "peer5");
    EXPECT_EQ(dlg->local_cseq, 3);
    EXPECT_EQ(dlg->remote_cseq, 3);
    ASSERT_NE(dlg->remote_contact_uri, nullptr);
    EXPECT_STREQ(dlg->remote_contact_uri->url->port, "5099");

    EXPECT_EQ(osip_dialog_match_as_uas(dlg.get(), parse(request("BYE", ";tag=peer5")).get()), 0);
    EXPECT_EQ(osip_dialog_match_as_uas(dlg.get(), parse(request("BYE", ";tag=peer6")).get()), -1);
    EXPECT_EQ(osip_dialog_match_as_uas(dlg.get(), parse(request("BYE", "")).get()), -1);
    EXPECT_EQ(osip_dialog_match_as_uas(dlg.get(), parse(request("BYE", ";tag=peer5", "x@y")).get()),
              -1);

    message_ptr reinvite =
        parse(request("INVITE", ";tag=peer5", "dlg1@10.0.0.1", "Contact: <sip:bob@10.0.0.3>\n"));
    ASSERT_EQ(osip_dialog_update_route_set_as_uas(dlg.get(), reinvite.get()), 0);
    EXPECT_STREQ(dlg->remote_contact_uri->url->host, "10.0.0.3");

    message_ptr untagged =
        parse(crlf("SIP/2.0 180 Ringing\nVia: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bKd3\nFrom: "
                   "<sip:bob@10.0.0.2>;tag=peer5\nTo: <sip:alice@10.0.0.1>\nCall-ID: "
                   "dlg1@10.0.0.1\nCSeq: 3 INVITE\n\n"));
    EXPECT_EQ(osip_dialog_init_as_uas(&d, invite.get(), untagged.get()), -1);
}

}  // namespace
