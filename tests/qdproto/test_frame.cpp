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

TEST(QdprotoEncodeFrame, LengthPrefixLittleEndian) {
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

TEST(QdprotoFrameReader, StreamsInEveryPieceSize) {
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

TEST(QdprotoFrameReader, SplitPrefixAccumulates) {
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

TEST(QdprotoFrameReader, OversizedFrameIsRefusedAndPassedOver) {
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

TEST(QdprotoFrameReader, UnfinishedFrameIsNeverReported) {
    frame_reader rd;
    auto events = read_all(rd, hx("05 00 09 01 00"), 1);
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(rd.idle());
}

// What a server makes of one malformed frame on its stream: the error it answers, or nothing.
TEST(QdprotoFrameReader, MalformedFramesTable) {
    auto outcome = [](const std::vector<uint8_t>& stream) {
        frame_reader rd;
        std::string out;
        std::span<const uint8_t> in(stream);
        while (true) {
            auto r = rd.feed(in);
            in = in.subspan(r.consumed);
            if (r.st == frame_reader::status::incomplete) break;
            if (!out.empty()) out += ",";
            if (r.st == frame_reader::status::oversized) {
                out += "oversized";
                continue;
            }
            auto d = decode_request(rd.payload());
            out += d.ok() ? "ok" : std::string(error_text(*d.error));
        }
        if (!rd.idle()) out += out.empty() ? "pending" : ",pending";
        return out;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> stream;
        std::string want;
    };
    const Case cases[] = {
        {"zero length is passed over", hx("00 00"), ""},
        {"zero length then get info", hx("00 00 01 00 01"), "ok"},
        {"type 0", hx("01 00 00"), "unknown request"},
        {"even type", hx("01 00 04"), "unknown request"},
        {"type above 15", hx("02 00 11 00"), "unknown request"},
        {"open channel with 32-byte record", cat(hx("21 00 03"), hx("00*32")), "invalid request"},
        {"open channel with 60-byte record", cat(hx("3d 00 03"), hx("00*60")), "invalid request"},
        {"close channel, id cut", hx("04 00 09 01 00 00"), "invalid request"},
        {"select event", hx("04 00 0b 01 00 00"), "request event not support"},
        {"dtmf data past the frame", hx("0a 00 0d 06 01 00 00 00 09 00 65 31"),
         "process request failed"},
        {"attribute value past the frame", hx("05 00 0f 01 61 05 62"), "process request failed"},
        {"length past the buffer", cat(hx("01 04"), hx("01*1025"), hx("01 00 01")), "oversized,ok"},
        {"frame cut short by the peer", hx("05 00 09 01"), "pending"},
        {"half a length prefix", hx("05"), "pending"},
        {"error after error, stream goes on", hx("01 00 02 01 00 01"), "unknown request,ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome(c.stream), c.want);
    }
}
