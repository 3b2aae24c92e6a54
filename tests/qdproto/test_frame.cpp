#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qd/proto/frame.h"
#include "tests/qdproto/hex.h"

using namespace qdproto;

namespace {

struct event {
    frame_reader::status st;
    std::vector<uint8_t> payload;  // a frame's payload
    size_t length = 0;             // an oversized frame's length
    bool operator==(const event&) const = default;
};

// Feeds `stream` in pieces of `chunk` bytes and collects what the reader reports.
std::vector<event> read_all(frame_reader& rd, const std::vector<uint8_t>& stream, size_t chunk) {
    std::vector<event> out;
    for (size_t off = 0; off < stream.size(); off += chunk) {
        std::span<const uint8_t> in(stream.data() + off, std::min(chunk, stream.size() - off));
        while (true) {
            auto r = rd.feed(in);
            EXPECT_LE(r.consumed, in.size());
            in = in.subspan(r.consumed);
            if (r.st == frame_reader::status::frame) {
                auto p = rd.payload();
                out.push_back({r.st, {p.begin(), p.end()}, 0});
            } else if (r.st == frame_reader::status::oversized) {
                out.push_back({r.st, {}, rd.oversized_length()});
            } else {
                EXPECT_TRUE(in.empty());
                break;
            }
        }
    }
    return out;
}

event frame(std::vector<uint8_t> p) {
    return {frame_reader::status::frame, std::move(p), 0};
}
event oversized(size_t n) {
    return {frame_reader::status::oversized, {}, n};
}

}  // namespace

TEST(EncodeFrame, LengthPrefixLittleEndian) {
    EXPECT_EQ(*encode_frame(hx("01")), hx("01 00 01"));
    std::vector<uint8_t> big(0x1234, 0x42);
    auto f = encode_frame(big);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), 0x1236u);
    EXPECT_EQ((*f)[0], 0x34);
    EXPECT_EQ((*f)[1], 0x12);
    EXPECT_TRUE(encode_frame(std::vector<uint8_t>(0xffff)));
    EXPECT_FALSE(encode_frame(std::vector<uint8_t>(0x10000)));
    EXPECT_FALSE(encode_frame({}));
}

TEST(FrameReader, StreamsInEveryPieceSize) {
    // get info, an empty frame, close channel 9, an ack.
    auto stream = hx("01 00 01 | 00 00 | 05 00 09 09 00 00 00 | 01 00 0a");
    const std::vector<event> want = {frame(hx("01")), frame(hx("09 09 00 00 00")), frame(hx("0a"))};
    for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        SCOPED_TRACE(chunk);
        frame_reader rd;
        EXPECT_EQ(read_all(rd, stream, chunk), want);
        EXPECT_TRUE(rd.idle());
    }
}

TEST(FrameReader, SplitPrefixAccumulates) {
    frame_reader rd;
    auto r = rd.feed(hx("05"));
    EXPECT_EQ(r.st, frame_reader::status::incomplete);
    EXPECT_EQ(r.consumed, 1u);
    EXPECT_FALSE(rd.idle());
    r = rd.feed(hx("00 09 01"));
    EXPECT_EQ(r.st, frame_reader::status::incomplete);
    EXPECT_FALSE(rd.idle());
    r = rd.feed(hx("00 00 00 01 00 01"));
    EXPECT_EQ(r.st, frame_reader::status::frame);
    EXPECT_EQ(r.consumed, 3u);  // the next frame's bytes are left to the caller
    auto p = rd.payload();
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.end()), hx("09 01 00 00 00"));
}

TEST(FrameReader, OversizedFrameIsRefusedAndPassedOver) {
    struct Case {
        const char* what;
        size_t max;
        size_t length;
        bool refused;
    };
    const Case cases[] = {
        {"1024 with the server's buffer", kMaxPayload, 1024, false},
        {"1025 with the server's buffer", kMaxPayload, 1025, true},
        {"65535 with the server's buffer", kMaxPayload, 65535, true},
        {"65535 with a full-size buffer", 65535, 65535, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> body(c.length, 0x01);
        auto stream = cat(*encode_frame(body), hx("01 00 01"));
        std::vector<event> want;
        want.push_back(c.refused ? oversized(c.length) : frame(body));
        want.push_back(frame(hx("01")));
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{1000}, stream.size()}) {
            frame_reader rd(c.max);
            EXPECT_EQ(read_all(rd, stream, chunk), want) << "chunk " << chunk;
            EXPECT_TRUE(rd.idle());
        }
    }
}

TEST(FrameReader, UnfinishedFrameIsNeverReported) {
    frame_reader rd;
    auto events = read_all(rd, hx("05 00 09 01 00"), 1);
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(rd.idle());
}
