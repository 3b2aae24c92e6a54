// vpsim: stands in for the DSP driver and the board's lines.
#include <cstdio>

#include "platform/vpsim/sim.h"

int main(int argc, char** argv) {
    vpsim::Options o;
    std::string err = vpsim::parse_options(argc, argv, o);
    if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 2;
    }
    vpsim::Simulator sim(o);
    err = sim.start();
    if (!err.empty()) {
        std::fprintf(stderr, "vpsim: %s\n", err.c_str());
        return 1;
    }
    std::fprintf(stderr, "vpsim: %d lines in %s ready\n", o.lines, o.dir.c_str());
    return sim.run();
}
