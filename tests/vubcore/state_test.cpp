#include "vub/core/state.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
struct obj {
    int state = 0;
    std::vector<int> handled;
    int notified = 0;
    int refuse = 0;
};
int h1(void* o) {
    auto* x = static_cast<obj*>(o);
    x->handled.push_back(1);
    return x->refuse;
}
int h2(void* o) {
    static_cast<obj*>(o)->handled.push_back(2);
    return 0;
}
int h3(void* o) {
    static_cast<obj*>(o)->handled.push_back(3);
    return 0;
}
void note(void* o) {
    static_cast<obj*>(o)->notified++;
}

// State 0: two entries, the first without event 5; event 1 appears twice in the first.
constexpr state_op s0a[] = {{1, h1, 4}, {1, h2, 6}, {0, nullptr, 0}};
constexpr state_op s0b[] = {{5, h3, 7}, {0, nullptr, 0}};
constexpr state_op s4[] = {{2, h2, 4}, {0, nullptr, 0}};
constexpr state_entry table[] = {{0, s0a}, {0, s0b}, {4, s4}, {0, nullptr}};
constexpr state_handle with_notify{table, note};
constexpr state_handle without_notify{table, nullptr};

TEST(VubcoreStateEngine, TransitionRules) {
    struct {
        const char* what;
        int start, event, refuse;
        int rc, end;
        std::vector<int> handled;
        int notified;
    } cases[] = {
        {"unknown event", 0, 9, 0, -1, 0, {}, 0},
        {"first matching row only", 0, 1, 0, 0, 4, {1}, 1},
        {"later entry of same state", 0, 5, 0, 0, 7, {3}, 1},
        {"handler refuses", 0, 1, 1, -1, 0, {1}, 0},
        {"same next state still notifies", 4, 2, 0, 0, 4, {2}, 1},
        {"unknown state", 3, 1, 0, -1, 3, {}, 0},
    };
    for (const auto& c : cases) {
        obj o;
        o.state = c.start;
        o.refuse = c.refuse;
        EXPECT_EQ(state_proc_event(&with_notify, c.event, &o.state, &o), c.rc) << c.what;
        EXPECT_EQ(o.state, c.end) << c.what;
        EXPECT_EQ(o.handled, c.handled) << c.what;
        EXPECT_EQ(o.notified, c.notified) << c.what;
    }
}

TEST(VubcoreStateEngine, NullNotifyOnlyChangesState) {
    obj o;
    EXPECT_EQ(state_proc_event(&without_notify, 1, &o.state, &o), 0);
    EXPECT_EQ(o.state, 4);
    EXPECT_EQ(o.notified, 0);
    EXPECT_EQ(state_proc_event(nullptr, 1, &o.state, &o), -1);
}
}  // namespace
