// The answer SDP of a call, printed and parsed again as the peer reads it.
#include <gtest/gtest.h>
#include <osipparser2/osip_port.h>

#include <string>

#include "call_fixture.h"
#include "vub/phone/answersdp.h"

using namespace calltest;

namespace {

void add_codec(osip_rfc3264* ctx, int pt, const char* encoding) {
    sdp_media_t* m = nullptr;
    sdp_media_init(&m);
    osip_list_add(&m->m_payloads, osip_strdup(std::to_string(pt).c_str()), -1);
    m->m_proto = osip_strdup("RTP/AVP");
    m->m_media = osip_strdup("audio");
    sdp_attribute_t* a = nullptr;
    sdp_attribute_init(&a);
    a->a_att_field = osip_strdup("rtpmap");
    a->a_att_value = osip_strdup((std::to_string(pt) + " " + encoding).c_str());
    osip_list_add(&m->a_attributes, a, -1);
    ASSERT_EQ(osip_rfc3264_add_audio_media(ctx, m, -1), 0);
}

struct SdpPtr {
    sdp_message_t* p = nullptr;
    ~SdpPtr() {
        if (p) sdp_message_free(p);
    }
};

std::string sdp_text(sdp_message_t* sdp) {
    char* s = nullptr;
    if (sdp == nullptr || sdp_message_to_str(sdp, &s) != 0 || s == nullptr) return {};
    std::string out = s;
    osip_free(s);
    return out;
}

std::string offer_text(const std::string& medias) {
    return "v=0\r\no=peer 1 1 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\nt=0 0\r\n" +
           medias;
}

class AnswerSdpTest : public CallFixture {
  protected:
    void SetUp() override {
        CallFixture::SetUp();
        osip_rfc3264_init(&ctx);
        add_codec(ctx, 0, "PCMU/8000");
        add_codec(ctx, 8, "PCMA/8000");
        add_codec(ctx, 101, "telephone-event/8000");
        media.addr = "192.0.2.10";
        media.port = 4000;
    }
    void TearDown() override {
        osip_rfc3264_free(ctx);
        CallFixture::TearDown();
    }
    // The answer to offer medias as text; empty when there is none.
    std::string answer(const std::string& medias) {
        SdpPtr offer;
        sdp_message_init(&offer.p);
        EXPECT_EQ(sdp_message_parse(offer.p, offer_text(medias).c_str()), 0);
        SdpPtr a;
        a.p = call_create_local_sdp(call, *ln, offer.p, ctx, media);
        const std::string text = sdp_text(a.p);
        if (!text.empty()) {  // it parses back
            SdpPtr back;
            sdp_message_init(&back.p);
            EXPECT_EQ(sdp_message_parse(back.p, text.c_str()), 0) << text;
        }
        return text;
    }
    osip_rfc3264* ctx = nullptr;
    AnswerMedia media;
};

bool has(const std::string& text, const std::string& line) {
    return text.find(line + "\r\n") != std::string::npos;
}

}  // namespace

TEST_F(AnswerSdpTest, AudioAnswerOnQdPortWithOriginAndSession) {
    const std::string a = answer(
        "m=audio 5000 RTP/AVP 8 0 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
        "a=rtpmap:101 telephone-event/8000\r\n");
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a.find("o=KOR "), std::string::npos) << a;
    EXPECT_NE(a.find(" IN IP4 192.0.2.10\r\n"), std::string::npos) << a;
    EXPECT_TRUE(has(a, "s=KOR Session")) << a;
    EXPECT_TRUE(has(a, "c=IN IP4 192.0.2.10")) << a;
    EXPECT_NE(a.find("m=audio 4000 RTP/AVP"), std::string::npos) << a;
    EXPECT_TRUE(has(a, "a=fmtp:101 0-15")) << a;
    EXPECT_EQ(a.find("m=audio 0"), std::string::npos) << a;
}

TEST_F(AnswerSdpTest, UserAgentNamesOriginAndSession) {
    media.user_agent = "Gate 1";
    const std::string a = answer("m=audio 5000 RTP/AVP 0\r\n");
    EXPECT_NE(a.find("o=Gate 1 "), std::string::npos) << a;
    EXPECT_TRUE(has(a, "s=Gate 1")) << a;
}

TEST_F(AnswerSdpTest, VideoAndSecureMediaDroppedOthersOnPortZero) {
    const std::string a = answer(
        "m=video 5002 RTP/AVP 31\r\nm=audio 5000 RTP/SAVP 0\r\nm=audio 5004 RTP/AVP 0\r\n"
        "m=application 5006 udp wb\r\n");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.find("m=video"), std::string::npos) << a;
    EXPECT_EQ(a.find("RTP/SAVP"), std::string::npos) << a;
    // The first remaining line carries qd's port, every other one port 0.
    const size_t first = a.find("m=");
    EXPECT_EQ(a.compare(first, 12, "m=audio 4000"), 0) << a;
    // The codec agreed on the plain audio line stays in the answer.
    EXPECT_NE(a.find("m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000"), std::string::npos) << a;
    // Only secure audio: nothing in common.
    EXPECT_EQ(answer("m=audio 5000 RTP/SAVP 0\r\n"), "");
    EXPECT_NE(a.find("m=application 0"), std::string::npos) << a;
}

TEST_F(AnswerSdpTest, OutOfBandDtmfAddsTelephoneEventWhenOfferLacksIt) {
    gi_outband_dtmf_type = 1;
    const std::string a = answer("m=audio 5000 RTP/AVP 0\r\n");
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(has(a, "a=rtpmap:101 telephone-event/8000")) << a;
    EXPECT_TRUE(has(a, "a=fmtp:101 0-15")) << a;
    EXPECT_NE(a.find("m=audio 4000 RTP/AVP 0 101\r\n"), std::string::npos) << a;
    // The call's own payload type is the one used.
    call.dtmf_pt = 96;
    const std::string b = answer("m=audio 5000 RTP/AVP 0\r\n");
    EXPECT_TRUE(has(b, "a=rtpmap:96 telephone-event/8000")) << b;
    EXPECT_TRUE(has(b, "a=fmtp:96 0-15")) << b;
}

TEST_F(AnswerSdpTest, NothingInCommonButEventsOrNothingAtAll) {
    EXPECT_EQ(answer("m=audio 5000 RTP/AVP 101\r\na=rtpmap:101 telephone-event/8000\r\n"), "");
    EXPECT_EQ(answer("m=audio 5000 RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\n"), "");
    gi_outband_dtmf_type = 1;
    EXPECT_EQ(answer("m=audio 5000 RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\n"), "");
}

TEST_F(AnswerSdpTest, OfferPtimeSetsPacketTime) {
    gi_set_ptime = 0;
    EXPECT_FALSE(answer("m=audio 5000 RTP/AVP 0\r\n").empty());
    EXPECT_EQ(gi_set_ptime, 0);
    const std::string a = answer("m=audio 5000 RTP/AVP 0\r\na=ptime:30\r\n");
    EXPECT_EQ(gi_set_ptime, 30);
    EXPECT_TRUE(has(a, "a=ptime:30")) << a;
    // A later offer without ptime keeps what was set.
    EXPECT_TRUE(has(answer("m=audio 5000 RTP/AVP 0\r\n"), "a=ptime:30"));
    EXPECT_EQ(gi_set_ptime, 30);
}

TEST_F(AnswerSdpTest, WanAddressInProxyModeOnlyForAudio) {
    gs_wan_addr = "203.0.113.5";
    const std::string plain = answer("m=audio 5000 RTP/AVP 0\r\n");
    EXPECT_TRUE(has(plain, "c=IN IP4 192.0.2.10")) << plain;
    gi_proxy = 1;
    const std::string wan = answer("m=audio 5000 RTP/AVP 0\r\n");
    EXPECT_TRUE(has(wan, "c=IN IP4 203.0.113.5")) << wan;
    ln->t38 = 1;
    const std::string fax = answer("m=image 5000 udptl t38\r\n");
    EXPECT_TRUE(has(fax, "c=IN IP4 192.0.2.10")) << fax;
    gs_wan_addr.clear();
}

TEST_F(AnswerSdpTest, T38OfferGetsT38Answer) {
    const std::string offer = "m=audio 5000 RTP/AVP 0\r\nm=image 5002 udptl t38\r\n";
    ln->t38 = 0;
    std::string a = answer(offer);
    // Without T.38 on the line the fax medium is declined (port 0) and the voice answered.
    EXPECT_NE(a.find("m=audio 4000 "), std::string::npos) << a;
    EXPECT_NE(a.find("m=image 0 "), std::string::npos) << a;
    EXPECT_EQ(call.t38, 0);
    ln->t38 = 1;
    a = answer(offer);
    EXPECT_TRUE(has(a, "m=image 4000 udptl t38")) << a;
    EXPECT_EQ(a.find("m=audio"), std::string::npos) << a;
    EXPECT_TRUE(has(a, "t=0 0")) << a;
    EXPECT_EQ(a.find("T38Fax"), std::string::npos) << a;
    EXPECT_EQ(call.t38, 1);
}

TEST_F(AnswerSdpTest, FastCryptKeyOnlyWhenOfferedOnFirstMedia) {
    gi_fast_crypt = 1;
    EXPECT_EQ(answer("m=audio 5000 RTP/AVP 0\r\n").find("k=X-ACrypt"), std::string::npos);
    EXPECT_TRUE(has(answer("m=audio 5000 RTP/AVP 0\r\nk=X-ACrypt:abc\r\n"), "k=X-ACrypt"));
}
