// How the line names the far party and the words that report a call: display names with and
// without quotes, the identity numbers an INVITE gave, the line id of the multi-account modes in
// the call detail record and the account-use word, the refusal texts.
#include <gtest/gtest.h>
#include <osipparser2/osip_parser.h>

#include <string>

#include "line_fixture.h"
#include "vub/line/line_cdr.h"
#include "vub/phone/registration.h"
#include "vub/sipstack/dialog.h"

using namespace std::string_literals;

namespace {

// A call whose dialog's remote party is the given To text (the test owns every part of it).
struct TestCall {
    explicit TestCall(const char* remote, const char* call_id = "c1@h") {
        osip_to_init(&to);
        EXPECT_EQ(osip_to_parse(to, remote), 0) << remote;
        dialog.remote_uri = to;
        dialog.call_id = const_cast<char*>(call_id);
        call.dialog = &dialog;
    }
    ~TestCall() {
        call.dialog = nullptr;
        dialog.remote_uri = nullptr;
        osip_to_free(to);
    }
    osip_to_t* to = nullptr;
    osip_dialog_t dialog;
    PhoneCall call;
};

}  // namespace

TEST(LineNames, DisplayNameWithoutItsQuotes) {
    const struct {
        const char* remote;
        const char* name;
    } cases[] = {
        {"\"Alice Smith\" <sip:alice@h>", "Alice Smith"},
        {"Bob <sip:bob@h>", "Bob"},
        {"<sip:carol@h>", ""},
    };
    for (const auto& c : cases) {
        TestCall t(c.remote);
        EXPECT_EQ(call_get_display_name(&t.call), c.name) << c.remote;
    }
    // An opening quote alone: what follows it.
    TestCall t("<sip:dave@h>");
    t.to->displayname = osip_strdup("\"Dave");
    EXPECT_EQ(call_get_display_name(&t.call), "Dave");
    EXPECT_EQ(call_get_display_name(nullptr), "");
    EXPECT_EQ(call_get_user_name(nullptr), "");
}

TEST(LineNames, UserNameOfTheLine) {
    line l;
    l.dial_number = "5551";
    // Without a current call: the dialled number.
    EXPECT_EQ(line_get_user_name(&l), "5551");
    EXPECT_EQ(line_get_display_name(&l), "");
    const struct {
        const char* pai_user;
        const char* rpid;
        const char* pai_display;
        const char* user;
        const char* name;
    } cases[] = {
        {"", "", "", "bob", "Bob"},
        {"", "2001", "", "2001", "Bob"},
        {"3001", "2001", "Boss", "3001", "Boss"},
    };
    for (const auto& c : cases) {
        TestCall t("\"Bob\" <sip:bob@h>");
        t.call.pai_user = c.pai_user;
        t.call.rpid_name = c.rpid;
        t.call.pai_display = c.pai_display;
        l.current_call = &t.call;
        EXPECT_EQ(line_get_user_name(&l), c.user) << c.pai_user << "/" << c.rpid;
        EXPECT_EQ(line_get_display_name(&l), c.name);
        l.current_call = nullptr;
    }
}

TEST(LineCdr, LineIdOfTheMultiAccountModes) {
    settings_reset_defaults();
    RegAccount account;
    account.id = 3;
    RegContact contact;
    contact.index = 1;
    TestCall t("\"Bob\" <sip:bob@h>");
    t.call.contact = &contact;
    t.call.alias = &account;
    line l;
    l.account = &account;
    l.current_call = &t.call;
    const struct {
        int mul_svr, mul_num, id;
        const char* cdr;
    } cases[] = {
        {0, 0, -1, "CDR I bob \"Bob\" 100 65"},
        {1, 0, 2, "CDR I #2bob \"Bob\" 100 65"},
        {0, 1, 2, "CDR I #2bob \"Bob\" 100 65"},
    };
    for (const auto& c : cases) {
        gi_mul_svr = c.mul_svr;
        gi_mul_num = c.mul_num;
        EXPECT_EQ(get_line_id(&l), c.id) << c.mul_svr << c.mul_num;
        EXPECT_STREQ(build_cdr_1(&l, "I", "bob", "Bob", 100, 65), c.cdr);
    }
    // The number missing: no line id.
    t.call.contact = nullptr;
    EXPECT_EQ(get_line_id(&l), -1);
    t.call.contact = &contact;
    t.call.alias = nullptr;
    l.current_call = nullptr;
    settings_reset_defaults();
}

TEST(LineCdr, RefusalTexts) {
    const struct {
        int status;
        const char* text;
    } cases[] = {{404, "VACANT NUMBER"}, {408, "NO ANSWER"}, {484, "PARTIAL DIAL"},
                 {486, "LINE BUSY"},     {0, "LINE BUSY"},   {503, "LINE BUSY"}};
    line l;
    for (const auto& c : cases) {
        l.failure_status = c.status;
        EXPECT_STREQ(busy_display(&l), c.text) << c.status;
    }
}

TEST_F(LineFixture, AccountUseWordOnlyInTheMultiAccountModes) {
    line* l = make_line(0);
    EXPECT_EQ(next(), "RSIP");
    RegAccount account;
    account.id = 3;
    RegContact contact;
    contact.index = 0;
    TestCall t("<sip:bob@h>", "id7@h");
    t.call.alias = &account;
    t.call.contact = &contact;
    l->current_call = &t.call;
    const struct {
        int mul_svr, mul_num, cs_phone;
        const char* word;  // null: nothing sent
    } cases[] = {
        {0, 0, 0, nullptr},
        {1, 0, 0, "LINE2 USED bob"},
        {0, 1, 0, "LINE1 USED bob"},
        {1, 0, 1, "LINE2 USED bob,id7@h"},
    };
    for (const auto& c : cases) {
        gi_mul_svr = c.mul_svr;
        gi_mul_num = c.mul_num;
        gi_cs_phone = c.cs_phone;
        report_used_alias_state(l, "USED", "bob");
        flush();
        std::string got;
        if (c.word == nullptr) {
            EXPECT_FALSE(peer.recv(&got, 100)) << got;
        } else {
            ASSERT_TRUE(peer.recv(&got));
            EXPECT_EQ(got, c.word + "\0"s);
        }
    }
    l->current_call = nullptr;
}
