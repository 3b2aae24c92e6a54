// The format qd is given for a call: the codec an SDP chooses from qd's codec map, its payload
// number and packet time, and the T.38 parameters; and the media operations of a call whose line
// has no qd client.
#include <gtest/gtest.h>
#include <osipparser2/sdp_message.h>

#include <string>

#include "vub/core/media.h"
#include "vub/phone/callmedia.h"
#include "vub/phone/callobj.h"
#include "vub/phone/registration.h"

namespace {

struct Sdp {
    explicit Sdp(const std::string& body) {
        const std::string text =
            "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\n"
            "t=0 0\r\n" +
            body;
        sdp_message_init(&p);
        if (sdp_message_parse(p, text.c_str()) != 0) {
            sdp_message_free(p);
            p = nullptr;
        }
    }
    ~Sdp() {
        if (p) sdp_message_free(p);
    }
    sdp_message_t* p = nullptr;
};

// Every row of the codec map taken by a qd codec of the same name, as after the line's set-up.
class CallMediaFmt : public ::testing::Test {
  protected:
    void SetUp() override {
        qd_map_reset();
        for (qd_item* q = qd_map; q->sdp_name != nullptr; ++q) {
            q->holder = q->qd_name;
            q->in_use = 1;
        }
    }
    void TearDown() override { qd_map_reset(); }
};

TEST_F(CallMediaFmt, CodecPayloadNumberAndPacketTime) {
    struct Case {
        const char* body;
        const char* holder;  // null: no codec
        int pt, frames, clock;
    } cases[] = {
        // Payload numbers in the line's order come before any rtpmap name.
        {"m=audio 4000 RTP/AVP 18 0\r\n", "g729", 18, 0, 8000},
        {"m=audio 4000 RTP/AVP 0\r\na=ptime:20\r\n", "ulaw", 0, 20, 8000},
        {"m=audio 4000 RTP/AVP 18\r\na=ptime:30\r\n", "g729", 18, 3, 8000},
        {"m=audio 4000 RTP/AVP 4\r\na=ptime:20\r\n", "g723", 4, 1, 8000},
        {"m=audio 4000 RTP/AVP 3\r\n", "gsm", 3, 0, 8000},
        // A dynamic number named by rtpmap: qd gets that number, the row's frame and clock.
        {"m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 PCMA/8000\r\na=ptime:40\r\n", "alaw", 96, 40,
         8000},
        {"m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 pcmu/8000\r\n", "ulaw", 97, 0, 8000},
        // A video line first, then the audio line that has a codec.
        {"m=video 5000 RTP/AVP 0\r\nm=audio 4000 RTP/AVP 8\r\na=ptime:10\r\n", "alaw", 8, 10, 8000},
        // Nothing qd has, a telephone-event only, junk numbers and a packet time past reason.
        {"m=audio 4000 RTP/AVP 101\r\na=rtpmap:101 telephone-event/8000\r\n", nullptr, 0, 0, 0},
        {"m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\n", nullptr, 0, 0, 0},
        {"m=audio 4000 RTP/AVP x 96\r\na=rtpmap:999 PCMU/8000\r\na=rtpmap:junk\r\n", nullptr, 0, 0,
         0},
        {"m=audio 4000 RTP/AVP 0\r\na=ptime:-5\r\n", "ulaw", 0, 0, 8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Sdp sdp(c.body);
        ASSERT_NE(sdp.p, nullptr);
        qdproto::media_fmt fmt;
        if (c.holder == nullptr) {
            EXPECT_EQ(call_media_fmt_from_sdp(sdp.p, fmt), -1);
            continue;
        }
        ASSERT_EQ(call_media_fmt_from_sdp(sdp.p, fmt), 0);
        EXPECT_EQ(fmt.name, c.holder);
        EXPECT_EQ(fmt.payload_type, c.pt);
        EXPECT_EQ(fmt.frames_per_packet, c.frames);
        EXPECT_EQ(fmt.clock_rate, static_cast<uint32_t>(c.clock));
        EXPECT_EQ(fmt.frame_ms, find_qd_item_by_qd(c.holder)->frame_ms);
    }
}

TEST(CallMediaT38, ParametersOfTheImageLine) {
    Sdp sdp(
        "m=image 4000 udptl t38\r\na=T38FaxVersion:0x1\r\na=t38faxfillbitremoval:1\r\n"
        "a=T38FaxTranscodingMMR:1\r\na=T38FaxRateManagement:transferredTCF\r\n"
        "a=T38FaxMaxBuffer:0200\r\na=T38FaxMaxDatagram:72\r\na=T38FaxUdpEC:t38UDPFEC\r\n");
    ASSERT_NE(sdp.p, nullptr);
    qdproto::media_fmt fmt;
    fmt.name = "left over";
    get_t38_fmt_from_sdp(sdp.p, fmt);
    EXPECT_EQ(fmt.name, "");
    EXPECT_EQ(fmt.payload_type, 1);
    EXPECT_EQ(fmt.bit_rate, (1u << 5) | (1u << 7));
    EXPECT_EQ(fmt.clock_rate, 1u);
    EXPECT_EQ(fmt.frame_bytes, 0200);  // octal form
    EXPECT_EQ(fmt.samples_per_frame, 72);
    EXPECT_EQ(fmt.frames_per_packet, 1);
}

TEST(CallMediaNoClient, EveryOperationRefusedNothingKept) {
    line l;
    PhoneCall call;
    call_init(call, &l);
    CallMediaEnv env;
    EXPECT_EQ(phone_open_media(env, call), -1);
    EXPECT_EQ(call_open_media(env, call), -1);
    EXPECT_EQ(call.media_session, -1);
    EXPECT_EQ(call_get_channel_info(call), nullptr);
    AnswerMedia media;
    EXPECT_EQ(call_answer_media(call, media), -1);
    EXPECT_EQ(phone_set_channel_info(env, call), -1);  // no peer SDP
    EXPECT_EQ(phone_enable_media(call), -1);
    EXPECT_EQ(phone_enable_media_conf(call), -1);
    EXPECT_EQ(phone_close_media(call), 0);
    PhoneCall orphan;
    EXPECT_EQ(phone_close_media(orphan), -1);  // no line
    call_release(call);
}

TEST(CallMediaAddr, DottedOrCachedNeverWaits) {
    CallMediaEnv env;
    uint32_t addr = 0;
    EXPECT_EQ(sdp_c_addr_resolver(env, "10.1.2.3:5000", &addr, nullptr), 0);
    EXPECT_EQ(addr, htonl(0x0a010203));
    EXPECT_EQ(sdp_c_addr_resolver(env, "peer.example", &addr, nullptr), -1);
    RegAccount alias;
    alias.proxy = "10.9.9.9";
    EXPECT_EQ(sdp_c_addr_resolver(env, "peer.example", &addr, &alias), 0);
    EXPECT_EQ(addr, htonl(0x0a090909));
}

}  // namespace
