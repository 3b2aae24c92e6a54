// The DSP seam against the simulator program: every request the programs make, byte for byte,
// checked against the simulator's request log and state; records on the control and voice nodes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "platform/vpdsp/vpdsp.h"
#include "tests/vpdsp/sim_process.h"

namespace {

std::string field(const std::string& state, const std::string& key) {
    std::string k = " " + key + "=";
    size_t p = state.find(k);
    if (p == std::string::npos) return "<missing>";
    p += k.size();
    return state.substr(p, state.find(' ', p) - p);
}

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char t[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(t, sizeof(t), "%02x", p[i]);
        s += t;
    }
    return s;
}

// Reads one record within a deadline; its length, or -1.
ssize_t read_within(int fd, uint8_t* buf, size_t len, int ms = 2000) {
    if (vpdsp_poll(fd, POLLIN, ms) <= 0) return -1;
    return vpdsp_read(fd, buf, len);
}

struct RequestCase {
    const char* node;   // node file name in the simulator's directory
    const char* setup;  // command run first, or null
    uint32_t request;
    std::vector<uint8_t> arg;  // bytes the caller's argument holds (empty: null argument)
    size_t arg_room;           // size of the caller's buffer
    int result;
    int error;
    const char* logged;     // the log line, or null when the seam must not send it
    const char* out_hex;    // expected argument after the call (first bytes), or null
    const char* state_key;  // state field checked afterwards, or null
    const char* state_value;
};

std::vector<uint8_t> le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

const std::vector<RequestCase>& request_cases() {
    static const std::vector<RequestCase> cases = {
        // voice line (qd's voice and fax devices, jorvat's prompt player and sample reader)
        {"vpdsp0", nullptr, VPDSP_REQ_CODEC, le32(0x80000050), 4, 0, 0,
         "vpdsp0 0x40045609 50000080", nullptr, "codec", "0x80000050"},
        {"vpdsp0", nullptr, VPDSP_REQ_CODEC, le32(0x00010050), 4, 0, 0,
         "vpdsp0 0x40045609 50000100", nullptr, "payload", "1"},
        {"vpdsp0", nullptr, VPDSP_REQ_CODEC, le32(0x8010001A), 4, 0, 0,
         "vpdsp0 0x40045609 1a001080", nullptr, "silence", "1"},
        {"vpdsp0", nullptr, VPDSP_REQ_CODEC, le32(0xC0000050), 4, 0, 0,
         "vpdsp0 0x40045609 500000c0", nullptr, "packet", "1"},
        {"vpdsp0", nullptr, VPDSP_REQ_CODEC, le32(0x80950001), 4, 0, 0,
         "vpdsp0 0x40045609 01009580", nullptr, "payload", "149"},
        {"vpdsp0", nullptr, VPDSP_REQ_CODEC, le32(VPDSP_CODEC_DISABLE), 4, 0, 0,
         "vpdsp0 0x40045609 0000ff00", nullptr, "codec", "0x00ff0000"},
        {"vpdsp0", nullptr, VPDSP_REQ_CODEC, le32(0x80420050), 4, -1, EINVAL,
         "vpdsp0 0x40045609 50004280", nullptr, "codec", "0x00ff0000"},
        {"vpdsp0", nullptr, VPDSP_REQ_TONE, le32(0), 4, 0, 0, "vpdsp0 0x40045601 00000000", nullptr,
         "tone", "0x0"},
        {"vpdsp0", nullptr, VPDSP_REQ_VAD, le32(1), 4, 0, 0, "vpdsp0 0x4004561e 01000000", nullptr,
         "vad", "1"},
        {"vpdsp0", nullptr, VPDSP_REQ_THRESHOLD, le32(16), 4, 0, 0, "vpdsp0 0x40045651 10000000",
         nullptr, "threshold", "16"},
        {"vpdsp0", nullptr, VPDSP_REQ_CONFERENCE, le32(1), 4, 0, 0, "vpdsp0 0x4004561a 01000000",
         nullptr, "conference", "1"},
        {"vpdsp0",
         nullptr,
         VPDSP_REQ_CAPS,
         {0, 0, 0, 0},
         4,
         0,
         0,
         "vpdsp0 0x80045650 -",
         "01000000",
         nullptr,
         nullptr},
        {"vpdsp0",
         "caps 0 0",
         VPDSP_REQ_CAPS,
         {0xAA, 0xAA, 0xAA, 0xAA},
         4,
         0,
         0,
         "vpdsp0 0x80045650 -",
         "00000000",
         nullptr,
         nullptr},
        // The type request declares 4 bytes but returns a text.
        {"vpdsp0", nullptr, VPDSP_REQ_TYPE, std::vector<uint8_t>(VPDSP_TYPE_SIZE, 0xAA),
         VPDSP_TYPE_SIZE, 0, 0, "vpdsp0 0x80045608 -", "31303143514300", nullptr, nullptr},
        {"vpdsp1", "type 1 101BQC", VPDSP_REQ_TYPE, std::vector<uint8_t>(VPDSP_TYPE_SIZE, 0xAA),
         VPDSP_TYPE_SIZE, 0, 0, "vpdsp1 0x80045608 -", "31303142514300", nullptr, nullptr},
        // A control request on the voice line is refused by the driver.
        {"vpdsp0", nullptr, VPDSP_REQ_RING, le32(1), 4, -1, ENOTTY, "vpdsp0 0x40045602 01000000",
         nullptr, "ring", "0"},
        // control node (qd's event device, jorvat's channels, LEDs and pins)
        {"vpdspctl0", nullptr, VPDSP_REQ_TONE, le32(1), 4, 0, 0, "vpdspctl0 0x40045601 01000000",
         nullptr, "tone", "0x1"},
        {"vpdspctl0", nullptr, VPDSP_REQ_TONE, le32(0x80000006), 4, 0, 0,
         "vpdspctl0 0x40045601 06000080", nullptr, "tone", "0x80000006"},
        {"vpdspctl0", nullptr, VPDSP_REQ_RING, le32(1), 4, 0, 0, "vpdspctl0 0x40045602 01000000",
         nullptr, "ring", "1"},
        {"vpdspctl0", nullptr, VPDSP_REQ_RING, le32(0), 4, 0, 0, "vpdspctl0 0x40045602 00000000",
         nullptr, "ring", "0"},
        {"vpdspctl0", nullptr, VPDSP_REQ_DTMF_GEN, le32(0x810C), 4, 0, 0,
         "vpdspctl0 0x40045603 0c810000", nullptr, "dtmfgen", "0x810c"},
        // DTMF generation is stopped with a null argument: no bytes pass.
        {"vpdspctl0",
         nullptr,
         VPDSP_REQ_DTMF_GEN,
         {},
         0,
         0,
         0,
         "vpdspctl0 0x40045603 -",
         nullptr,
         "dtmfgen",
         "0x0"},
        {"vpdspctl0", nullptr, VPDSP_REQ_DTMF_DETECT, le32(2), 4, 0, 0,
         "vpdspctl0 0x4004560f 02000000", nullptr, "dtmfdetect", "2"},
        {"vpdspctl0", nullptr, VPDSP_REQ_DTMF_DETECT, le32(7), 4, 0, 0,
         "vpdspctl0 0x4004560f 07000000", nullptr, "dtmfdetect", "7"},
        {"vpdspctl0", nullptr, VPDSP_REQ_PIN_CONFIG, le32((0x13 << 4) + 1), 4, 0, 0,
         "vpdspctl0 0x40045653 31010000", nullptr, "pincfg", "0x13:305"},
        // The pin write declares 4 bytes but passes 8: port 1, mask 1 << 3, value 1 << 3.
        {"vpdspctl0",
         nullptr,
         VPDSP_REQ_PIN_WRITE,
         {1, 0, 0x08, 0, 0x08, 0, 0, 0},
         8,
         0,
         0,
         "vpdspctl0 0x40045647 0100080008000000",
         nullptr,
         "pins",
         "0x13:1"},
        {"vpdspctl0",
         nullptr,
         VPDSP_REQ_PIN_WRITE,
         {1, 0, 0x08, 0, 0x00, 0, 0, 0},
         8,
         0,
         0,
         "vpdspctl0 0x40045647 0100080000000000",
         nullptr,
         "pins",
         "0x13:0"},
        // The pin read returns the level in the second half of its record.
        {"vpdspctl0",
         "pin 0 0x21 1",
         VPDSP_REQ_PIN_READ,
         {0x21, 0, 0, 0},
         4,
         0,
         0,
         "vpdspctl0 0x40045652 21000000",
         "21000100",
         nullptr,
         nullptr},
        {"vpdspctl0",
         nullptr,
         VPDSP_REQ_PIN_READ,
         {0x22, 0, 0xFF, 0xFF},
         4,
         0,
         0,
         "vpdspctl0 0x40045652 2200ffff",
         "22000000",
         nullptr,
         nullptr},
        {"vpdspctl0",
         nullptr,
         VPDSP_REQ_CAPS,
         {0, 0, 0, 0},
         4,
         -1,
         ENOTTY,
         "vpdspctl0 0x80045650 -",
         nullptr,
         nullptr,
         nullptr},
        // board GPIO node
        {"gpio",
         nullptr,
         GPIO_REQ_WRITE,
         {5, 0, 0, 0, 0, 0, 0, 0},
         8,
         0,
         0,
         "gpio 0x00000001 0500000000000000",
         nullptr,
         nullptr,
         nullptr},
        {"gpio",
         "gpio 7 1",
         GPIO_REQ_READ,
         {7, 0, 0, 0, 0xFF, 0, 0, 0},
         8,
         0,
         0,
         "gpio 0x00000000 07000000ff000000",
         "0700000001000000",
         nullptr,
         nullptr},
        {"gpio",
         nullptr,
         GPIO_REQ_READ,
         {5, 0, 0, 0, 0xFF, 0x12, 0, 0},
         8,
         0,
         0,
         "gpio 0x00000000 05000000ff120000",
         "0500000000120000",
         nullptr,
         nullptr},
        {"gpio",
         nullptr,
         GPIO_REQ_IRQ,
         {9, 0, 0, 0, 0, 0, 0, 0},
         8,
         0,
         0,
         "gpio 0x00000080 0900000000000000",
         nullptr,
         nullptr,
         nullptr},
        {"gpio",
         nullptr,
         GPIO_REQ_IRQ_VALUE1,
         {9, 0, 0, 0, 3, 0, 0, 0},
         8,
         0,
         0,
         "gpio 0x00000081 0900000003000000",
         nullptr,
         nullptr,
         nullptr},
        {"gpio",
         nullptr,
         GPIO_REQ_IRQ_VALUE2,
         {9, 0, 0, 0, 4, 0, 0, 0},
         8,
         0,
         0,
         "gpio 0x00000083 0900000004000000",
         nullptr,
         nullptr,
         nullptr},
        // Refused by the seam itself: a request the table does not name, a missing argument.
        {"vpdsp0", nullptr, 0x40045699, le32(1), 4, -1, ENOTTY, nullptr, nullptr, nullptr, nullptr},
        {"vpdsp0", nullptr, VPDSP_REQ_CODEC, {}, 0, -1, EFAULT, nullptr, nullptr, nullptr, nullptr},
    };
    return cases;
}

class VpdspSeam : public ::testing::Test {
  protected:
    // A clean exit on SIGTERM; a sanitizer report would make it fail.
    void TearDown() override {
        if (!stopped_) {
            EXPECT_EQ(sim.stop(), 0);
        }
    }
    bool stopped_ = false;
    SimProcess sim{{"--caps", "1", "--type", "101CQC", "--ts-start", "65400"}};
};

TEST_F(VpdspSeam, EveryRequestReachesTheSimulatorByteForByte) {
    ASSERT_TRUE(sim.ok());
    std::map<std::string, int> fds;
    for (const char* n : {"vpdsp0", "vpdsp1", "vpdspctl0", "gpio"}) {
        int fd = vpdsp_open(sim.node(n).c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd, 0) << n << ": " << std::strerror(errno);
        EXPECT_TRUE(vpdsp_is_simulated(fd));
        fds[n] = fd;
    }
    std::vector<std::string> expected_log;
    std::vector<std::string> log;
    for (size_t i = 0; i < request_cases().size(); ++i) {
        const RequestCase& c = request_cases()[i];
        SCOPED_TRACE("case " + std::to_string(i) + " on " + c.node);
        if (c.setup) {
            ASSERT_EQ(sim.ctl(c.setup), "ok");
        }
        // Guard bytes behind the caller's buffer show any write past what the table allows.
        std::vector<uint8_t> buf(c.arg_room + 8, 0x5A);
        std::copy(c.arg.begin(), c.arg.end(), buf.begin());
        errno = 0;
        int r = vpdsp_ioctl(fds[c.node], c.request, c.arg.empty() ? nullptr : buf.data());
        EXPECT_EQ(r, c.result);
        if (c.result < 0) {
            EXPECT_EQ(errno, c.error);
        }
        if (c.out_hex) {
            size_t n = std::strlen(c.out_hex) / 2;
            EXPECT_EQ(hex(buf.data(), n), c.out_hex);
        }
        EXPECT_EQ(hex(buf.data() + c.arg_room, 8), "5a5a5a5a5a5a5a5a");
        if (c.logged) expected_log.push_back(c.logged);
        if (c.state_key) {
            std::string line = c.node[5] == 'c' || c.node[5] == '0' ? "0" : "1";
            std::string st = sim.ctl("state " + line);
            EXPECT_EQ(field(st, c.state_key), c.state_value) << st;
        }
    }
    ASSERT_EQ(sim.ctl("log", &log), "ok " + std::to_string(expected_log.size()));
    EXPECT_EQ(log, expected_log);
    for (auto& [n, fd] : fds) EXPECT_EQ(vpdsp_close(fd), 0);
    std::vector<std::string> after;
    EXPECT_EQ(sim.ctl("log", &after), "ok 0");
}

TEST_F(VpdspSeam, HookAndKeyEventsArriveOnTheControlNode) {
    ASSERT_TRUE(sim.ok());
    int fd = vpdsp_open(sim.node("vpdspctl1").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    uint8_t m[128];
    errno = 0;
    EXPECT_EQ(vpdsp_read(fd, m, sizeof(m)), -1);
    EXPECT_EQ(errno, EAGAIN);
    struct Case {
        const char* command;
        uint16_t type, first, second;
    } cases[] = {
        {"hook 1 off", 0xEF, 0, 0}, {"key 1 5", 0xEA, 5, 0},  {"key 1 *", 0xEA, 10, 0},
        {"key 1 #", 0xEA, 11, 0},   {"key 1 D", 0xEA, 15, 0}, {"hook 1 on", 0xEF, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(sim.ctl(c.command), "ok");
        ssize_t n = read_within(fd, m, sizeof(m));
        ASSERT_GE(n, 10);
        EXPECT_LE(n, 128);
        EXPECT_EQ(m[0] | m[1] << 8, c.type);
        EXPECT_EQ(m[6] | m[7] << 8, c.first);
        EXPECT_EQ(m[8] | m[9] << 8, c.second);
    }
    // Line 0's handset does not reach line 1's control node.
    ASSERT_EQ(sim.ctl("key 0 1"), "ok");
    EXPECT_EQ(vpdsp_poll(fd, POLLIN, 100), 0);
    EXPECT_NE(sim.ctl("key 1 x").rfind("error", 0), std::string::npos);
    vpdsp_close(fd);
}

TEST_F(VpdspSeam, CaptureFramesArePacedAndStampedAcrossTheWrap) {
    ASSERT_TRUE(sim.ok());
    int fd = vpdsp_open(sim.node("vpdsp0").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sim.ctl("play 0 tone:1000"), "ok");
    uint32_t codec = 0x80000050;
    ASSERT_EQ(vpdsp_ioctl(fd, VPDSP_REQ_CODEC, &codec), 0);
    uint8_t f[256];
    int prev_ts = -1, prev_seq = -1;
    bool wrapped = false;
    for (int i = 0; i < 12; ++i) {
        ssize_t n = read_within(fd, f, sizeof(f));
        ASSERT_EQ(n, 128);
        EXPECT_EQ(f[0], 0);   // u-law
        EXPECT_EQ(f[2], 40);  // 80 bytes
        int ts = f[4] | f[5] << 8;
        if (i == 0) {
            EXPECT_EQ(ts, 65400);
        }
        if (prev_ts >= 0) {
            EXPECT_EQ((ts - prev_ts) & 0xFFFF, 40);
            EXPECT_EQ((f[3] - prev_seq) & 0xFF, 1);
            wrapped |= ts < prev_ts;
        }
        prev_ts = ts;
        prev_seq = f[3];
    }
    EXPECT_TRUE(wrapped);
    uint32_t off = VPDSP_CODEC_DISABLE;
    ASSERT_EQ(vpdsp_ioctl(fd, VPDSP_REQ_CODEC, &off), 0);
    // Frames already queued drain; then nothing more comes.
    while (read_within(fd, f, sizeof(f), 100) > 0) {
    }
    EXPECT_EQ(vpdsp_poll(fd, POLLIN, 100), 0);
    vpdsp_close(fd);
}

TEST_F(VpdspSeam, ASimulatorThatIsGoneGivesErrorsNotHangs) {
    ASSERT_TRUE(sim.ok());
    int fd = vpdsp_open(sim.node("vpdspctl0").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sim.stop(), 0);
    stopped_ = true;
    uint32_t v = 1;
    errno = 0;
    EXPECT_EQ(vpdsp_ioctl(fd, VPDSP_REQ_RING, &v), -1);
    EXPECT_NE(errno, 0);
    uint8_t m[128];
    EXPECT_EQ(vpdsp_read(fd, m, sizeof(m)), 0);  // end of file
    EXPECT_EQ(vpdsp_close(fd), 0);
    errno = 0;
    EXPECT_EQ(vpdsp_open(sim.node("vpdsp0").c_str(), O_RDWR), -1);
}

TEST_F(VpdspSeam, RecordsWaitingAreReadInOneCall) {
    ASSERT_TRUE(sim.ok());
    int fd = vpdsp_open(sim.node("vpdsp0").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    uint8_t buf[16 * 128];
    size_t lens[16];
    errno = 0;
    EXPECT_EQ(vpdsp_read_records(fd, buf, 128, 16, lens), -1);  // nothing waiting yet
    EXPECT_EQ(errno, EAGAIN);
    uint32_t codec = 0x80000050;
    ASSERT_EQ(vpdsp_ioctl(fd, VPDSP_REQ_CODEC, &codec), 0);
    // Let at least three 10 ms frames gather on the node.
    int queued = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (queued < 3 * 128 && std::chrono::steady_clock::now() < deadline) {
        vpdsp_poll(fd, POLLIN, 10);
        ASSERT_EQ(ioctl(fd, FIONREAD, &queued), 0);
    }
    ASSERT_GE(queued, 3 * 128);
    ssize_t n = vpdsp_read_records(fd, buf, 128, 16, lens);
    ASSERT_GE(n, 3);
    for (ssize_t i = 0; i < n; ++i) {
        EXPECT_EQ(lens[i], 128u) << i;
        EXPECT_EQ(buf[size_t(i) * 128], 0) << i;  // u-law frames
        EXPECT_EQ(buf[size_t(i) * 128 + 2], 40) << i;
    }
    // No more than asked for.
    queued = 0;
    while (queued < 2 * 128 && std::chrono::steady_clock::now() < deadline) {
        vpdsp_poll(fd, POLLIN, 10);
        ASSERT_EQ(ioctl(fd, FIONREAD, &queued), 0);
    }
    EXPECT_EQ(vpdsp_read_records(fd, buf, 128, 1, lens), 1);
    ASSERT_EQ(ioctl(fd, FIONREAD, &queued), 0);
    EXPECT_GE(queued, 128);
    // The end of the node is one record of length 0, after what was still waiting.
    EXPECT_EQ(sim.stop(), 0);
    stopped_ = true;
    for (int k = 0; k < 100; ++k) {
        n = vpdsp_read_records(fd, buf, 128, 16, lens);
        if (n <= 0 || lens[n - 1] == 0) break;
    }
    ASSERT_GE(n, 1);
    EXPECT_EQ(lens[n - 1], 0u);
    vpdsp_close(fd);
}

TEST(VpdspPlain, CharacterDevicesGetThePlainSystemCalls) {
    int fd = vpdsp_open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(vpdsp_is_simulated(fd));
    uint8_t buf[128] = {};
    EXPECT_EQ(vpdsp_write(fd, buf, sizeof(buf)), 128);
    EXPECT_EQ(vpdsp_read(fd, buf, sizeof(buf)), 0);
    size_t len = 1;
    EXPECT_EQ(vpdsp_read_records(fd, buf, sizeof(buf), 4, &len), 1);  // one read: the end
    EXPECT_EQ(len, 0u);
    uint32_t caps = 0;
    errno = 0;
    EXPECT_EQ(vpdsp_ioctl(fd, VPDSP_REQ_CAPS, &caps), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(vpdsp_close(fd), 0);
    errno = 0;
    EXPECT_EQ(vpdsp_open("/nonexistent/vpdsp0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(VpdspPlain, NodePathsFollowTheBase) {
    struct Case {
        const char* env;  // null: unset
        int channel;
        const char* voice;
        const char* ctl;
    } cases[] = {
        {nullptr, 3, "/dev/vpdsp3", "/dev/vpdspctl3"},
        {"", 0, "/dev/vpdsp0", "/dev/vpdspctl0"},
        {"/tmp/sim/vpdsp", 12, "/tmp/sim/vpdsp12", "/tmp/sim/vpdspctl12"},
    };
    const char* old = getenv("VPDSP_DEV");
    std::string saved = old ? old : "";
    for (const auto& c : cases) {
        if (c.env)
            setenv("VPDSP_DEV", c.env, 1);
        else
            unsetenv("VPDSP_DEV");
        EXPECT_EQ(vpdsp_voice_path(c.channel), c.voice);
        EXPECT_EQ(vpdsp_ctl_path(c.channel), c.ctl);
    }
    if (old)
        setenv("VPDSP_DEV", saved.c_str(), 1);
    else
        unsetenv("VPDSP_DEV");
}

}  // namespace

namespace {

int g_alarm_fd = -1;
volatile sig_atomic_t g_alarm_calls = 0, g_alarm_wrong = 0;

void on_alarm(int) {
    int saved = errno;
    uint8_t pin[4] = {0x22, 0, 0xFF, 0xFF};
    if (vpdsp_ioctl(g_alarm_fd, VPDSP_REQ_PIN_READ, pin) != 0 || pin[2] != 0) g_alarm_wrong = 1;
    g_alarm_calls = g_alarm_calls + 1;
    errno = saved;
}

}  // namespace

// A prompt player may send requests from its timer signal while the loop sends its own on the
// same node: each caller gets its own reply, and nothing deadlocks.
TEST_F(VpdspSeam, RequestsFromASignalHandlerDoNotCrossTheLoopsRequests) {
    ASSERT_TRUE(sim.ok());
    ASSERT_EQ(sim.ctl("pin 0 0x21 1"), "ok");
    int fd = vpdsp_open(sim.node("vpdspctl0").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    g_alarm_fd = fd;
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    itimerval it{{0, 500}, {0, 500}};
    setitimer(ITIMER_REAL, &it, nullptr);
    int wrong = 0;
    for (int i = 0; i < 3000 && !wrong; ++i) {
        uint8_t pin[4] = {0x21, 0, 0, 0};
        if (vpdsp_ioctl(fd, VPDSP_REQ_PIN_READ, pin) != 0 || pin[2] != 1) wrong = i + 1;
    }
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    signal(SIGALRM, SIG_DFL);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(g_alarm_wrong, 0);
    EXPECT_GT(g_alarm_calls, 10);
    vpdsp_close(fd);
    std::vector<std::string> log;
    sim.ctl("log", &log);
}

namespace {

// A node served by the test itself: it answers the hellos, keeps the first request's reply back
// past the seam's time-out, then answers every request at once.
class SlowNode {
  public:
    SlowNode() {
        char tmpl[] = "/tmp/vpdspslow.XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/vpdsp0";
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strcpy(sa.sun_path, path_.c_str());
        lfd_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        listen(lfd_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~SlowNode() {
        shutdown(lfd_, SHUT_RDWR);
        thread_.join();
        close(lfd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }

  private:
    void serve() {
        int data = accept(lfd_, nullptr, nullptr);
        if (data < 0) return;
        uint8_t buf[256];
        recv(data, buf, sizeof(buf), 0);
        const uint8_t ack[8] = {'V', 'P', 'O', 'K', 1, 0, 0, 0};
        send(data, ack, sizeof(ack), MSG_NOSIGNAL);
        int req = accept(lfd_, nullptr, nullptr);
        recv(req, buf, sizeof(buf), 0);
        const uint8_t ok[8] = {};
        send(req, ok, sizeof(ok), MSG_NOSIGNAL);
        for (int32_t answer = 7; recv(req, buf, sizeof(buf), 0) > 0; answer = 9) {
            if (answer == 7) std::this_thread::sleep_for(std::chrono::milliseconds(3500));
            uint8_t reply[8] = {uint8_t(answer), 0, 0, 0, 0, 0, 0, 0};
            send(req, reply, sizeof(reply), MSG_NOSIGNAL);
        }
        close(req);
        close(data);
    }
    std::string dir_, path_;
    int lfd_ = -1;
    std::thread thread_;
};

}  // namespace

TEST(VpdspPlain, AReplyThatComesTooLateNeverAnswersTheNextRequest) {
    SlowNode node;
    int fd = vpdsp_open(node.path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t v = 1;
    errno = 0;
    EXPECT_EQ(vpdsp_ioctl(fd, VPDSP_REQ_VAD, &v), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    errno = 0;
    EXPECT_EQ(vpdsp_ioctl(fd, VPDSP_REQ_VAD, &v), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(vpdsp_close(fd), 0);
}
