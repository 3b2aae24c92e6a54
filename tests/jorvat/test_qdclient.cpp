/*
 * Checks both directions of the qd link. Commands go out through a local socket pair, whose far
 * end is read back to compare the exact bytes. Reports are handed as text straight to the parser,
 * with a one-state machine recording the events that come out, so no qd process is needed.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "jorvat/qdclient.h"

namespace {

struct unit : channel_obj {
    std::vector<std::string> seen;
};
// Casts the argument to text without a null check, so TABLE may only route events that carry a
// string.
int32_t note(ata_state_machine* o, const char* event, void* arg) {
    static_cast<unit*>(o)->seen.push_back(std::string(event) + ":" + static_cast<char*>(arg));
    return 0;
}
const ata_event_entry TABLE[] = {{"PTTIn", note}, {nullptr, nullptr}};

// MSG_DONTWAIT makes an empty socket give "" instead of blocking, which lets a test assert that
// nothing was sent.
std::string drain(int fd) {
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    return n <= 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

TEST(QdClient, CommandsAreFramedByATwoByteLittleEndianLength) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(qdcli_send_packet(sv[0], "opt=READ"), 8);
    // The explicit size 10 keeps the zero high byte of the length, where a plain C string would
    // end. The return value above counts the 8 text bytes without the prefix.
    EXPECT_EQ(drain(sv[1]), std::string("\x08\x00opt=READ", 10));
    const std::string longer(300, 'c');
    EXPECT_EQ(qdcli_send_packet(sv[0], longer), 300);
    // 300 is 0x012c, so the low byte 2c goes first; this length needs both bytes.
    EXPECT_EQ(drain(sv[1]), std::string("\x2c\x01", 2) + longer);
    callback link;
    link.descriptor = sv[0];
    EXPECT_EQ(emit_event_to_qd(&link, nullptr), 0);
    EXPECT_EQ(emit_event_to_qd(nullptr, "opt=STOP"), 0);
    EXPECT_EQ(drain(sv[1]), "");
    close(sv[1]);
    EXPECT_EQ(qdcli_send_packet(sv[0], "opt=STOP"), -1);  // peer gone: an error, not SIGPIPE
    close(sv[0]);
    EXPECT_EQ(qdcli_send_packet(-1, "opt=STOP"), -1);
}

TEST(QdClient, VoiceReportsBecomePttInEvents) {
    unit u;
    ata_state_machine_init(&u);
    _ata_load_state(&u, "S", TABLE, -1, 1);
    for (const char* report : {"VAD=1", "VAD=0", "vad=0", " VAD=1\r", "VAD", "VADX", "BAD=1"})
        process_qd_info(&u, report);
    // Seven reports give six events: "BAD=1" yields none, while "VAD" without "=1" counts as
    // INACTIVE.
    EXPECT_EQ(u.seen,
              (std::vector<std::string>{"PTTIn:ACTIVE", "PTTIn:INACTIVE", "PTTIn:INACTIVE",
                                        "PTTIn:ACTIVE", "PTTIn:INACTIVE", "PTTIn:INACTIVE"}));
}

TEST(QdClient, ReportsReadTogetherAreEachTaken) {
    struct {
        const char* text;
        std::vector<std::string> events;
    } const cases[] = {
        {"VAD=1VAD=0", {"PTTIn:ACTIVE", "PTTIn:INACTIVE"}},
        {"vad=0VAD=1vAd=0", {"PTTIn:INACTIVE", "PTTIn:ACTIVE", "PTTIn:INACTIVE"}},
        {"VAD=1VAD", {"PTTIn:ACTIVE", "PTTIn:INACTIVE"}},
        {"VADVAD=1", {"PTTIn:INACTIVE", "PTTIn:ACTIVE"}},
        {"X VAD=1", {}},  // not a report from its start: nothing is taken
    };
    for (const auto& c : cases) {
        unit u;
        ata_state_machine_init(&u);
        _ata_load_state(&u, "S", TABLE, -1, 1);
        process_qd_info(&u, c.text);
        EXPECT_EQ(u.seen, c.events) << c.text;
    }
}

}  // namespace
