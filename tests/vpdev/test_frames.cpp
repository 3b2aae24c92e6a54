// Frame records, T.38 fragments, RTP bounds and the codec table's write and read functions,
// against a socket pair that stands in for the DSP line.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "qd/vp/frame.h"
#include "qd/vp/vpdsp.h"
#include "tests/vpdev/opts.h"

using namespace vpframe;

namespace {

std::vector<uint8_t> rtp(uint8_t pt, uint32_t ts, size_t payload, uint8_t first = 0) {
    std::vector<uint8_t> p(12 + payload);
    p[0] = 0x80;
    p[1] = pt;
    p[4] = uint8_t(ts >> 24);
    p[5] = uint8_t(ts >> 16);
    p[6] = uint8_t(ts >> 8);
    p[7] = uint8_t(ts);
    for (size_t i = 0; i < payload; ++i) p[12 + i] = uint8_t(first + i);
    return p;
}

const vpdsp_codec_row& row(const char* name) {
    for (const auto& r : vpdsp_codec_table())
        if (r.fmt && r.fmt->name == name) return r;
    for (const auto& r : vpdsp_t38_table())
        if (r.fmt && r.fmt->name == name) return r;
    throw std::runtime_error(name);
}

// A DSP line whose descriptor is one end of a socket pair; the test reads the other end.
struct PairLine {
    vpdsp_line line;
    vpdsp_channel ch;
    int peer = -1;
    explicit PairLine(const char* codec) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sv) == 0) {
            line.fd = sv[0];
            peer = sv[1];
        }
        const auto& r = row(codec);
        line.payload_id = int((r.code >> 16) & 0xFF);
        ch.row = &r;
        ch.line = ch.own_line = &line;
        if (r.open) r.open(ch);
    }
    ~PairLine() {
        if (ch.row && ch.row->close) ch.row->close(ch);
        close(line.fd);
        close(peer);
    }
    std::vector<record> frames() {
        std::vector<record> out;
        record r;
        while (recv(peer, r.data(), r.size(), 0) == ssize_t(r.size())) out.push_back(r);
        return out;
    }
    int write(const std::vector<uint8_t>& pkt) {
        return ch.row->write(
            line, ch, std::span(pkt).subspan(12),
            uint32_t(pkt[4]) << 24 | uint32_t(pkt[5]) << 16 | uint32_t(pkt[6]) << 8 | pkt[7],
            pkt.size());
    }
};

}  // namespace

TEST(VpdevFrame, PackExchangesPairsAndPadsAnOddByte) {
    record r;
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    pack(r, 16, 3, 7, 0x1234, bytes);
    const uint8_t want[] = {16, 0, 3, 7, 0x34, 0x12, 2, 1, 4, 3, 0, 5, 0};
    EXPECT_EQ(0, std::memcmp(r.data(), want, sizeof(want)));
    view v;
    ASSERT_TRUE(inspect(r, v));
    uint8_t back[5];
    ASSERT_TRUE(vpframe::payload(r, v, 5, back));
    EXPECT_EQ(0, std::memcmp(back, bytes, 5));
}

TEST(VpdevFrame, LengthFieldsAreCheckedAgainstTheBytesRead) {
    record r{};
    r[2] = 40;  // 80 payload bytes
    struct Case {
        size_t bytes;
        uint8_t words;
        bool ok;
    } cases[] = {
        {5, 0, false},   {6, 0, true},     {86, 40, true},    {85, 40, false},
        {128, 61, true}, {128, 62, false}, {128, 255, false},
    };
    for (const auto& c : cases) {
        r[2] = c.words;
        view v;
        EXPECT_EQ(c.ok, inspect(std::span(r).first(c.bytes), v)) << c.bytes << " " << int(c.words);
    }
}

TEST(VpdevFrame, T38PacketsSplitIntoMarkedFragments) {
    struct Case {
        size_t len;
        std::vector<int> sizes, words;
    } cases[] = {
        {300, {118, 118, 64}, {60, 60, 33}},
        {118, {118}, {60}},
        {119, {118, 1}, {60, 2}},
        {1, {1}, {2}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> pkt(c.len);
        std::iota(pkt.begin(), pkt.end(), uint8_t(1));
        auto recs = t38_fragments(pkt, 200);
        ASSERT_EQ(c.sizes.size(), recs.size()) << c.len;
        std::vector<uint8_t> back;
        for (size_t i = 0; i < recs.size(); ++i) {
            const record& r = recs[i];
            EXPECT_EQ(kPidT38, r[0]);
            EXPECT_EQ(c.words[i], r[2]);
            EXPECT_EQ(uint8_t(200 + i), r[3]);
            EXPECT_EQ(c.sizes[i], r[6]);
            EXPECT_EQ(i + 1 == recs.size() ? 1 : 0, r[7]);
            t38_fragment f;
            ASSERT_TRUE(t38_inspect(r, f));
            std::vector<uint8_t> part(f.length);
            unswap_pairs(f.raw.data(), part.data(), f.length);
            back.insert(back.end(), part.begin(), part.end());
        }
        EXPECT_EQ(pkt, back) << c.len;
        // The fragment bytes travel with their pairs exchanged; an odd last byte after a 0.
        if (c.len >= 2) {
            EXPECT_EQ(pkt[1], recs[0][8]);
            EXPECT_EQ(pkt[0], recs[0][9]);
        } else {
            EXPECT_EQ(0, recs[0][8]);
            EXPECT_EQ(pkt[0], recs[0][9]);
        }
    }
}

TEST(VpdevFrame, T38FragmentsLongerThanTheirFrameAreRefused) {
    auto good = t38_fragments(std::vector<uint8_t>(64, 9), 0)[0];
    struct Case {
        const char* what;
        uint8_t len, words;
        size_t bytes;
        bool ok;
    } cases[] = {
        {"as sent", 64, 33, 128, true},
        {"length above 118", 119, 61, 128, false},
        {"length past the word count", 64, 32, 128, false},
        {"length past the bytes read", 64, 33, 40, false},
        {"no word count", 0, 0, 128, false},
        {"header only", 0, 1, 8, true},
        {"short header", 0, 1, 7, false},
    };
    for (const auto& c : cases) {
        record r = good;
        r[6] = c.len;
        r[2] = c.words;
        t38_fragment f;
        EXPECT_EQ(c.ok, t38_inspect(std::span(r).first(c.bytes), f)) << c.what;
    }
}

TEST(VpdevFrame, RtpHeaderLengthsMustFitThePacket) {
    struct Case {
        const char* what;
        std::vector<uint8_t> pkt;
        bool ok;
        size_t payload;
    } cases[] = {
        {"plain", rtp(0, 0, 4), true, 4},
        {"version 1",
         [] {
             auto p = rtp(0, 0, 4);
             p[0] = 0x40;
             return p;
         }(),
         false, 0},
        {"csrc past the end",
         [] {
             auto p = rtp(0, 0, 4);
             p[0] = 0x82;
             return p;
         }(),
         false, 0},
        {"one csrc",
         [] {
             auto p = rtp(0, 0, 6);
             p[0] = 0x81;
             return p;
         }(),
         true, 2},
        {"padding over the payload",
         [] {
             auto p = rtp(0, 0, 4);
             p[0] = 0xA0;
             p.back() = 5;
             return p;
         }(),
         false, 0},
        {"padding",
         [] {
             auto p = rtp(0, 0, 4);
             p[0] = 0xA0;
             p.back() = 2;
             return p;
         }(),
         true, 2},
        {"extension past the end",
         [] {
             auto p = rtp(0, 0, 4);
             p[0] = 0x90;
             p[14] = 0;
             p[15] = 9;
             return p;
         }(),
         false, 0},
        {"short", std::vector<uint8_t>(11, 0x80), false, 0},
    };
    for (const auto& c : cases) {
        rtp_view r;
        EXPECT_EQ(c.ok, rtp_parse(c.pkt, r)) << c.what;
        if (c.ok) {
            EXPECT_EQ(c.payload, r.payload.size()) << c.what;
        }
    }
}

TEST(VpdevCodec, WriteFunctionsMakeOneFramePerWholeDspFrame) {
    std::vector<uint8_t> g723 = rtp(4, 480, 48);
    g723[12] = 0x00;       // 24 bytes
    g723[12 + 24] = 0x01;  // 20 bytes
    g723[12 + 44] = 0x02;  // 4 bytes
    struct Case {
        const char* codec;
        std::vector<uint8_t> pkt;
        int result;
        std::vector<int> words;
        std::vector<int> pids;
    } cases[] = {
        {"ulaw", rtp(0, 1000, 170), 182, {40, 40}, {0, 0}},
        {"alaw", rtp(8, 1000, 79), 91, {}, {}},
        {"g729", rtp(18, 1000, 22), 34, {5, 5, 1}, {16, 16, 16}},
        {"g729", rtp(18, 1000, 20), 32, {5, 5}, {16, 16}},
        {"g729", rtp(18, 1000, 21), 33, {5, 5}, {16, 16}},
        {"g7231", g723, 60, {12, 10, 2}, {20, 20, 20}},
        {"g7231",
         [] {
             auto p = rtp(4, 0, 24);
             p[12] = 3;
             return p;
         }(),
         -1,
         {},
         {}},
        {"g7231",
         [] {
             auto p = rtp(4, 0, 23);
             p[12] = 0;
             return p;
         }(),
         -1,
         {},
         {}},
        // GSM frames are decoded and go as u-law; one that does not decode is passed over.
        {"gsm",
         [] {
             auto p = rtp(3, 1000, 66);
             p[12] = 0xD0;
             p[45] = 0xD0;
             return p;
         }(),
         78,
         {40, 40, 40, 40},
         {0, 0, 0, 0}},
        {"gsm",
         [] {
             auto p = rtp(3, 1000, 66);
             p[12] = 0xD0;
             p[45] = 0x10;
             return p;
         }(),
         78,
         {40, 40},
         {0, 0}},
    };
    for (const auto& c : cases) {
        PairLine pl(c.codec);
        pl.line.payload_id = c.codec == std::string("alaw") ? 1 : pl.line.payload_id;
        EXPECT_EQ(c.result, pl.write(c.pkt)) << c.codec << " " << c.pkt.size();
        auto got = pl.frames();
        ASSERT_EQ(c.words.size(), got.size()) << c.codec << " " << c.pkt.size();
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(c.words[i], got[i][2]);
            EXPECT_EQ(c.pids[i], got[i][0]);
            EXPECT_EQ(uint8_t(i), got[i][3]);  // the line's write sequence
        }
    }
}

TEST(VpdevCodec, FrameTimestampsAreHalfTheRtpClockAndAdvancePerFrame) {
    PairLine pl("ulaw");
    // Across the 16-bit wrap of the frame field: 131070 / 2 = 65535.
    pl.write(rtp(0, 131070, 240, 1));
    auto got = pl.frames();
    ASSERT_EQ(3u, got.size());
    const uint16_t want[] = {65535, 39, 79};
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(want[i], got[i][4] | got[i][5] << 8) << i;
    // Payload pairs exchanged: bytes 1, 2 of the packet go as 2, 1.
    EXPECT_EQ(2, got[0][6]);
    EXPECT_EQ(1, got[0][7]);
}

TEST(VpdevCodec, G729ComfortNoiseWordFromTheLastVoiceFrame) {
    // b0 = 1 0110 1 11 -> bit 15 and bits 9-13 = 01101; b1 = 10101 010 -> bits 5-9 = 10101.
    EXPECT_EQ(0x8000 | (0x0D << 9) | (0x15 << 5), g729_cng_word(0xB7, 0xAA));
    EXPECT_EQ(0, g729_cng_word(0x03, 0x07));
    EXPECT_EQ(0xBFE0, g729_cng_word(0xFF, 0xFF));  // bit 14 is never set
}

TEST(VpdevCodec, ReadFunctionsGatherOrDropByTheFrameLengths) {
    auto frame = [](uint8_t pid, uint8_t words, size_t fill) {
        record r;
        std::vector<uint8_t> p(fill);
        std::iota(p.begin(), p.end(), uint8_t(1));
        pack(r, pid, words, 0, 0, p);
        return r;
    };
    struct Case {
        const char* codec;
        record rec;
        size_t bytes;
        int result;
        size_t fill;
        int frames;
    } cases[] = {
        {"ulaw", frame(0, 40, 80), 128, VP_FRAME_COUNTED, 80, 10},
        {"ulaw", frame(0, 20, 40), 128, VP_FRAME_DROPPED, 0, 0},
        {"ulaw", frame(0, 40, 80), 60, VP_FRAME_DROPPED, 0, 0},
        {"g729", frame(16, 5, 10), 128, VP_FRAME_COUNTED, 10, 1},
        {"g729", frame(16, 1, 2), 128, VP_FRAME_DELIVER, 2, 0},
        {"g729", frame(16, 4, 8), 128, VP_FRAME_DROPPED, 0, 0},
        {"g7231", frame(20, 10, 20), 128, VP_FRAME_COUNTED, 20, 1},
        {"g7231", frame(20, 2, 4), 128, VP_FRAME_DELIVER, 4, 0},
        {"gsm", frame(0, 40, 80), 128, VP_FRAME_COUNTED, 80, 0},
        {"t38fax", frame(0, 40, 80), 128, VP_FRAME_COUNTED, 0, 0},
    };
    for (const auto& c : cases) {
        PairLine pl(c.codec);
        EXPECT_EQ(c.result, pl.ch.row->read(pl.line, pl.ch, std::span(c.rec).first(c.bytes)))
            << c.codec << " words " << int(c.rec[2]);
        EXPECT_EQ(c.fill, pl.line.fill) << c.codec;
        EXPECT_EQ(c.frames, pl.line.frames) << c.codec;
    }
}

TEST(VpdevCodec, GsmFramesAfterARefusedOneKeepTheirTimestamps) {
    PairLine pl("gsm");
    // Three frames; the middle one lacks the signature nibble and is refused by the decoder.
    auto pkt = rtp(3, 1000, 99);
    pkt[12] = 0xD0;
    pkt[45] = 0x10;
    pkt[78] = 0xD0;
    EXPECT_EQ(111, pl.write(pkt));
    auto got = pl.frames();
    ASSERT_EQ(4u, got.size());
    // Each GSM frame is 160 samples: the third starts at 1320, the frame timestamp is half that.
    const uint16_t want[] = {500, 540, 660, 700};
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(want[i], uint16_t(got[i][4] | got[i][5] << 8)) << i;
}

TEST(VpdevCodec, GsmGathersTwoDspFramesIntoOneGsmFrame) {
    PairLine pl("gsm");
    record r;
    std::vector<uint8_t> silence(80, 0xFF);
    pack(r, 0, 40, 0, 0, silence);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(VP_FRAME_COUNTED, pl.ch.row->read(pl.line, pl.ch, r));
    EXPECT_EQ(2, pl.line.frames);
    ASSERT_EQ(66u, pl.line.fill);
    // Every GSM 06.10 frame starts with the signature nibble 0xD.
    EXPECT_EQ(0xD, pl.line.gather[0] >> 4);
    EXPECT_EQ(0xD, pl.line.gather[33] >> 4);
}

TEST(VpdevCodec, T38DeliversWholePacketsOnly) {
    PairLine pl("t38fax");
    std::vector<uint8_t> pkt(300);
    std::iota(pkt.begin(), pkt.end(), uint8_t(0));
    auto recs = t38_fragments(pkt, 0);
    EXPECT_EQ(VP_FRAME_COUNTED, pl.ch.row->read(pl.line, pl.ch, recs[0]));
    EXPECT_EQ(VP_FRAME_COUNTED, pl.ch.row->read(pl.line, pl.ch, recs[1]));
    EXPECT_EQ(0, pl.line.frames);
    // Last fragment: one frame gathered; with bit 0 of the codec setting it is handed on at once.
    EXPECT_EQ(VP_FRAME_COUNTED, pl.ch.row->read(pl.line, pl.ch, recs[2]));
    EXPECT_EQ(1, pl.line.frames);
    EXPECT_EQ(0, std::memcmp(pkt.data(), pl.line.gather.data(), 300));
    pl.line.empty_gather();
    pl.line.codec |= 1;
    for (size_t i = 0; i < 2; ++i) pl.ch.row->read(pl.line, pl.ch, recs[i]);
    EXPECT_EQ(VP_FRAME_DELIVER, pl.ch.row->read(pl.line, pl.ch, recs[2]));
}

TEST(VpdevCodec, T38GatheringNeverPassesTheBuffer) {
    PairLine pl("t38fax");
    auto recs = t38_fragments(std::vector<uint8_t>(118, 1), 0);
    int dropped = 0;
    for (int i = 0; i < 12; ++i)
        dropped += pl.ch.row->read(pl.line, pl.ch, recs[0]) == VP_FRAME_DROPPED;
    EXPECT_LE(pl.line.fill, kGatherBytes);
    EXPECT_EQ(8 * 118u, pl.line.fill);
    EXPECT_EQ(4, dropped);
}

TEST(VpdevCodec, PacketisationsTheGatherBufferCannotHoldAreRefused) {
    struct Case {
        const char* codec;
        int fpp;
        bool ok;
    } cases[] = {
        {"ulaw", 10, true},  {"ulaw", 120, true}, {"ulaw", 130, false}, {"ulaw", 140, false},
        {"ulaw", 25, false}, {"alaw", 15, false}, {"g729", 16, true},   {"g729", 1, true},
        {"gsm", 16, true},   {"g7231", 16, true}, {"ulaw", 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.ok, vpdsp_fpp_fits(row(c.codec), c.fpp)) << c.codec << " " << c.fpp;
}

TEST(VpdevCodec, TelephoneEventCharacters) {
    const std::pair<int, char> cases[] = {{0, '0'},  {9, '9'},  {10, '*'}, {11, '#'},
                                          {12, 'A'}, {15, 'D'}, {16, 0},   {-1, 0}};
    for (auto [ev, ch] : cases) EXPECT_EQ(ch, dtmf_event_char(ev)) << ev;
}

TEST(VpdevCodec, DefaultPacketisationFromThePacketisePeriod) {
    struct Case {
        const char* period;  // null: unset
        const char* codec;
        int fpp;
    } cases[] = {
        {nullptr, "ulaw", 20}, {nullptr, "g729", 2}, {nullptr, "gsm", 1},
        {"30", "ulaw", 30},    {"5", "ulaw", 20},    {"45", "g729", 5},
        {"900", "ulaw", 200},  {"50", "gsm", 3},     {"100", "g7231", 3},
    };
    for (const auto& c : cases) {
        ScopedOptions opts =
            c.period ? ScopedOptions({{"packetize-period", c.period}}) : ScopedOptions({});
        EXPECT_EQ(c.fpp, get_default_fpp(row(c.codec)))
            << (c.period ? c.period : "-") << " " << c.codec;
    }
}
