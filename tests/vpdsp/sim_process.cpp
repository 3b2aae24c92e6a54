#include "tests/vpdsp/sim_process.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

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

SimProcess::SimProcess(std::vector<std::string> extra) {
    char tmpl[] = "/tmp/vpsimtest.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::vector<std::string> args = {vpsim_binary(), "--dir", dir_};
    bool has_lines = false;
    for (auto& a : extra) has_lines |= a == "--lines";
    if (!has_lines) args.insert(args.end(), {"--lines", "2"});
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
        int fd = connect_stream(dir_ + "/vpsim.ctl");
        if (fd >= 0) {
            close(fd);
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

int SimProcess::connect_ctl() const {
    return connect_stream(dir_ + "/vpsim.ctl");
}

int SimProcess::stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SimProcess::~SimProcess() {
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string SimProcess::ctl(const std::string& command, std::vector<std::string>* more) {
    int fd = connect_stream(dir_ + "/vpsim.ctl");
    if (fd < 0) return "no connection";
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string line = command + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
        close(fd);
        return "send failed";
    }
    std::string in;
    auto read_line = [&](std::string& out) {
        for (;;) {
            size_t nl = in.find('\n');
            if (nl != std::string::npos) {
                out = in.substr(0, nl);
                in.erase(0, nl + 1);
                return true;
            }
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) return false;
            in.append(buf, size_t(n));
        }
    };
    std::string first;
    if (!read_line(first)) first = "no answer";
    if (more && command == "log" && first.rfind("ok ", 0) == 0) {
        int n = std::atoi(first.c_str() + 3);
        for (int i = 0; i < n; ++i) {
            std::string l;
            if (!read_line(l)) break;
            more->push_back(l);
        }
    }
    close(fd);
    return first;
}
