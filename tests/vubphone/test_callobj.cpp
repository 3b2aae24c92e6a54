// The call record: what its release gives back, and the compare callbacks of call lists.
#include <gtest/gtest.h>

#include <string>

#include "call_fixture.h"

using namespace calltest;

class CallObjTest : public CallFixture {};

TEST_F(CallObjTest, InitTakesTelephoneEventTypeFromSetting) {
    gi_dtmf_pt = 96;
    PhoneCall* c = call_create(ln);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->dtmf_pt, 96);
    EXPECT_EQ(c->owner, ln);
    EXPECT_EQ(c->media_session, -1);
    EXPECT_EQ(c->channel_id, 1);
    EXPECT_EQ(call_destroy(c), 0);
}

namespace {
std::string g_words;
int record_word(line* l, const char* text) {
    g_words += std::to_string(l->number) + ":" + text + ";";
    return 0;
}
}  // namespace

TEST_F(CallObjTest, CreateCountsTheCallAndResetsUiDtmfType) {
    ln->number = 2;
    g_words.clear();
    call_set_ui_word_sender(record_word);
    PhoneCall* a = call_create(ln);
    PhoneCall* b = call_create(ln);
    call_set_ui_word_sender(nullptr);
    EXPECT_EQ(ln->calls_made, 2);
    EXPECT_EQ(g_words, "2:T_OB_DTMF 0;2:T_OB_DTMF 0;");
    call_destroy(a);
    call_destroy(b);
    EXPECT_EQ(call_destroy(nullptr), -1);
}

TEST_F(CallObjTest, ReleaseFreesOwnedPartsAndGivesBackTheNumber) {
    make_dialog(CALLER, 1, 1);
    ln->rpid = "777";
    number->call_count = 1;
    call.contact = number;
    sdp_message_init(&call.remote_sdp);
    sdp_message_init(&call.local_sdp);
    osip_authorization_init(&call.authorization);
    osip_authorization_init(&call.proxy_authorization);
    call.called_number = "2002";
    call_release(call);  // leak-free under the sanitizer build
    EXPECT_EQ(call.dialog, nullptr);
    EXPECT_EQ(call.remote_sdp, nullptr);
    EXPECT_EQ(call.local_sdp, nullptr);
    EXPECT_EQ(call.authorization, nullptr);
    EXPECT_EQ(call.proxy_authorization, nullptr);
    EXPECT_EQ(number->call_count, 0);
    EXPECT_TRUE(ln->rpid.empty());
    EXPECT_TRUE(call.called_number.empty());
    call_release(call);  // a second release finds nothing to free
    EXPECT_EQ(number->call_count, 0);
}

TEST_F(CallObjTest, DialogComparesNeverMatchWithoutDialog) {
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    message_ptr msg(m);
    ASSERT_EQ(osip_message_set_call_id(m, "c1@192.0.2.10"), 0);
    ASSERT_EQ(osip_message_set_from(m, "<sip:1001@example.org>;tag=lt1"), 0);
    ASSERT_EQ(osip_message_set_to(m, "<sip:2002@peer.example.org>;tag=rt1"), 0);
    EXPECT_NE(call_dialog_uac_cmp(&call, m), 0);
    EXPECT_NE(call_dialog_uas_cmp(&call, m), 0);
    make_dialog(CALLER, 1, 1);
    call.dialog->local_tag = osip_strdup("lt1");
    call.dialog->remote_tag = osip_strdup("rt1");
    EXPECT_EQ(call_dialog_uac_cmp(&call, m), 0);
}

TEST_F(CallObjTest, ListComparesByCallIdAndTransactions) {
    PhoneCall other;
    call_init(other, ln);
    make_dialog(CALLER, 1, 1);              // Call-ID "c1@192.0.2.10"
    EXPECT_EQ(call_cmp(&call, &other), 1);  // a call without dialog has an empty Call-ID
    EXPECT_EQ(call_cmp(&other, &call), -1);
    EXPECT_EQ(call_cmp(&call, nullptr), 0);
    EXPECT_EQ(call_cmp(&call, &call), 0);
    int tr = 0;
    call.inv_trans = &tr;
    EXPECT_EQ(call_search_inv_trans_cmp(&call, &tr), 0);
    EXPECT_NE(call_search_reinv_trans_cmp(&call, &tr), 0);
    EXPECT_NE(call_search_inv_trans_cmp(&call, nullptr), 0);
    call.contact = number;
    EXPECT_EQ(call_contact_cmp(&call, number), 0);
    EXPECT_NE(call_contact_cmp(&other, number), 0);
    EXPECT_EQ(call_simple_cmp(&call, &call), 0);
    EXPECT_NE(call_simple_cmp(&call, &other), 0);
    call.contact = nullptr;
}

TEST_F(CallObjTest, T38WantsLineFlagAndImageMedia) {
    sdp_message_t* sdp = nullptr;
    sdp_message_init(&sdp);
    ASSERT_EQ(sdp_message_parse(sdp,
                                "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\n"
                                "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\nm=IMAGE 4002 udptl t38\r\n"),
              0);
    ln->t38 = 0;
    EXPECT_EQ(is_t38(*ln, sdp), 0);
    ln->t38 = 1;
    EXPECT_EQ(is_t38(*ln, sdp), 1);
    EXPECT_EQ(is_t38(*ln, nullptr), 0);
    sdp_message_free(sdp);
}
