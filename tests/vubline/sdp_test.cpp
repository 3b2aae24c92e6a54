// The SDP a line offers and answers, checked as text: offers from the line's codec list, answers
// to a table of remote offers, the hold form and the T.38 offer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <osipparser2/osip_port.h>

#include <regex>
#include <string>

#include "vub/core/qdcli.h"
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_sdp.h"

namespace {
// A media client whose one session has two channels; the call's (id 1) has a fixed local RTP
// address.
struct channel_qd : qdcli {
    qdcli_session_info info;
    channel_qd() {
        qdproto::channel_info other;
        other.channel_id = 2;
        other.local_rtp = qdproto::make_sin(0xC0000263, 6000);
        info.channels.push_back(other);
        qdproto::channel_info ch;
        ch.channel_id = 1;
        ch.local_rtp = qdproto::make_sin(0xC000020A, 4000);  // 192.0.2.10:4000
        info.channels.push_back(ch);
    }
    void release() override {}
    const qdcli_session_info* get_session_info(int session) override {
        return session == 3 ? &info : nullptr;
    }
};

std::string text_of(sdp_message_t* sdp) {
    char* s = nullptr;
    if (sdp == nullptr || sdp_message_to_str(sdp, &s) != 0 || s == nullptr) return "(none)";
    std::string out(s);
    osip_free(s);
    // The session id and version are the time of day.
    return std::regex_replace(out, std::regex("o=(\\S+) \\d+ \\d+ "), "o=$1 T T ");
}

sdp_message_t* parse(const std::string& text) {
    sdp_message_t* sdp = nullptr;
    sdp_message_init(&sdp);
    if (sdp_message_parse(sdp, text.c_str()) != 0) {
        sdp_message_free(sdp);
        return nullptr;
    }
    return sdp;
}

class LineSdp : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_reset_defaults();
        gs_line_sdp_vendor.clear();
        line_init(&l, nullptr);
        l.client = &qd;
        call.media_session = 3;
        l.current_call = &call;
    }
    void TearDown() override {
        l.client = nullptr;
        line_destroy(&l);
        settings_reset_defaults();
    }
    void codecs(std::initializer_list<std::pair<int, const char*>> list) {
        osip_rfc3264_reset_media(l.sdp_ctx);
        for (auto [pt, name] : list) ASSERT_EQ(add_media(l.sdp_ctx, pt, name), 0);
    }
    channel_qd qd;
    PhoneCall call;
    line l;
};
}  // namespace

TEST_F(LineSdp, OfferListsTheCodecsInOneAudioMediaWithTelephoneEventsAndPtime) {
    codecs({{0, "PCMU/8000"}, {18, "G729/8000"}, {101, "telephone-event/8000"}});
    gi_set_ptime = 20;
    sdp_message_t* offer = line_create_sdp(&l);
    EXPECT_EQ(text_of(offer),
              "v=0\r\n"
              "o=KOR T T IN IP4 192.0.2.10\r\n"
              "s=KOR Session\r\n"
              "c=IN IP4 192.0.2.10\r\n"
              "t=0 0\r\n"
              "m=audio 4000 RTP/AVP 0 18 101\r\n"
              "a=rtpmap:0 PCMU/8000\r\n"
              "a=rtpmap:18 G729/8000\r\n"
              "a=rtpmap:101 telephone-event/8000\r\n"
              "a=fmtp:101 0-15\r\n"
              "a=ptime:20\r\n");
    sdp_message_free(offer);

    // The vendor name, the WAN address in proxy mode and the key type of the fast crypt.
    gs_line_sdp_vendor = "ACME";
    gs_wan_addr = "198.51.100.7";
    gi_proxy = 1;
    gi_fast_crypt = 1;
    gi_set_ptime = -1;
    codecs({{8, "PCMA/8000"}});
    offer = line_create_sdp(&l);
    EXPECT_EQ(text_of(offer),
              "v=0\r\n"
              "o=ACME T T IN IP4 198.51.100.7\r\n"
              "s=ACME\r\n"
              "c=IN IP4 198.51.100.7\r\n"
              "t=0 0\r\n"
              "m=audio 4000 RTP/AVP 8\r\n"
              "k=X-ACrypt\r\n"
              "a=rtpmap:8 PCMA/8000\r\n");
    sdp_message_free(offer);
    // The offer for a given call carries no key line.
    offer = line_create_sdp_with_call(&l, &call);
    EXPECT_EQ(text_of(offer).find("k="), std::string::npos);
    sdp_message_free(offer);
}

TEST_F(LineSdp, NoOfferWithoutCallOrChannel) {
    codecs({{0, "PCMU/8000"}});
    l.current_call = nullptr;
    EXPECT_EQ(line_create_sdp(&l), nullptr);
    EXPECT_EQ(line_create_t38_sdp(&l), nullptr);
    l.current_call = &call;
    call.media_session = 4;  // no such session
    EXPECT_EQ(line_create_sdp(&l), nullptr);
    call.media_session = 3;
    call.channel_id = 7;  // no such channel
    EXPECT_EQ(line_create_sdp(&l), nullptr);
    EXPECT_EQ(line_create_sdp_with_call(&l, &call), nullptr);
    EXPECT_EQ(line_create_local_sdp(&l, nullptr), nullptr);
}

TEST_F(LineSdp, AnswersToATableOfOffers) {
    const std::string head =
        "v=0\r\no=far 1 1 IN IP4 203.0.113.5\r\ns=-\r\nc=IN IP4 203.0.113.5\r\nt=0 0\r\n";
    const struct {
        const char* what;
        std::string offer;
        int dtmf_type;
        std::string answer;  // "(none)": no answer
        int ptime_after;
    } cases[] = {
        {"audio and video",
         "m=audio 5000 RTP/AVP 8 0\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
         "m=video 5002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n",
         0,
         "v=0\r\no=KOR T T IN IP4 192.0.2.10\r\ns=KOR Session\r\nc=IN IP4 192.0.2.10\r\n"
         "t=0 0\r\nm=audio 4000 RTP/AVP 8 0\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n",
         -1},
        {"telephone-event only",
         "m=audio 5000 RTP/AVP 101\r\na=rtpmap:101 telephone-event/8000\r\n", 1, "(none)", -1},
        {"T.38 only", "m=image 5004 udptl t38\r\n", 0, "(none)", -1},
        {"several codecs with ptime",
         "m=audio 5000 RTP/AVP 18 4 0 101\r\na=rtpmap:18 G729/8000\r\na=rtpmap:4 G723/8000\r\n"
         "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\na=ptime:30\r\n",
         1,
         "v=0\r\no=KOR T T IN IP4 192.0.2.10\r\ns=KOR Session\r\nc=IN IP4 192.0.2.10\r\n"
         "t=0 0\r\nm=audio 4000 RTP/AVP 18 0 101\r\na=rtpmap:18 G729/8000\r\n"
         "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"
         "a=ptime:30\r\n",
         30},
        {"no telephone-event offered, RFC 2833 in use",
         "m=audio 5000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n", 1,
         "v=0\r\no=KOR T T IN IP4 192.0.2.10\r\ns=KOR Session\r\nc=IN IP4 192.0.2.10\r\n"
         "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
         "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n",
         -1},
        {"no common codec", "m=audio 5000 RTP/AVP 3\r\na=rtpmap:3 GSM/8000\r\n", 0, "(none)", -1},
        // The secure line is dropped from the answer, so the codecs go on the plain one.
        {"secure audio before plain audio",
         "m=audio 5000 RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
         "m=audio 5002 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n",
         0,
         "v=0\r\no=KOR T T IN IP4 192.0.2.10\r\ns=KOR Session\r\nc=IN IP4 192.0.2.10\r\n"
         "t=0 0\r\nm=audio 4000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n",
         -1},
        {"secure audio only", "m=audio 5000 RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\n", 0, "(none)",
         -1},
    };
    for (const auto& c : cases) {
        codecs(
            {{8, "PCMA/8000"}, {0, "PCMU/8000"}, {18, "G729/8000"}, {101, "telephone-event/8000"}});
        gi_outband_dtmf_type = c.dtmf_type;
        gi_set_ptime = -1;
        sdp_message_t* remote = parse(head + c.offer);
        ASSERT_NE(remote, nullptr) << c.what;
        sdp_message_t* answer = line_create_local_sdp(&l, remote);
        EXPECT_EQ(text_of(answer), c.answer) << c.what;
        EXPECT_EQ(gi_set_ptime, c.ptime_after) << c.what;
        if (answer != nullptr) sdp_message_free(answer);
        sdp_message_free(remote);
    }
}

TEST_F(LineSdp, AnswerTakesTheAcryptKeyTypeOnlyFromAnAcryptOffer) {
    codecs({{0, "PCMU/8000"}});
    gi_fast_crypt = 1;
    const std::string head =
        "v=0\r\no=far 1 1 IN IP4 203.0.113.5\r\ns=-\r\nc=IN IP4 203.0.113.5\r\nt=0 0\r\n"
        "m=audio 5000 RTP/AVP 0\r\n";
    const struct {
        std::string key;
        bool keyed;
    } cases[] = {{"k=X-ACrypt\r\n", true}, {"k=clear:abc\r\n", false}, {"", false}};
    for (const auto& c : cases) {
        sdp_message_t* remote = parse(head + c.key + "a=rtpmap:0 PCMU/8000\r\n");
        ASSERT_NE(remote, nullptr);
        sdp_message_t* answer = line_create_local_sdp(&l, remote);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(text_of(answer).find("k=X-ACrypt\r\n") != std::string::npos, c.keyed) << c.key;
        sdp_message_free(answer);
        sdp_message_free(remote);
    }
}

TEST_F(LineSdp, HoldFormAndT38Offer) {
    sdp_message_t* sdp = parse(
        "v=0\r\no=me 9 5 IN IP4 192.0.2.10\r\ns=x\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
        "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n");
    ASSERT_NE(sdp, nullptr);
    sdp_message_t* hold = line_create_hold_sdp(sdp);
    EXPECT_EQ(text_of(hold),
              "v=0\r\no=me T T IN IP4 192.0.2.10\r\ns=x\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
              "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\n");
    EXPECT_STREQ(sdp_message_o_sess_version_get(hold), "6");
    EXPECT_STREQ(sdp_message_o_sess_version_get(sdp), "7");
    sdp_message_free(hold);
    sdp_message_free(sdp);

    sdp_message_t* t38 = line_create_t38_sdp(&l);
    EXPECT_EQ(text_of(t38),
              "v=0\r\no=KOR T T IN IP4 192.0.2.10\r\ns=KOR Session\r\nc=IN IP4 192.0.2.10\r\n"
              "t=0 0\r\nm=image 4000 udptl t38\r\n");
    EXPECT_EQ(call.t38, 1);
    sdp_message_free(t38);
}

TEST_F(LineSdp, PortSettingVisitsTheMediaAfterARemovedOne) {
    sdp_message_t* sdp = parse(
        "v=0\r\no=a 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
        "m=video 1 RTP/AVP 96\r\nm=video 2 RTP/AVP 97\r\nm=audio 3 RTP/SAVP 0\r\n"
        "m=audio 4 RTP/AVP 0\r\nm=image 5 udptl t38\r\n");
    ASSERT_NE(sdp, nullptr);
    media_port_set(sdp);
    EXPECT_EQ(text_of(sdp),
              "v=0\r\no=a T T IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
              "m=audio 0 RTP/AVP 0\r\nm=image 0 udptl t38\r\n");
    EXPECT_EQ(sdp_get_ptime(sdp), 0);
    EXPECT_EQ(get_sdp_payload_type(sdp, "audio", "telephone-event"), -1);
    sdp_message_free(sdp);
}
