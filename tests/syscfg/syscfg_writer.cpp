// Test helper: sets COUNT keys PREFIX<i> through the store, each first to a temporary value and
// then to its final one "PREFIX<i>=final-<i>". Exit status 0 when every call succeeded.
//   syscfg_writer PREFIX COUNT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/syscfg/syscfg.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: syscfg_writer PREFIX COUNT\n");
        return 2;
    }
    const std::string prefix = argv[1];
    const int count = std::atoi(argv[2]);
    for (int i = 0; i < count; ++i) {
        const std::string key = prefix + std::to_string(i);
        if (setsyscfg(key, "first") != 0) return 1;
        if (setsyscfg(key, "final-" + std::to_string(i)) != 0) return 1;
    }
    return 0;
}
