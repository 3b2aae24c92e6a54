// GSM 06.10 through our codec against libgsm-tools' toast and untoast on the same samples.
#include <gtest/gtest.h>

#include "platform/g711/g711.h"
#include "qd/codec/conv/codec.h"
#include "qd/codec/rtp.h"
#include "tests/qdaudio/tools.h"

namespace {

using qdtest::run;

TEST(GsmAgainstToast, TenSecondsOfLoudInput) {
    if (!qdtest::have_tool("sox") || !qdtest::have_tool("toast") || !qdtest::have_tool("untoast"))
        GTEST_SKIP() << "sox or libgsm-tools not installed";
    qdtest::scratch tmp;
    std::string pcm = tmp.path("in.raw");
    // A loud sweep with noise, 10 s of 16-bit mono 8 kHz.
    ASSERT_EQ(run("sox -n -r 8000 -c 1 -e signed -b 16 -L -t raw " + pcm +
                  " synth 10 sine 200-3000 synth 10 whitenoise mix vol 0.7 2>/dev/null"),
              0);
    ASSERT_EQ(run("toast -l -c " + pcm + " > " + tmp.path("ref.gsm")), 0);
    ASSERT_EQ(run("untoast -l -c " + tmp.path("ref.gsm") + " > " + tmp.path("ref.raw")), 0);
    auto in = qdtest::read_file(pcm);
    auto ref = qdtest::read_file(tmp.path("ref.gsm"));
    auto ref_pcm = qdtest::read_file(tmp.path("ref.raw"));
    ASSERT_EQ(in.size(), 160000u);
    ASSERT_EQ(ref.size(), 500u * 33);

    auto codec = create_gsm_codec();
    media_fmt req = codec->format();
    auto enc = codec->create_encoder(req, KIND_LINEAR);
    auto dec = codec->create_decoder(req, KIND_LINEAR);
    codec_channel cap, play;
    cap.capture_size = 320;
    std::vector<uint8_t> ours, ours_pcm;
    uint32_t ts0 = 0x12345678;
    cap.capture_ts = ts0;
    for (size_t off = 0; off < in.size(); off += 320) {
        cap.capture_buf.assign(in.begin() + off, in.begin() + off + 320);
        std::vector<uint8_t> buf(12 + 33, 0);
        buf[0] = 0x80;
        ASSERT_EQ(enc->convert(cap, buf), 45) << "frame " << off / 320 << " suppressed";
        EXPECT_EQ(rtp::timestamp(buf.data()), ts0 + off / 2);
        ours.insert(ours.end(), buf.begin() + 12, buf.end());
        ASSERT_EQ(dec->convert(play, buf), 320);
        ours_pcm.insert(ours_pcm.end(), play.playback_buf.begin(), play.playback_buf.begin() + 320);
    }
    EXPECT_EQ(ours, ref);
    EXPECT_EQ(ours_pcm, ref_pcm);
}

TEST(GsmAgainstToast, LawDevicesEncodeTheirDecodedSamples) {
    if (!qdtest::have_tool("toast")) GTEST_SKIP() << "libgsm-tools not installed";
    // An A-law device's bytes are first decoded by G.711; toast -a does the same.
    qdtest::scratch tmp;
    std::vector<uint8_t> alaw(1600);
    for (size_t i = 0; i < alaw.size(); ++i) alaw[i] = static_cast<uint8_t>((i * 37) ^ 0xAA);
    qdtest::write_file(tmp.path("in.a"), alaw);
    ASSERT_EQ(run("toast -a -c " + tmp.path("in.a") + " > " + tmp.path("ref.gsm")), 0);
    auto ref = qdtest::read_file(tmp.path("ref.gsm"));
    ASSERT_EQ(ref.size(), 10u * 33);

    auto codec = create_gsm_codec();
    media_fmt req = codec->format();
    auto enc = codec->create_encoder(req, KIND_ALAW);
    codec_channel cap;
    cap.capture_size = 1600;  // ten frames per packet
    cap.capture_buf = alaw;
    std::vector<uint8_t> buf(12 + 330, 0);
    buf[0] = 0x80;
    ASSERT_EQ(enc->convert(cap, buf), 342);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 12, buf.end()), ref);
}

}  // namespace
