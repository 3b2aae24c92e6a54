// SDP offer/answer matching against a local codec set.
#include <gtest/gtest.h>
#include <osipparser2/osip_port.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/sipstack/helpers.h"
#include "tests/sipstack/local_codecs.h"
#include "vub/sipstack/rfc3264.h"

namespace {

using sipstack_test::add_local_codecs;
using sipstack_test::media;

struct sdp_deleter {
    void operator()(sdp_message_t* s) const { sdp_message_free(s); }
};
using sdp_ptr = std::unique_ptr<sdp_message_t, sdp_deleter>;

sdp_ptr parse_sdp(const std::string& text, bool to_crlf = true) {
    sdp_message_t* s = nullptr;
    sdp_message_init(&s);
    sdp_ptr p(s);
    if (sdp_message_parse(s, (to_crlf ? sipstack_test::crlf(text) : text).c_str()) != 0)
        return nullptr;
    return p;
}

std::string offer(const std::string& media_lines) {
    return "v=0\no=peer 1 1 IN IP4 10.0.0.9\ns=-\nc=IN IP4 10.0.0.9\nt=0 0\n" + media_lines;
}

class Rfc3264 : public ::testing::Test {
  protected:
    osip_rfc3264* ctx = nullptr;
    void SetUp() override {
        ASSERT_EQ(osip_rfc3264_init(&ctx), 0);
        add_local_codecs(ctx);
    }
    void TearDown() override { osip_rfc3264_free(ctx); }

    // The first payloads of the matched local media, audio then video.
    std::vector<std::string> match(const std::string& media_lines, int pos = 0,
                                   int* result = nullptr) {
        sdp_ptr remote = parse_sdp(offer(media_lines));
        EXPECT_NE(remote, nullptr);
        sdp_media_t *audio[100], *video[100], *t38[100], *app[100];
        int r = osip_rfc3264_match(ctx, remote.get(), audio, video, t38, app, pos);
        if (result != nullptr) *result = r;
        EXPECT_EQ(t38[0], nullptr);
        EXPECT_EQ(app[0], nullptr);
        std::vector<std::string> out;
        for (sdp_media_t** list : {audio, video})
            for (int i = 0; list[i] != nullptr; ++i)
                out.emplace_back(static_cast<char*>(osip_list_get(&list[i]->m_payloads, 0)));
        return out;
    }
};

TEST_F(Rfc3264, OffersAgainstTheLocalCodecs) {
    struct offer_case {
        const char* what;
        const char* media;
        std::vector<std::string> expected;
    };
    const offer_case cases[] = {
        {"static payloads without rtpmap", "m=audio 4000 RTP/AVP 0 8\n", {"0", "8"}},
        {"G.729 annex A matches G.729",
         "m=audio 4000 RTP/AVP 18\na=rtpmap:18 G729a/8000\n",
         {"18"}},
        {"G.729 on a dynamic payload", "m=audio 4000 RTP/AVP 98\na=rtpmap:98 G729/8000\n", {"18"}},
        {"G.723.1 matches G.723", "m=audio 4000 RTP/AVP 4\na=rtpmap:4 G7231/8000\n", {"4"}},
        {"shorter rtpmap text with equal prefix",
         "m=audio 4000 RTP/AVP 0\na=rtpmap:0 PCMU\n",
         {"0"}},
        {"telephone-event",
         "m=audio 4000 RTP/AVP 96 101\na=rtpmap:96 iLBC/8000\na=rtpmap:101 telephone-event/8000\n",
         {"101"}},
        {"payload 1 takes the rtpmap of 18 listed first",
         "m=audio 4000 RTP/AVP 1 18\na=rtpmap:18 G729/8000\n",
         {"18", "18"}},
        {"unknown codec", "m=audio 4000 RTP/AVP 3\na=rtpmap:3 GSM/8000\n", {}},
        {"video by exact name", "m=video 5000 RTP/AVP 34\na=rtpmap:34 H263/90000\n", {"34"}},
        {"video of another name", "m=video 5000 RTP/AVP 31\na=rtpmap:31 H261/90000\n", {}},
        {"video name is not matched by prefix",
         "m=video 5000 RTP/AVP 34\na=rtpmap:34 H263-1998/90000\n",
         {}},
        {"T.38 is left to the call code", "m=image 6000 udptl t38\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int r = -2;
        EXPECT_EQ(match(c.media, 0, &r), c.expected);
        EXPECT_EQ(r, 0);
    }
    int r = 0;
    match("m=audio 4000 RTP/AVP 0\n", 1, &r);
    EXPECT_EQ(r, -1);
}

TEST_F(Rfc3264, ResultListIsNeverWrittenPastItsSize) {
    std::string many = "m=audio 4000 RTP/AVP";
    for (int i = 0; i < 20; ++i) many += " 0";
    sdp_ptr remote = parse_sdp(offer(many + "\n"));
    ASSERT_NE(remote, nullptr);
    sdp_media_t* small[5 + 1];
    small[5] = reinterpret_cast<sdp_media_t*>(0x1);  // guard
    auto* m = static_cast<sdp_media_t*>(osip_list_get(&remote->m_medias, 0));
    EXPECT_EQ(osip_rfc3264_match_audio(ctx, remote.get(), m, small, 5), 0);
    EXPECT_EQ(small[4], nullptr);
    EXPECT_EQ(small[5], reinterpret_cast<sdp_media_t*>(0x1));
}

TEST_F(Rfc3264, AnswerSkeletonAndCompletion) {
    sdp_ptr remote =
        parse_sdp(offer("m=audio 4000 RTP/AVP 18 0\na=rtpmap:18 G729/8000\na=sendonly\n"
                        "m=video 5000 RTP/AVP 34\na=inactive\n"));
    ASSERT_NE(remote, nullptr);
    char answer[1024];
    ASSERT_EQ(osip_rfc3264_prepare_answer(ctx, remote.get(), answer, sizeof answer), 0);
    EXPECT_STREQ(answer,
                 "v=0\r\no=userX 20000001 20000001 IN IP4 TOREPLACE\r\ns=-\r\nc=IN IP4 "
                 "TOREPLACE\r\nt=0 0\r\n"
                 "m=audio X RTP/AVP \r\na=recvonly\r\nm=video 0 RTP/AVP \r\na=inactive\r\n");
    char tiny[40];
    EXPECT_EQ(osip_rfc3264_prepare_answer(ctx, remote.get(), tiny, sizeof tiny), -1);

    sdp_ptr local = parse_sdp(answer, false);
    ASSERT_NE(local, nullptr);
    sdp_media_t *audio[100], *video[100], *t38[100], *app[100];
    ASSERT_EQ(osip_rfc3264_match(ctx, remote.get(), audio, video, t38, app, 0), 0);
    ASSERT_NE(audio[0], nullptr);
    ASSERT_EQ(osip_rfc3264_complete_answer(ctx, remote.get(), local.get(), audio[0], 0), 0);
    auto* am = static_cast<sdp_media_t*>(osip_list_get(&local->m_medias, 0));
    EXPECT_STREQ(static_cast<char*>(osip_list_get(&am->m_payloads, 0)), "18");
    bool found = false;
    for (int i = 0; !osip_list_eol(&am->a_attributes, i); ++i) {
        auto* a = static_cast<sdp_attribute_t*>(osip_list_get(&am->a_attributes, i));
        if (a->a_att_value != nullptr && std::string(a->a_att_value) == "18 G729/8000")
            found = true;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(osip_rfc3264_complete_answer(ctx, remote.get(), local.get(), audio[0], 2), -1);
}

TEST_F(Rfc3264, AnswerRefusesPortCountsAndKeepsRepeatLines) {
    sdp_ptr counted = parse_sdp(offer("m=audio 4000/2 RTP/AVP 0\n"));
    ASSERT_NE(counted, nullptr);
    char answer[512];
    EXPECT_EQ(osip_rfc3264_prepare_answer(ctx, counted.get(), answer, sizeof answer), -1);

    sdp_ptr repeat = parse_sdp(
        "v=0\no=peer 1 1 IN IP4 10.0.0.9\ns=-\nc=IN IP4 10.0.0.9\nt=3034423619 3042462419\n"
        "r=604800 3600 0 90000\nm=audio 4000 RTP/AVP 0\n");
    ASSERT_NE(repeat, nullptr);
    ASSERT_EQ(osip_rfc3264_prepare_answer(ctx, repeat.get(), answer, sizeof answer), 0);
    EXPECT_NE(std::string(answer).find(
                  "t=3034423619 3042462419\r\nr=604800 3600 0 90000\r\nm=audio X RTP/AVP \r\n"),
              std::string::npos)
        << answer;
}

TEST_F(Rfc3264, SlotsAndRunningIndex) {
    EXPECT_EQ(osip_rfc3264_endof_media(ctx, 5), 0);
    EXPECT_EQ(osip_rfc3264_endof_media(ctx, 6), 1);
    ASSERT_NE(osip_rfc3264_get(ctx, 5), nullptr);
    EXPECT_STREQ(osip_rfc3264_get(ctx, 5)->m_media, "video");
    EXPECT_EQ(osip_rfc3264_get(ctx, 6), nullptr);
    for (int i = 5; i < 100; ++i)
        ASSERT_EQ(osip_rfc3264_add_audio_media(ctx, media("audio", "0", "0 PCMU/8000"), -1), 0);
    sdp_media_t* extra = media("audio", "0", "0 PCMU/8000");
    EXPECT_EQ(osip_rfc3264_add_audio_media(ctx, extra, -1), -1);
    EXPECT_EQ(osip_rfc3264_add_audio_media(ctx, extra, 100), -1);
    EXPECT_EQ(osip_rfc3264_add_t38_media(ctx, extra, 2), -1);
    sdp_media_free(extra);
    EXPECT_EQ(osip_rfc3264_reset_media(ctx), 0);
    EXPECT_EQ(osip_rfc3264_endof_media(ctx, 0), 1);
    EXPECT_EQ(str_n_cmp("G7231", "G723", "723"), 1);
    EXPECT_EQ(str_n_cmp("G7231", nullptr, "723"), 0);
}

// An SDP text on which the message library's SDP parser reads past the end of its text: taken
// from a message body, the parse stays inside the body's memory (checked under ASan).
TEST(SdpFromBody, MalformedMediaLineStaysInsideTheBody) {
    std::string sdp = sipstack_test::read_file(sipstack_test::fixture_path("sdp_overread.sdp"));
    ASSERT_FALSE(sdp.empty());
    sipstack_test::message_ptr m = sipstack_test::parse(
        sipstack_test::crlf(
            "MESSAGE sip:b@y SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nFrom: "
            "<sip:a@x>;tag=1\nTo: <sip:b@y>\n"
            "Call-ID: c\nCSeq: 1 MESSAGE\nContent-Type: application/sdp\nContent-Length: " +
            std::to_string(sdp.size()) + "\n\n") +
        sdp);
    ASSERT_NE(m, nullptr);
    osip_body_t* body = nullptr;
    ASSERT_EQ(osip_message_get_body(m.get(), 0, &body), 0);
    ASSERT_EQ(body->length, sdp.size());
    sdp_message_t* parsed = nullptr;
    sdp_message_init(&parsed);
    sdp_message_parse(parsed, body->body);
    sdp_message_free(parsed);
    osip_body_t* copy = nullptr;
    ASSERT_EQ(osip_body_clone(body, &copy), 0);
    sdp_message_init(&parsed);
    sdp_message_parse(parsed, copy->body);
    sdp_message_free(parsed);
    osip_body_free(copy);
}

}  // namespace
