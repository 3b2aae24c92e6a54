// Shared pieces of the media tests: a private configuration store, option tables and an
// injected clock.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "framework/options.h"
#include "framework/timer.h"

namespace qdmedia_test {

// Points the configuration store at a private file (once per process).
inline void private_store() {
    static bool done = false;
    if (done) return;
    char tmpl[] = "/tmp/qdmedia-store-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) {
        std::string dir = tmpl;
        setenv("SYSCFG_DB", (dir + "/store.db").c_str(), 1);
        setenv("SYSCFG_DEFAULTS", (dir + "/none").c_str(), 1);
    }
    done = true;
}

// The media options qd declares, as rows for the tests' own option sets.
inline const app_option kOptions[] = {
    {"rtp-tos", 0, nullptr, OPT_TEXT, "rtp tos"},
    {"symmetric-rtp", 0, nullptr, OPT_NUMBER, "symmetric rtp"},
    {"portfwd-gwaddr", 0, nullptr, OPT_TEXT, "port forward gateway"},
    {"rtp-port", 0, nullptr, OPT_TEXT, "rtp port range"},
    {"rc4-key", 0, nullptr, OPT_TEXT, "rc4 key"},
    {"et263-crypt-type", 0, nullptr, OPT_NUMBER, "et263 type"},
    {"et263-crypt-depth", 0, nullptr, OPT_NUMBER, "et263 depth"},
    {"vad_win_size", 0, nullptr, OPT_NUMBER, "vad window"},
    {"vad_thr_p", 0, nullptr, OPT_NUMBER, "vad threshold"},
    {"vad_active_exp", 0, nullptr, OPT_NUMBER, "vad active expire"},
    {nullptr, 0, nullptr, OPT_FLAG, nullptr},
};

struct opt {
    const char* name;
    const char* value;
};

// Replaces the program's options with the given values.
inline void set_options(const std::vector<opt>& values) {
    app_options() = Options(kOptions);
    for (const opt& o : values)
        for (const app_option* row = kOptions; row->name; ++row)
            if (std::string(row->name) == o.name) app_options().store(*row, o.value);
}

// A clock the test moves by hand.
inline timer_time g_now = 1'000'000'000;
inline timer_time fake_now() {
    return g_now;
}
inline void use_fake_clock() {
    timer_set_clock(fake_now);
}
inline void advance_ms(int ms) {
    g_now += static_cast<timer_time>(ms) * 1000;
    timer_check_timeout();
}

}  // namespace qdmedia_test
