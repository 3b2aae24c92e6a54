// Jitter buffer: arrival patterns against what is played and when, on an injected clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qd/jb/jitter.h"

namespace {

struct ev {
    uint32_t t;    // clock, ms
    char op;       // 'I' insert, 'L' load
    uint16_t seq;  // insert: sequence number
    uint32_t ts;   // insert: RTP timestamp; load: playout timestamp
};

struct pattern {
    const char* name;
    std::vector<ev> events;
    // One entry per load: "-" nothing, the sequence number delivered, "!" appended when late.
    std::vector<std::string> loads;
};

struct harness {
    uint32_t now = 0;
    std::unique_ptr<jitter_buffer> jb = jitter_buffer_create(30, 250, 1000, [this] { return now; });

    void insert(uint16_t seq, uint32_t ts, uint8_t fill = 0) {
        jb_slot& s = jb->spare();
        s.seq = seq;
        s.timestamp = ts;
        s.length = 160;
        std::fill_n(s.bytes.begin(), 160, fill);
        jb->insert_current();
    }
    std::string load(uint32_t playout) {
        if (!jb->load(playout)) return "-";
        jb_slot* s = jb->last_loaded();
        return std::to_string(s->seq) + ((s->flags & JB_LATE) ? "!" : "");
    }
    std::vector<std::string> run(const std::vector<ev>& events) {
        std::vector<std::string> out;
        for (const ev& e : events) {
            now = e.t;
            if (e.op == 'I')
                insert(e.seq, e.ts);
            else
                out.push_back(load(e.ts));
        }
        return out;
    }
};

const pattern kPatterns[] = {
    {"in order: fill the target, then play, empty again",
     {{0, 'I', 1, 0},
      {10, 'L', 0, 0},
      {20, 'I', 2, 160},
      {40, 'I', 3, 320},
      {40, 'L', 0, 0},
      {60, 'I', 4, 480},
      {60, 'L', 0, 0},
      {80, 'L', 0, 160},
      {100, 'L', 0, 320},
      {120, 'L', 0, 480},
      {140, 'L', 0, 640}},
     {"-", "-", "1", "2", "3", "4", "-"}},
    {"reordered 1 3 2",
     {{0, 'I', 1, 0},
      {20, 'I', 3, 320},
      {40, 'I', 2, 160},
      {60, 'I', 4, 480},
      {60, 'L', 0, 0},
      {80, 'L', 0, 160},
      {100, 'L', 0, 320},
      {120, 'L', 0, 480}},
     {"1", "2", "3", "4"}},
    {"a single frame waits out the target delay",
     {{0, 'I', 1, 0}, {59, 'L', 0, 0}, {60, 'L', 0, 0}},
     {"-", "1"}},
    {"late: delivered more than target + 160 ms after arrival",
     {{0, 'I', 1, 0}, {300, 'L', 0, 0}},
     {"1!"}},
    {"not late at exactly target + 160 ms", {{0, 'I', 1, 0}, {220, 'L', 0, 0}}, {"1"}},
    {"lost frame: its turn passes with nothing",
     {{0, 'I', 1, 0},
      {20, 'I', 2, 160},
      {60, 'I', 4, 480},
      {80, 'I', 5, 640},
      {80, 'L', 0, 0},
      {100, 'L', 0, 160},
      {120, 'L', 0, 320},
      {140, 'L', 0, 480},
      {160, 'L', 0, 640}},
     {"1", "2", "-", "4", "5"}},
    {"a frame at most 4 ms ahead of the playout clock is due",
     {{0, 'I', 1, 0}, {0, 'I', 2, 160}, {60, 'L', 0, 0}, {70, 'L', 0, 127}, {75, 'L', 0, 128}},
     {"1", "-", "2"}},
    {"burst after a gap",
     {{100, 'I', 1, 0},
      {100, 'I', 2, 160},
      {100, 'I', 3, 320},
      {100, 'I', 4, 480},
      {100, 'L', 0, 0},
      {120, 'L', 0, 160},
      {140, 'L', 0, 320},
      {160, 'L', 0, 480}},
     {"1", "2", "3", "4"}},
    {"timestamp jump: filling again",
     {{0, 'I', 1, 0},
      {20, 'I', 2, 160},
      {40, 'I', 3, 320},
      {60, 'I', 4, 480},
      {60, 'L', 0, 0},
      {80, 'L', 0, 160},
      {100, 'L', 0, 320},
      {120, 'L', 0, 480},
      {130, 'I', 5, 1000000},
      {140, 'L', 0, 640},
      {200, 'L', 0, 800}},
     {"1", "2", "3", "4", "-", "5"}},
    {"sequence and timestamp wrap",
     {{0, 'I', 65534, 0xFFFFFF00u},
      {20, 'I', 65535, 0xFFFFFFA0u},
      {40, 'I', 0, 0x40},
      {60, 'I', 1, 0xE0},
      {60, 'L', 0, 0xFFFFFF00u},
      {80, 'L', 0, 0xFFFFFFA0u},
      {100, 'L', 0, 0x40},
      {120, 'L', 0, 0xE0}},
     {"65534", "65535", "0", "1"}},
    {"a frame 70 older than the newest is dropped",
     {{0, 'I', 100, 16000},
      {0, 'I', 160, 25600},
      {0, 'I', 90, 14400},
      {100, 'L', 0, 16000},
      {100, 'L', 0, 25600}},
     {"100", "160"}},
    {"a frame 63 older than the newest is taken and played first",
     {{0, 'I', 100, 16000}, {0, 'I', 160, 25600}, {0, 'I', 97, 15520}, {100, 'L', 0, 15520}},
     {"97"}},
    {"a frame 65 newer than the oldest flushes and is dropped",
     {{0, 'I', 100, 16000},
      {0, 'I', 165, 26400},
      {100, 'L', 0, 16000},
      {110, 'I', 7, 0},
      {120, 'L', 0, 0},
      {170, 'L', 0, 0}},
     {"-", "-", "7"}},
};

TEST(JitterBuffer, ArrivalPatterns) {
    for (const pattern& p : kPatterns) {
        harness h;
        ASSERT_TRUE(h.jb);
        EXPECT_EQ(h.run(p.events), p.loads) << p.name;
    }
}

TEST(JitterBuffer, StartingTargetDelay) {
    struct {
        int min;
        int target;
    } const cases[] = {{30, 60}, {60, 60}, {61, 91}, {100, 150}};
    for (const auto& c : cases) {
        auto jb = jitter_buffer_create(c.min, 250, 1000, [] { return 0u; });
        ASSERT_TRUE(jb);
        EXPECT_EQ(jb->target_delay(), c.target) << c.min;
        EXPECT_EQ(jb->jitter16(), c.target * 128) << c.min;
        EXPECT_TRUE(jb->resyncing());
    }
}

TEST(JitterBuffer, SteadyArrivalsLowerTheTargetToTheMinimum) {
    harness h;
    std::vector<int> targets;
    for (int k = 0; k < 120; ++k) {
        h.now = 20 * k;
        h.insert(static_cast<uint16_t>(k), 160u * k);
        targets.push_back(h.jb->target_delay());
        if (k % 32 == 31) {  // keep the ring from filling
            h.jb->flush();
        }
    }
    // The estimate starts at the target (60 ms) and decays by 1/16 per frame: it is first
    // more than 10 ms below the target after the fourth frame.
    EXPECT_EQ(std::vector<int>(targets.begin(), targets.begin() + 5),
              (std::vector<int>{60, 60, 60, 58, 56}));
    for (size_t i = 1; i < targets.size(); ++i) {
        int step = targets[i] - targets[i - 1];
        EXPECT_TRUE(step == 0 || step == -2) << i;
    }
    EXPECT_EQ(targets.back(), 30);
}

TEST(JitterBuffer, StrongJitterRaisesTheTargetToTheMaximum) {
    harness h;
    std::vector<int> targets;
    for (int k = 0; k < 60; ++k) {
        h.now = 20 * k + ((k % 2) ? 300 : 0);  // every other frame 300 ms late
        h.insert(static_cast<uint16_t>(k), 160u * k);
        targets.push_back(h.jb->target_delay());
        if (k % 32 == 31) h.jb->flush();
    }
    EXPECT_EQ(targets[1], 64);  // |D| = 2400 units: the estimate is 78 ms, 18 above
    for (size_t i = 1; i < targets.size(); ++i) {
        int step = targets[i] - targets[i - 1];
        EXPECT_TRUE(step == 0 || step == 4 || (step > 0 && targets[i] == 250)) << i;
    }
    EXPECT_EQ(targets.back(), 250);
}

TEST(JitterBuffer, FlushRestartsFilling) {
    harness h;
    h.insert(1, 0);
    h.now = 100;
    EXPECT_EQ(h.load(0), "1");
    h.jb->flush();
    EXPECT_EQ(h.jb->oldest(), 0);
    EXPECT_EQ(h.jb->newest(), 0);
    EXPECT_EQ(h.load(160), "-");
    h.now = 120;
    h.insert(2, 160);
    EXPECT_EQ(h.load(160), "-");  // just arrived, target not filled
    h.now = 180;
    EXPECT_EQ(h.load(160), "2");
}

TEST(JitterBuffer, AFrameLongerThanItsSlotIsDropped) {
    uint32_t now = 0;
    auto jb = jitter_buffer_create(30, 250, 200, [&now] { return now; });
    jb_slot& s = jb->spare();
    EXPECT_EQ(s.capacity, 200);
    s.seq = 1;
    s.timestamp = 0;
    s.length = 201;
    jb->insert_current();
    now = 500;
    EXPECT_EQ(jb->load(0), 0);
    jb_slot& t = jb->spare();
    t.seq = 2;
    t.timestamp = 160;
    t.length = 200;
    jb->insert_current();
    now = 600;
    ASSERT_EQ(jb->load(160), 1);
    EXPECT_EQ(jb->last_loaded()->seq, 2);
}

TEST(JitterBuffer, FramesAreHandedOutInPlace) {
    harness h;
    for (uint16_t s = 1; s <= 4; ++s) {
        h.now = 20 * s;
        h.insert(s, 160u * s, static_cast<uint8_t>(s * 11));
    }
    h.now = 100;
    for (uint16_t s = 1; s <= 4; ++s) {
        ASSERT_EQ(h.jb->load(160u * s), 1);
        jb_slot* f = h.jb->last_loaded();
        EXPECT_EQ(f->seq, s);
        EXPECT_EQ(f->length, 160);
        EXPECT_EQ(f->bytes[0], s * 11);
        EXPECT_EQ(f->bytes[159], s * 11);
    }
    // The spare always enters the ring in use.
    EXPECT_EQ(h.jb->spare().in_use, 1);
}

}  // namespace
