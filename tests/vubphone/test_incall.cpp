// The pieces of in-call requests that need no running phone: the RFC 2833 payloads of an INFO
// digit, the DTMF text check, the matching of a Replaces value against a call's dialog, the
// status of a transfer NOTIFY's sipfrag, the SDP of a re-INVITE and the retrieve offer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vub/phone/calldtmf.h"
#include "vub/phone/calltransfer.h"
#include "vub/phone/reinvite.h"
#include "vub/sipstack/message.h"

namespace {

TEST(Rfc2833Generator, FivePacketsThenNothing) {
    struct Packet {
        int duration;
        std::vector<uint8_t> bytes;
    };
    const Packet want[] = {
        {160, {0x0B, 0x07, 0x00, 0xA0}}, {320, {0x0B, 0x07, 0x01, 0x40}},
        {480, {0x0B, 0x87, 0x01, 0xE0}}, {480, {0x0B, 0x87, 0x01, 0xE0}},
        {480, {0x0B, 0x87, 0x01, 0xE0}},
    };
    auto ev = rfc2833_create_event('#');
    ASSERT_NE(ev, nullptr);
    for (const Packet& p : want) {
        uint8_t buf[4] = {};
        int len = 0;
        EXPECT_EQ(rfc2833_fill_buffer(*ev, buf, &len), p.duration);
        EXPECT_EQ(len, 4);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), p.bytes);
    }
    uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    int len = -7;
    EXPECT_EQ(rfc2833_fill_buffer(*ev, buf, &len), -1);
    EXPECT_EQ(len, -7);
    EXPECT_EQ(buf[0], 0xEE);
}

TEST(Rfc2833Generator, EventCodesOfTheKeys) {
    const struct {
        char key;
        int code;  // -1: no generator
    } cases[] = {{'0', 0}, {'5', 5}, {'9', 9}, {'*', 10}, {'#', 11},
                 {' ', -1}, {'A', -1}, {'a', -1}, {'\0', -1}, {'\xff', -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.key));
        auto ev = rfc2833_create_event(c.key);
        if (c.code < 0) {
            EXPECT_EQ(ev, nullptr);
            continue;
        }
        ASSERT_NE(ev, nullptr);
        uint8_t buf[4] = {};
        int len = 0;
        rfc2833_fill_buffer(*ev, buf, &len);
        EXPECT_EQ(buf[0], c.code);
    }
}

TEST(DtmfText, DigitsStarHashAndBlankOnly) {
    const struct {
        const char* text;
        int want;
    } cases[] = {{"5", 1}, {"1234567890*#", 1}, {" ", 1}, {"", 1}, {"12a", 0},
                 {"A", 0}, {"5\n", 0}, {"+1", 0}, {nullptr, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        EXPECT_EQ(is_dtmf_string(c.text), c.want);
    }
}

// A call answered here: its dialog's Call-ID "call9@host", the far end's tag "peer1", this
// side's tag "own1".
class ReplacesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string head =
            "Via: SIP/2.0/UDP 127.0.0.1:41000;branch=z9hG4bKi9\r\n"
            "From: <sip:p@e>;tag=peer1\r\nTo: <sip:1001@e>";
        const std::string inv = "INVITE sip:1001@127.0.0.1 SIP/2.0\r\n" + head +
                                "\r\nCall-ID: call9@host\r\nCSeq: 1 INVITE\r\n"
                                "Contact: <sip:p@127.0.0.1:41000>\r\nContent-Length: 0\r\n\r\n";
        const std::string ok = "SIP/2.0 200 OK\r\n" + head +
                               ";tag=own1\r\nCall-ID: call9@host\r\nCSeq: 1 INVITE\r\n"
                               "Contact: <sip:1001@127.0.0.1>\r\nContent-Length: 0\r\n\r\n";
        osip_message_t* a = nullptr;
        osip_message_t* b = nullptr;
        osip_message_init(&a);
        osip_message_init(&b);
        ASSERT_EQ(osip_message_parse(a, inv.data(), inv.size()), 0);
        ASSERT_EQ(osip_message_parse(b, ok.data(), ok.size()), 0);
        ASSERT_EQ(osip_dialog_init_as_uas(&call.dialog, a, b), 0);
        osip_message_free(a);
        osip_message_free(b);
    }
    void TearDown() override { osip_dialog_free(call.dialog); }
    PhoneCall call;
};

TEST_F(ReplacesTest, OnlyTheExactDialogMatches) {
    const struct {
        const char* value;
        bool match;
    } cases[] = {
        {"call9@host;to-tag=own1;from-tag=peer1", true},
        {" call9@host ; To-Tag=own1 ; FROM-TAG=peer1 ; early-only", true},
        {"call9@host;from-tag=peer1;to-tag=own1", true},
        // A Call-ID that only begins with this call's, or is only its beginning.
        {"call9@host2;to-tag=own1;from-tag=peer1", false},
        {"call9;to-tag=own1;from-tag=peer1", false},
        // The tags of another dialog of the same Call-ID, or the far end's view of this one.
        {"call9@host;to-tag=own2;from-tag=peer1", false},
        {"call9@host;to-tag=own1;from-tag=peer", false},
        {"call9@host;to-tag=peer1;from-tag=own1", false},
        // Values that name no dialog at all.
        {"call9@host", false},
        {"call9@host;to-tag=own1", false},
        {"call9@host;to-tag=;from-tag=peer1", false},
        {"", false},
        {";;;", false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(null)");
        EXPECT_EQ(replaces_match(&call, c.value) == 0, c.match);
    }
    EXPECT_NE(replaces_match(nullptr, "call9@host;to-tag=own1;from-tag=peer1"), 0);
    PhoneCall no_dialog;
    EXPECT_NE(replaces_match(&no_dialog, "call9@host;to-tag=own1;from-tag=peer1"), 0);
}

TEST_F(ReplacesTest, ValueForTheFarEndNamesItsSideOfTheDialog) {
    // What a REFER of this side puts in Refer-To is read by the target from the far end's
    // side: its to-tag is the far end's tag.
    const std::string v = replaces_value_of(call);
    EXPECT_EQ(v, "call9@host;to-tag=peer1;from-tag=own1");
    const ReplacesValue r = replaces_parse(v.c_str());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.call_id, "call9@host");
    EXPECT_NE(replaces_match(&call, v.c_str()), 0);
    EXPECT_EQ(replaces_value_of(PhoneCall{}), "");
}

TEST(Sipfrag, StatusOfTheFragment) {
    const struct {
        std::string body;
        int status;
    } cases[] = {
        {"SIP/2.0 200 OK\r\n", 200},
        {"SIP/2.0 486 Busy Here\r\n", 486},
        {"SIP/2.0 180 Ringing", 180},
        {"\r\nSIP/2.0 503 Service Unavailable\r\n", 503},
        {"sip/2.0 404 Not Found\r\n", 404},
        {"SIP/2.0 200\r\n", 200},
        {"SIP/2.0 99 Low\r\n", -1},
        {"SIP/2.0 700 High\r\n", -1},
        {"SIP/2.0 2000 OK\r\n", -1},
        {"SIP/2.0 20x OK\r\n", -1},
        {"SIP/2.0200 OK\r\n", -1},
        {"INVITE sip:a@b SIP/2.0\r\n", -1},
        {"SIP/2.0 ", -1},
        {"", -1},
        {std::string("SIP/2.0 4\0\0 x", 13), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(sipfrag_status(c.body.data(), c.body.size()), c.status);
    }
    EXPECT_EQ(sipfrag_status(nullptr, 0), -1);
}

osip_message_t* parsed(const std::string& text) {
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    if (osip_message_parse(m, text.data(), text.size()) != 0) {
        osip_message_free(m);
        return nullptr;
    }
    return m;
}

std::string reinvite_text(const char* type, const std::string& body) {
    std::string t =
        "INVITE sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:41000;branch=z9hG4bKr\r\n"
        "From: <sip:p@e>;tag=peer1\r\nTo: <sip:1001@e>;tag=own1\r\nCall-ID: c\r\n"
        "CSeq: 2 INVITE\r\n";
    if (type != nullptr) t += std::string("Content-Type: ") + type + "\r\n";
    return t + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ReinviteSdp, OfferOfTheRequest) {
    const std::string good =
        "v=0\r\no=far 1 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
        "m=audio 4000 RTP/AVP 0\r\n";
    const struct {
        const char* name;
        const char* type;
        std::string body;
        int want;
    } cases[] = {
        {"offer", "application/sdp", good, 0},
        {"offer, type in capitals", "Application/SDP", good, 0},
        {"no body", "application/sdp", "", 1},
        {"not sdp", "text/plain", good, 1},
        {"no type", nullptr, good, 1},
        {"body that is no sdp", "application/sdp", "hello there\r\n", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        osip_message_t* m = parsed(reinvite_text(c.type, c.body));
        ASSERT_NE(m, nullptr);
        sdp_message_t* sdp = reinterpret_cast<sdp_message_t*>(1);
        EXPECT_EQ(reinvite_get_sdp(m, &sdp), c.want);
        if (c.want == 0) {
            ASSERT_NE(sdp, nullptr);
            EXPECT_STREQ(sdp_message_c_addr_get(sdp, -1, 0), "0.0.0.0");
            sdp_message_free(sdp);
        } else {
            EXPECT_EQ(sdp, nullptr);
        }
        osip_message_free(m);
    }
}

TEST(ReinviteSdp, RetrieveOfferAddsSendrecvToACopy) {
    sdp_message_t* sdp = nullptr;
    sdp_message_init(&sdp);
    ASSERT_EQ(sdp_message_parse(sdp,
                                "v=0\r\no=KOR 1 9 IN IP4 127.0.0.1\r\ns=KOR Session\r\n"
                                "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0 101\r\n"
                                "a=rtpmap:0 PCMU/8000\r\nm=image 4002 udptl t38\r\n"),
              0);
    sdp_message_t* back = reinvite_retrieve_sdp(sdp);
    ASSERT_NE(back, nullptr);
    auto attrs = [](sdp_message_t* s, int m) {
        std::vector<std::string> out;
        for (int i = 0; sdp_message_a_att_field_get(s, m, i) != nullptr; ++i)
            out.emplace_back(sdp_message_a_att_field_get(s, m, i));
        return out;
    };
    EXPECT_EQ(attrs(back, 0), (std::vector<std::string>{"rtpmap", "sendrecv"}));
    EXPECT_EQ(attrs(back, 1), std::vector<std::string>{});
    EXPECT_EQ(attrs(sdp, 0), std::vector<std::string>{"rtpmap"});
    EXPECT_STREQ(sdp_message_o_sess_version_get(back), "9");
    sdp_message_free(back);
    sdp_message_free(sdp);
    EXPECT_EQ(reinvite_retrieve_sdp(nullptr), nullptr);
}

}  // namespace
