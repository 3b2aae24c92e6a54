// Test tool: drives the VoicePump voice device and the datagram input device from commands on
// standard input, one per line, each answered by one line on standard output:
//   voice K BASE          voice device of index K on the nodes BASE<K>, u-law channel armed for
//                         writing -> "voice K ok" or "voice K fail"
//   te K EVENT TS DUR [end]  one RFC 2833 packet (payload type 101) to that channel -> "te R"
//   uinput K              datagram input device of index K -> "uinput K ok" or "uinput K none";
//                         its events are printed as "event K TYPE DATA"
//   uwrite K TEXT         writes an event with TEXT to it -> "uwrite R"
//   quit                  ends the tool (as does the end of the input)
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "framework/options.h"
#include "framework/sockreg.h"
#include "qd/input/input.h"
#include "qd/vp/vpdsp.h"

namespace {

const app_option kOptions[] = {
    {"vpdsp-device", 0, nullptr, OPT_TEXT, ""},
    {nullptr, 0, nullptr, OPT_FLAG, nullptr},
};

struct Voice {
    device_ptr dev;
    int ch = -1;
};
std::map<int, Voice> g_voice;
std::map<int, device_ptr> g_input;
bool g_done = false;
std::string g_pending;

void say(const std::string& s) {
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}

void nothing(void*, audio_device_ops*, int, uint32_t) {}

void on_event(void* arg, audio_device_ops* d, int, uint32_t) {
    int k = int(reinterpret_cast<intptr_t>(arg));
    uint8_t data[256];
    input_event ev{0, sizeof(data), data};
    if (d->read(0, input_event_bytes(ev)) < 0) return;
    say("event " + std::to_string(k) + " " + std::to_string(ev.type) + " " +
        std::string(reinterpret_cast<char*>(data), ev.len));
}

void run(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    int k = -1;
    in >> verb >> k;
    if (verb == "quit") {
        g_done = true;
    } else if (verb == "voice") {
        std::string base;
        in >> base;
        for (const app_option* o = kOptions; o->name; ++o) app_options().store(*o, base);
        Voice v;
        v.dev = vpdsp_init(k);
        media_fmt f;
        f.name = "ulaw";
        f.payload_type = 0;
        if (v.dev) v.ch = v.dev->open(&f, 1, DEV_MODE_PLAYBACK);
        bool ok = v.ch >= 0 && v.dev->poll(v.ch, DEV_SIDE_WRITE, &v, nothing) == 0;
        if (ok) g_voice[k] = std::move(v);
        say("voice " + std::to_string(k) + (ok ? " ok" : " fail"));
    } else if (verb == "te") {
        unsigned event = 0, ts = 0, dur = 0;
        std::string end;
        in >> event >> ts >> dur >> end;
        auto it = g_voice.find(k);
        if (it == g_voice.end()) return say("te -1");
        uint8_t p[16] = {0x80, 101};
        p[4] = uint8_t(ts >> 24);
        p[5] = uint8_t(ts >> 16);
        p[6] = uint8_t(ts >> 8);
        p[7] = uint8_t(ts);
        p[12] = uint8_t(event);
        p[13] = end == "end" ? 0x80 : 0;
        p[14] = uint8_t(dur >> 8);
        p[15] = uint8_t(dur);
        say("te " + std::to_string(it->second.dev->write(it->second.ch, p)));
    } else if (verb == "uinput") {
        device_ptr d = uinput_init(k);
        if (!d) return say("uinput " + std::to_string(k) + " none");
        d->poll(0, DEV_SIDE_READ, reinterpret_cast<void*>(intptr_t(k)), on_event);
        g_input[k] = std::move(d);
        say("uinput " + std::to_string(k) + " ok");
    } else if (verb == "uwrite") {
        std::string text;
        in >> text;
        auto it = g_input.find(k);
        if (it == g_input.end()) return say("uwrite -1");
        input_event ev{INPUT_HOOK, uint16_t(text.size()), reinterpret_cast<uint8_t*>(text.data())};
        say("uwrite " + std::to_string(it->second->write(0, input_event_bytes(ev))));
    } else {
        say("unknown " + verb);
    }
}

void on_stdin(void*, int, int fd) {
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) {
        g_done = true;
        return;
    }
    g_pending.append(buf, size_t(n));
    size_t nl;
    while ((nl = g_pending.find('\n')) != std::string::npos) {
        std::string line = g_pending.substr(0, nl);
        g_pending.erase(0, nl + 1);
        run(line);
    }
}

}  // namespace

int main() {
    app_options() = Options(kOptions);
    register_sock(0, SOCK_EV_READ, nullptr, on_stdin);
    while (!g_done) {
        pfd_defragment();
        int ready = sockreg_poll(100);
        if (ready > 0) dispatch_sock_events(ready);
    }
    g_voice.clear();
    g_input.clear();
    return 0;
}
