// The options the devices read, set for one test and cleared after it.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "framework/options.h"

inline const app_option kVpdevOptions[] = {
    {"vpdsp-device", 0, nullptr, OPT_TEXT, ""},
    {"codec-preference", 0, nullptr, OPT_TEXT, ""},
    {"codec-preference0", 0, nullptr, OPT_TEXT, ""},
    {"packetize-period", 0, nullptr, OPT_TEXT, ""},
    {"vad", 0, nullptr, OPT_TEXT, ""},
    {nullptr, 0, nullptr, OPT_FLAG, nullptr},
};

struct ScopedOptions {
    ScopedOptions(std::initializer_list<std::pair<const char*, std::string>> values) {
        app_options() = Options(kVpdevOptions);
        for (auto& [k, v] : values)
            for (const app_option* o = kVpdevOptions; o->name; ++o)
                if (std::string(o->name) == k) app_options().store(*o, v);
    }
    ~ScopedOptions() { app_options() = Options(); }
};
