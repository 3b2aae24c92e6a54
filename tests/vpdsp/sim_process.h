// Starts the simulator program in a temporary directory and talks to its command socket.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class SimProcess {
  public:
    explicit SimProcess(std::vector<std::string> extra_args = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool ok() const { return pid_ > 0 && ready_; }
    const std::string& dir() const { return dir_; }
    std::string node(const std::string& name) const { return dir_ + "/" + name; }
    // A new connection to the command socket; -1 when it cannot be made.
    int connect_ctl() const;
    // Sends one command; the answer's first line, and for "log" the lines that follow in `more`.
    std::string ctl(const std::string& command, std::vector<std::string>* more = nullptr);
    // Ends the simulator now (the test sees what its clients then get); its exit status, or -1
    // when it was not running or did not exit by itself.
    int stop();

  private:
    std::string dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};
