// Feeds arbitrary bytes to the configuration-file reader and, split at NUL bytes, to the
// command-line parser, over a table with every kind of option.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "framework/options.h"

namespace {

const app_option kTable[] = {
    {"channels", 'n', nullptr, OPT_NUMBER, "channels"},
    {"audio", 'a', nullptr, OPT_TEXT, "audio"},
    {"verbose", 'v', nullptr, OPT_COUNTED, "verbose"},
    {"fax", 'f', nullptr, OPT_FLAG, "fax"},
    {"relay-server", 'r', nullptr, OPT_TEXT_LIST, "relay"},
    {"ports", 'p', nullptr, OPT_NUMBER_LIST, "ports"},
    {"config", 'c', nullptr, OPT_CONFIG_FILE, "config"},
    {nullptr, 0, nullptr, OPT_TEXT, nullptr},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    Options file_opts(kTable);
    std::istringstream in(text);
    file_opts.read_config_stream(in);
    for (const app_option* o = kTable; o->name; ++o) {
        for (int i = 0; i < 3; ++i) file_opts.getopt(o->name, 1, i);
        file_opts.getoptv(o->name);
    }

    std::vector<std::string> words{"prog"};
    std::string cur;
    for (char c : text) {
        if (c == '\0') {
            words.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    words.push_back(cur);
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    Options cmd_opts(kTable);
    cmd_opts.parse_command_line(static_cast<int>(argv.size()), argv.data());
    cmd_opts.getopt(nullptr, 0, 0);
    for (const app_option* o = kTable; o->name; ++o) cmd_opts.getopt(o->name, 0, 0);
    return 0;
}
