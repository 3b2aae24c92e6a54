#include "tests/vpdev/sim.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "framework/sockreg.h"

namespace {

// The device tests run four lines unless told otherwise.
std::vector<std::string> with_lines(std::vector<std::string> extra) {
    bool has_lines = false;
    for (auto& a : extra) has_lines |= a == "--lines";
    if (!has_lines) extra.insert(extra.begin(), {"--lines", "4"});
    return extra;
}

}  // namespace

Sim::Sim(std::vector<std::string> extra) : process_(with_lines(std::move(extra))) {
    // The device tests keep one command connection for the whole test.
    if (process_.ok()) ctl_fd_ = process_.connect_ctl();
}

void Sim::stop() {
    if (ctl_fd_ >= 0) close(ctl_fd_);
    ctl_fd_ = -1;
    process_.stop();
}

Sim::~Sim() {
    stop();
}

std::string Sim::ctl(const std::string& command) {
    if (ctl_fd_ < 0) return "error no simulator";
    std::string line = command + "\n";
    if (send(ctl_fd_, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size()))
        return "error send";
    // The answer is one line, except for "log": "ok N" and N more lines.
    std::string got;
    size_t want_lines = 1;
    bool counted = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        size_t lines = size_t(std::count(got.begin(), got.end(), '\n'));
        if (!counted && lines >= 1) {
            counted = true;
            if (command == "log" && got.rfind("ok ", 0) == 0)
                want_lines = 1 + std::strtoul(got.c_str() + 3, nullptr, 10);
        }
        if (counted && lines >= want_lines) break;
        if (std::chrono::steady_clock::now() > deadline) break;
        pollfd p{ctl_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(ctl_fd_, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    if (!got.empty() && got.back() == '\n') got.pop_back();
    return got;
}

std::vector<std::string> Sim::log() {
    std::vector<std::string> out;
    std::istringstream in(ctl("log"));
    std::string line;
    std::getline(in, line);  // "ok N"
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::map<std::string, std::string> Sim::state(int line) {
    std::map<std::string, std::string> m;
    std::istringstream in(ctl("state " + std::to_string(line)));
    std::string word;
    while (in >> word) {
        auto eq = word.find('=');
        if (eq != std::string::npos) m[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return m;
}

bool run_loop_until(const std::function<bool()>& done, std::chrono::milliseconds span) {
    auto deadline = std::chrono::steady_clock::now() + span;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return done();
        pfd_defragment();
        int ready = sockreg_poll(10);
        if (ready > 0) dispatch_sock_events(ready);
    }
}

void run_loop_for(std::chrono::milliseconds span) {
    run_loop_until([] { return false; }, span);
}
