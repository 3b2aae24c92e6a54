// Input devices: the DSP control device against the simulator (hook and DTMF events, tones and
// ringing), the keyboard device on a FIFO, the datagram device with its announcement and its
// peer check, and the input words.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "framework/sockreg.h"
#include "qd/input/input.h"
#include "qd/vp/vpdsp.h"
#include "qd/vp/vpdspctl.h"
#include "tests/vpdev/sim.h"

using namespace std::chrono_literals;

namespace {

// Collects every event an input device reports, through its read().
struct Events {
    audio_device_ops* dev = nullptr;
    std::vector<std::pair<int, std::string>> got;
    static void cb(void* arg, audio_device_ops* d, int side, uint32_t ts) {
        auto* e = static_cast<Events*>(arg);
        EXPECT_EQ(DEV_SIDE_READ, side);
        EXPECT_EQ(0u, ts);
        uint8_t data[64];
        input_event ev{0, sizeof(data), data};
        int n = d->read(0, input_event_bytes(ev));
        if (n >= 0) e->got.push_back({ev.type, std::string(reinterpret_cast<char*>(data), ev.len)});
    }
};

int command(audio_device_ops& d, const char* text) {
    input_event ev{INPUT_HOOK, uint16_t(std::strlen(text)),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(text))};
    return d.write(0, input_event_bytes(ev));
}

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/vpdevin.XXXXXX";
        path = mkdtemp(t) ? t : "";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

int bind_dgram(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TEST(VpdevInput, Words) {
    struct Case {
        const char* text;
        bool quit;
        int type;  // 0: nothing
        const char* data;
    } cases[] = {
        {"HD  \n", false, INPUT_HOOK, "hd"},
        {"hu", false, INPUT_HOOK, "hu"},
        {"12#", false, INPUT_DTMF, "12#"},
        {"12a", false, 0, ""},
        {"*0.9\r\n", false, INPUT_DTMF, "*0.9"},
        {" \t\n", false, INPUT_DTMF, ""},
        {"quit", false, 0, ""},
        {"QUIT\n", true, INPUT_QUIT, "quit"},
        {"hdx", false, 0, ""},
        {" hd", false, 0, ""},
    };
    for (const auto& c : cases) {
        auto ev = parse_input_word(c.text, c.quit);
        EXPECT_EQ(c.type != 0, ev.has_value()) << c.text;
        if (!ev) continue;
        EXPECT_EQ(c.type, ev->type) << c.text;
        EXPECT_EQ(c.data, ev->data) << c.text;
    }
}

TEST(VpdevInput, DspDigitCodes) {
    const std::pair<uint16_t, char> cases[] = {{0, '0'},  {9, '9'},  {10, '*'},     {11, '#'},
                                               {12, 'A'}, {15, 'D'}, {20, char(20)}};
    for (auto [code, ch] : cases) EXPECT_EQ(ch, vpdspctl_digit(code)) << code;
}

TEST(VpdevControl, HookAndDigitsBecomeEventsAndCommandsToneAndRing) {
    Sim sim;
    ASSERT_TRUE(sim.ok());
    setenv("VPDSP_DEV", sim.base().c_str(), 1);
    device_ptr d = vpdspctl_init(1);
    ASSERT_TRUE(d);
    EXPECT_EQ(std::vector<std::string>{"vpdspctl1 0x4004560f 03000000"}, sim.log());
    EXPECT_EQ("input", d->info()->kind);
    EXPECT_EQ("vpdspctl", d->info()->name);
    Events ev;
    EXPECT_EQ(-1, d->poll(1, DEV_SIDE_READ, &ev, Events::cb));
    EXPECT_EQ(-1, d->poll(0, 5, &ev, Events::cb));
    ASSERT_EQ(0, d->poll(0, DEV_SIDE_READ, &ev, Events::cb));

    struct Step {
        const char* command;  // to the simulator, or null
        const char* write;    // to the device, or null
        std::vector<std::pair<int, std::string>> events;
        const char* tone;
        const char* ring;
    } steps[] = {
        {"hook 1 off", nullptr, {{INPUT_HOOK, "hd"}}, "0x0", "0"},
        {nullptr, "dl", {}, "0x1", "0"},
        {"key 1 #", nullptr, {{INPUT_DTMF, "#"}}, "0x0", "0"},  // a digit ends the dial tone
        {nullptr, "bz", {}, "0x3", "0"},
        {"key 1 7", nullptr, {{INPUT_DTMF, "7"}}, "0x3", "0"},  // other tones go on
        {nullptr, "wt", {}, "0x2", "0"},
        {nullptr, "rg", {}, "0x2", "1"},
        {"hook 1 on", nullptr, {{INPUT_HOOK, "hu"}}, "0x0", "0"},
        {nullptr, "rg", {}, "0x0", "1"},
        {nullptr, "ss", {}, "0x0", "0"},
        {nullptr, "d", {}, "0x1", "0"},  // compared over the event's length
    };
    for (const auto& s : steps) {
        ev.got.clear();
        if (s.command) {
            ASSERT_EQ("ok", sim.ctl(s.command));
        }
        if (s.write) {
            EXPECT_EQ(int(std::strlen(s.write)), command(*d, s.write)) << s.write;
        }
        if (!s.events.empty()) {
            EXPECT_TRUE(run_loop_until([&] { return ev.got.size() >= s.events.size(); }, 5s));
        }
        EXPECT_EQ(s.events, ev.got) << (s.command ? s.command : s.write);
        auto st = sim.state(1);
        EXPECT_EQ(s.tone, st["tone"]) << (s.command ? s.command : s.write);
        EXPECT_EQ(s.ring, st["ring"]) << (s.command ? s.command : s.write);
    }
    EXPECT_EQ(-1, command(*d, "xx"));
    // Reading with nothing queued gives 0.
    uint8_t data[4];
    input_event rec{0, sizeof(data), data};
    EXPECT_EQ(0, d->read(0, input_event_bytes(rec)));
    unsetenv("VPDSP_DEV");
}

TEST(VpdevControl, NodesThatHangUpAreNoLongerPolled) {
    Sim sim;
    ASSERT_TRUE(sim.ok());
    setenv("VPDSP_DEV", sim.base().c_str(), 1);
    device_ptr ctl = vpdspctl_init(0);
    unsetenv("VPDSP_DEV");
    ASSERT_TRUE(ctl);
    Events ev;
    ASSERT_EQ(0, ctl->poll(0, DEV_SIDE_READ, &ev, Events::cb));
    auto* c = static_cast<vpdspctl_device*>(ctl.get());
    ASSERT_TRUE(sock_is_registered(c->fd(), c, vpdspctl_device::on_event));
    sim.stop();
    EXPECT_TRUE(run_loop_until(
        [&] { return !sock_is_registered(c->fd(), c, vpdspctl_device::on_event); }, 5s));
    EXPECT_TRUE(ev.got.empty());
}

TEST(VpdevControl, NoControlNodeNoDevice) {
    TempDir t;
    setenv("VPDSP_DEV", (t.path + "/vpdsp").c_str(), 1);
    EXPECT_FALSE(vpdspctl_init(0));
    EXPECT_FALSE(vpdspctl_init(3));
    unsetenv("VPDSP_DEV");
}

TEST(VpdevKeyboard, TypedWordsOnTheDevice) {
    TempDir t;
    std::string fifo = t.path + "/kbd0";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    setenv("KBDEV", (t.path + "/kbd").c_str(), 1);
    device_ptr d = kbinput_init(0);
    EXPECT_FALSE(kbinput_init(1));  // no kbd1 and not index 0
    unsetenv("KBDEV");
    ASSERT_TRUE(d);
    EXPECT_EQ("kbinput", d->info()->name);
    Events ev;
    ASSERT_EQ(0, d->poll(0, DEV_SIDE_READ, &ev, Events::cb));
    int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0);
    const std::pair<const char*, std::vector<std::pair<int, std::string>>> cases[] = {
        {"HD  \n", {{INPUT_HOOK, "hd"}}},
        {"12#\n", {{INPUT_DTMF, "12#"}}},
        {"quit\n", {{INPUT_QUIT, "quit"}}},
        {"  \n", {{INPUT_DTMF, ""}}},
    };
    for (const auto& [text, want] : cases) {
        ev.got.clear();
        ASSERT_EQ(ssize_t(std::strlen(text)), write(w, text, std::strlen(text)));
        EXPECT_TRUE(run_loop_until([&] { return !ev.got.empty(); }, 5s)) << text;
        EXPECT_EQ(want, ev.got) << text;
    }
    // Ignored words queue nothing: the next word is the next event.
    ev.got.clear();
    ASSERT_EQ(4, write(w, "12a\n", 4));
    run_loop_for(50ms);
    ASSERT_EQ(3, write(w, "hu\n", 3));
    EXPECT_TRUE(run_loop_until([&] { return !ev.got.empty(); }, 5s));
    EXPECT_EQ((std::vector<std::pair<int, std::string>>{{INPUT_HOOK, "hu"}}), ev.got);
    close(w);
}

TEST(VpdevKeyboard, EndOfInputStopsPolling) {
    TempDir t;
    std::string file = t.path + "/kbd2";
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs("hd\n", f);
        std::fclose(f);
    }
    setenv("KBDEV", (t.path + "/kbd").c_str(), 1);
    device_ptr d = kbinput_init(2);
    unsetenv("KBDEV");
    ASSERT_TRUE(d);
    Events ev;
    ASSERT_EQ(0, d->poll(0, DEV_SIDE_READ, &ev, Events::cb));
    auto* kb = static_cast<kbinput_device*>(d.get());
    EXPECT_TRUE(run_loop_until(
        [&] { return !sock_is_registered(kb->in_fd(), kb, kbinput_device::on_input); }, 5s));
    EXPECT_EQ((std::vector<std::pair<int, std::string>>{{INPUT_HOOK, "hd"}}), ev.got);
}

TEST(VpdevKeyboard, ReadRulesOfTheSharedQueue) {
    TempDir t;
    std::string fifo = t.path + "/kbd0";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    setenv("KBDEV", (t.path + "/kbd").c_str(), 1);
    device_ptr d = kbinput_init(0);
    unsetenv("KBDEV");
    ASSERT_TRUE(d);
    int calls = 0;
    struct Count {
        static void cb(void* arg, audio_device_ops*, int, uint32_t) { ++*static_cast<int*>(arg); }
    };
    ASSERT_EQ(0, d->poll(0, DEV_SIDE_READ, &calls, Count::cb));
    int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_EQ(6, write(w, "12345\n", 6));
    ASSERT_TRUE(run_loop_until([&] { return calls == 1; }, 5s));
    // Room for 4 of the 5 digits: the event is lost.
    uint8_t data[8] = {};
    input_event small{0, 4, data};
    EXPECT_EQ(-1, d->read(0, input_event_bytes(small)));
    input_event big{0, sizeof(data), data};
    EXPECT_EQ(0, d->read(0, input_event_bytes(big)));
    // A buffer too small for the record.
    ASSERT_EQ(3, write(w, "hd\n", 3));
    ASSERT_TRUE(run_loop_until([&] { return calls == 2; }, 5s));
    uint8_t tiny[4];
    EXPECT_EQ(-1, d->read(0, tiny));
    close(w);
}

TEST(VpdevDatagram, AnnouncesItselfAndTakesWordsOnlyFromItsPeer) {
    TempDir t;
    EXPECT_FALSE(uinput_device::create(1, t.path));  // no info socket
    int info = bind_dgram(t.path + "/.vubinfo1");
    ASSERT_GE(info, 0);
    device_ptr d = uinput_device::create(1, t.path);
    ASSERT_TRUE(d);
    char buf[64];
    sockaddr_un from{};
    socklen_t flen = sizeof(from);
    ssize_t n =
        recvfrom(info, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
    ASSERT_EQ(10, n);
    EXPECT_EQ("qd1 ready\n", std::string(buf, size_t(n)));
    EXPECT_EQ(0, from.sun_path[0]);  // an abstract address

    Events ev;
    ASSERT_EQ(0, d->poll(0, DEV_SIDE_READ, &ev, Events::cb));
    auto say = [&](int fd, const char* w) {
        sendto(fd, w, std::strlen(w), 0, reinterpret_cast<sockaddr*>(&from), flen);
    };
    const std::pair<const char*, std::vector<std::pair<int, std::string>>> cases[] = {
        {"hd\n", {{INPUT_HOOK, "hd"}}},
        {"HU", {{INPUT_HOOK, "hu"}}},
        {"5", {{INPUT_DTMF, "5"}}},
    };
    for (const auto& [w, want] : cases) {
        ev.got.clear();
        say(info, w);
        EXPECT_TRUE(run_loop_until([&] { return !ev.got.empty(); }, 5s)) << w;
        EXPECT_EQ(want, ev.got) << w;
    }
    // "quit" means nothing here, and words from any other socket are dropped.
    ev.got.clear();
    say(info, "quit");
    int stranger = bind_dgram(t.path + "/other");
    say(stranger, "hd");
    int unbound = socket(AF_UNIX, SOCK_DGRAM, 0);
    say(unbound, "hu");
    run_loop_for(100ms);
    say(info, "9");
    EXPECT_TRUE(run_loop_until([&] { return !ev.got.empty(); }, 5s));
    EXPECT_EQ((std::vector<std::pair<int, std::string>>{{INPUT_DTMF, "9"}}), ev.got);

    // Written events go to the peer as one datagram.
    EXPECT_EQ(2, command(*d, "rg"));
    n = recv(info, buf, sizeof(buf), 0);
    EXPECT_EQ("rg", std::string(buf, size_t(std::max<ssize_t>(n, 0))));
    close(info);
    close(stranger);
    close(unbound);
}

TEST(VpdevDatagram, IndexZeroFallsBackToTheUnnumberedPath) {
    TempDir t;
    int plain = bind_dgram(t.path + "/.vubinfo");
    ASSERT_GE(plain, 0);
    EXPECT_FALSE(uinput_device::create(2, t.path));
    device_ptr d = uinput_device::create(0, t.path);
    ASSERT_TRUE(d);
    char buf[32];
    ssize_t n = recv(plain, buf, sizeof(buf), MSG_DONTWAIT);
    EXPECT_EQ("qd0 ready\n", std::string(buf, size_t(std::max<ssize_t>(n, 0))));
    // With the numbered path present as well, that one is used.
    d.reset();
    int numbered = bind_dgram(t.path + "/.vubinfo0");
    device_ptr d2 = uinput_device::create(0, t.path);
    ASSERT_TRUE(d2);
    n = recv(numbered, buf, sizeof(buf), MSG_DONTWAIT);
    EXPECT_EQ("qd0 ready\n", std::string(buf, size_t(std::max<ssize_t>(n, 0))));
    EXPECT_EQ(-1, recv(plain, buf, sizeof(buf), MSG_DONTWAIT));
    close(plain);
    close(numbered);
}
