// What an incoming INVITE tells: the caller identity of Remote-Party-ID and
// P-Asserted-Identity, the out-of-band DTMF type of the second Accept, the SDP body, and whether
// an offer can carry voice at all.
#include <gtest/gtest.h>

#include <string>

#include "vub/core/settings.h"
#include "vub/phone/callin_read.h"
#include "vub/phone/callobj.h"
#include "vub/phone/resend.h"
#include "vub/sipstack/message.h"

namespace {

message_ptr invite(const std::string& headers, const std::string& body = "",
                   const std::string& type = "application/sdp") {
    sipstack::ensure_parser_table();
    std::string text =
        "INVITE sip:1001@192.0.2.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bKa1\r\n"
        "From: <sip:2002@192.0.2.9>;tag=f1\r\nTo: <sip:1001@192.0.2.1>\r\n"
        "Call-ID: 7abc@192.0.2.9\r\nCSeq: 1 INVITE\r\nMax-Forwards: 70\r\n" +
        headers;
    if (!body.empty()) text += "Content-Type: " + type + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    EXPECT_EQ(osip_message_parse(m, text.c_str()), 0) << text;
    return message_ptr(m);
}

struct IdentityCase {
    const char* name;
    std::string headers;
    std::string rpid, pai_user, pai_display;
};

class CallerIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(CallerIdentity, TakesTheQuotedNameAndTheUriUser) {
    const IdentityCase& c = GetParam();
    PhoneCall call;
    call_init(call, nullptr);
    call.rpid_name = "old rpid";
    call.pai_user = "old user";
    call.pai_display = "old name";
    message_ptr m = invite(c.headers);
    get_remote_party_id(m.get(), call);
    get_p_asserted_identity(m.get(), call);
    EXPECT_EQ(call.rpid_name, c.rpid);
    EXPECT_EQ(call.pai_user, c.pai_user);
    EXPECT_EQ(call.pai_display, c.pai_display);
}

const std::string kLong(140, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, CallerIdentity,
    ::testing::Values(
        // Without either header the asserted identity stays, the RPID name is cleared.
        IdentityCase{"none", "", "", "old user", "old name"},
        IdentityCase{"rpid", "Remote-Party-ID: \"Alice Smith\" <sip:100@x>;party=calling\r\n",
                     "Alice Smith", "old user", "old name"},
        IdentityCase{"rpid_blanks", "Remote-Party-ID: \"   Bob\" <sip:100@x>\r\n", "Bob",
                     "old user", "old name"},
        IdentityCase{"rpid_open_quote", "Remote-Party-ID: \"Bob <sip:100@x>\r\n", "", "old user",
                     "old name"},
        IdentityCase{"pai", "P-Asserted-Identity: \"Carol\" <sip:300@host>\r\n", "", "300",
                     "Carol"},
        IdentityCase{"pai_no_name", "P-Asserted-Identity: <sip:  400@host>\r\n", "", "400", ""},
        IdentityCase{"pai_no_at", "P-Asserted-Identity: \"Dan\" <sip:nobody>\r\n", "", "", "Dan"},
        IdentityCase{"both",
                     "Remote-Party-ID: \"R\" <sip:1@x>\r\n"
                     "P-Asserted-Identity: \"P\" <sip:2@x>\r\n",
                     "R", "2", "P"},
        // Only the first 127 characters of a value are read: a closing quote past them is
        // not seen.
        IdentityCase{"rpid_cut", "Remote-Party-ID: \"" + kLong + "\" <sip:1@x>\r\n", "", "old user",
                     "old name"}),
    [](const auto& info) { return std::string(info.param.name); });

struct AcceptCase {
    const char* name;
    std::string headers;
    int outband;
};

class OutbandDtmf : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(OutbandDtmf, TheSecondAcceptDecides) {
    PhoneCall call;
    call_init(call, nullptr);
    message_ptr m = invite(GetParam().headers);
    get_remote_party_outband_dtmf_type(m.get(), call);
    EXPECT_EQ(call.outband_dtmf_type, GetParam().outband);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutbandDtmf,
    ::testing::Values(
        AcceptCase{"none", "", 0}, AcceptCase{"one_relay", "Accept: application/dtmf-relay\r\n", 0},
        AcceptCase{"second_relay", "Accept: application/sdp\r\nAccept: Application/DTMF-Relay\r\n",
                   2},
        AcceptCase{"second_other", "Accept: application/sdp\r\nAccept: text/plain\r\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

const char* kSdp =
    "v=0\r\no=a 1 1 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 0\r\n";

TEST(CallinSdp, BodyKindsGiveTheirResults) {
    sdp_message_t* sdp = nullptr;
    EXPECT_EQ(get_sdp(invite("").get(), &sdp), 1);
    EXPECT_EQ(sdp, nullptr);
    EXPECT_EQ(get_sdp(invite("", "hello", "text/plain").get(), &sdp), 1);
    EXPECT_EQ(sdp, nullptr);
    EXPECT_EQ(get_sdp(invite("", "v=0\r\nnot sdp at all\r\n").get(), &sdp), -1);
    EXPECT_EQ(sdp, nullptr);
    ASSERT_EQ(get_sdp(invite("", kSdp, "Application/SDP").get(), &sdp), 0);
    ASSERT_NE(sdp, nullptr);
    EXPECT_STREQ(sdp_audio_address(sdp), "192.0.2.9");
    sdp_message_free(sdp);
}

struct OfferCase {
    const char* name;
    std::string media;  // after the session lines
    bool session_c;
    bool usable;
};

class OfferUsable : public ::testing::TestWithParam<OfferCase> {};

TEST_P(OfferUsable, FirstAudioLineNeedsPortAndAddress) {
    const OfferCase& c = GetParam();
    std::string text = "v=0\r\no=a 1 1 IN IP4 192.0.2.9\r\ns=-\r\n";
    if (c.session_c) text += "c=IN IP4 192.0.2.9\r\n";
    text += "t=0 0\r\n" + c.media;
    sdp_message_t* sdp = nullptr;
    ASSERT_EQ(sdp_message_init(&sdp), 0);
    ASSERT_EQ(sdp_message_parse(sdp, text.c_str()), 0) << text;
    EXPECT_EQ(sdp_offer_unusable(sdp) == nullptr, c.usable)
        << (sdp_offer_unusable(sdp) ? sdp_offer_unusable(sdp) : "usable");
    sdp_message_free(sdp);
}

std::string many(int n, const std::string& line) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OfferUsable,
    ::testing::Values(
        OfferCase{"plain", "m=audio 4000 RTP/AVP 0\r\n", true, true},
        OfferCase{"media_c_only", "m=audio 4000 RTP/AVP 0\r\nc=IN IP4 192.0.2.8\r\n", false, true},
        OfferCase{"no_c", "m=audio 4000 RTP/AVP 0\r\n", false, false},
        OfferCase{"port_0", "m=audio 0 RTP/AVP 0\r\n", true, false},
        OfferCase{"port_65535", "m=audio 65535 RTP/AVP 0\r\n", true, false},
        OfferCase{"port_text", "m=audio 40x0 RTP/AVP 0\r\n", true, false},
        OfferCase{"no_audio", "m=video 4000 RTP/AVP 31\r\n", true, false},
        OfferCase{"t38_only", "m=image 4000 udptl t38\r\n", true, true},
        OfferCase{"first_audio_decides",
                  "m=audio 0 RTP/AVP 0\r\n" + many(199, "m=audio 4000 RTP/AVP 0\r\n"), true, false},
        OfferCase{"video_then_audio", "m=video 0 RTP/AVP 31\r\nm=audio 4000 RTP/AVP 0\r\n", true,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
