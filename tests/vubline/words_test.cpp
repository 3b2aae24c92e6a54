// Words from a UI peer that mean nothing to a line, or to a line that is not there: through the
// UI socket's receive callback into the real line tables, they change nothing they should not
// and never leave a line in a state its table has no entry for.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "line_fixture.h"
#include "vub/core/debug.h"
#include "vub/core/ui.h"
#include "vub/line/line_events.h"

using namespace std::string_literals;

namespace {
const std::vector<std::string>& bad_words() {
    static const std::vector<std::string> words = {
        "\xff\xfe\x01\x02garbage",
        std::string(65534, 'A'),
        std::string(65534, '9'),
        "\0\0\0\0"s,
        "hd\0trailing"s,
        "hf9",
        ":retrieve7 x",
        "DISPATCH 9",
        "DISPATCH",
        "hu 99999999999999999999999",
        "hu -5",
        "HW",
        "HWX",
        "RPID",
        "PNUM",
        "SIP_DEBUG",
        "ced",
        "\n\n\n",
        "LINE7 hd",
        std::string(200, '\n'),
    };
    return words;
}

// The line's UI receive entry on one end of a socket pair: deliver sends a word from the other
// end and lets the line read it.
struct word_feed {
    int peer = -1;
    ksock entry;
    explicit word_feed(line* l) {
        int sv[2];
        ksock_init(&entry, nullptr);
        if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return;
        entry.fd = sv[0];
        entry.arg = l;
        peer = sv[1];
    }
    ~word_feed() {
        ksock_destroy(&entry);
        if (peer < 0) return;
        ::close(entry.fd);
        ::close(peer);
    }
    bool deliver(std::string_view word) {
        if (::send(peer, word.data(), word.size(), 0) < 0) return false;
        ui_trans_recv(&entry);
        return true;
    }
};

std::set<int> entry_states(const state_handle* h) {
    std::set<int> s;
    for (const state_entry* e = h->entries; e->ops != nullptr; ++e) s.insert(e->state);
    return s;
}
}  // namespace

TEST_F(LineFixture, GarbageWordsNeverStrandALine) {
    line* l = make_line(2);
    (void)next();
    word_feed feed(l);
    ASSERT_GE(feed.peer, 0);
    const int saved_debug = debug;
    for (int mode = 0; mode <= 5; ++mode) {
        gi_omode = mode;
        line_tables_install();
        const std::set<int> states = entry_states(line_state_handle);
        for (int s : states)
            for (const std::string& w : bad_words()) {
                l->state = s;
                ASSERT_TRUE(feed.deliver(w));
                EXPECT_TRUE(states.count(l->state))
                    << "mode " << mode << " from " << line_state_name(s) << " to "
                    << line_state_name(l->state);
                EXPECT_GE(l->flash_index, 0);
                EXPECT_LE(l->flash_index, 4);
            }
    }
    debug = saved_debug;
}

TEST_F(LineFixture, GarbageToAnIdleLineGetsNothingDone) {
    line* l = make_line(2);
    (void)next();
    word_feed feed(l);
    ASSERT_GE(feed.peer, 0);
    for (const char* w : {"\xff\xfe garbage", "12345", "LINE7 hd", "DISPATCH 9", "hf9x"}) {
        l->state = LS_IDLE;
        ASSERT_TRUE(feed.deliver(w));
        EXPECT_EQ(l->state, LS_IDLE) << w;
        EXPECT_EQ(queued(), 0u) << w;
    }
}
