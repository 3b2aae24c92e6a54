// The DSP simulator process of the device tests (four lines by default) with one command
// connection kept open, and a pass of the framework's poll loop that waits for a condition with
// a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/vpdsp/sim_process.h"

class Sim {
  public:
    explicit Sim(std::vector<std::string> args = {});
    ~Sim();
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    bool ok() const { return process_.ok() && ctl_fd_ >= 0; }
    const std::string& dir() const { return process_.dir(); }
    // The base path of the voice nodes ("DIR/vpdsp").
    std::string base() const { return process_.dir() + "/vpdsp"; }
    // One command; the whole answer (several lines for "log").
    std::string ctl(const std::string& command);
    // The requests logged since the last call, one per line.
    std::vector<std::string> log();
    // Ends the simulator now (its clients see their nodes hang up).
    void stop();
    // key=value pairs of "state K".
    std::map<std::string, std::string> state(int line);

  private:
    SimProcess process_;
    int ctl_fd_ = -1;
};

// Runs the framework's poll loop until done() holds or the deadline passes; done()'s last value.
bool run_loop_until(const std::function<bool()>& done,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10));
// Runs the loop for a while (to show that nothing more arrives).
void run_loop_for(std::chrono::milliseconds span);
