#include "tests/vpdev/sim.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "framework/sockreg.h"

namespace {

std::string vpsim_binary() {
#ifdef VPSIM_PATH
    return VPSIM_PATH;
#else
    const char* b = std::getenv("GW_BINARY_DIR");
    return std::string(b ? b : "build") + "/platform/vpsim/vpsim";
#endif
}

int connect_stream(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path)) return -1;
    std::strcpy(sa.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

}  // namespace

Sim::Sim(std::vector<std::string> extra) {
    char tmpl[] = "/tmp/vpdevtest.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::vector<std::string> args = {vpsim_binary(), "--dir", dir_};
    bool has_lines = false;
    for (auto& a : extra) has_lines |= a == "--lines";
    if (!has_lines) args.insert(args.end(), {"--lines", "4"});
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        ctl_fd_ = connect_stream(dir_ + "/vpsim.ctl");
        if (ctl_fd_ >= 0) {
            ready_ = true;
            return;
        }
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Sim::stop() {
    if (ctl_fd_ >= 0) close(ctl_fd_);
    ctl_fd_ = -1;
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

Sim::~Sim() {
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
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
