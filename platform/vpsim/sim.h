// The DSP simulator: N lines with their voice and control nodes, the board's GPIO node and a
// text command socket, all served from one poll loop paced by a 10 ms timerfd.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/vpsim/audio_file.h"
#include "platform/vpsim/command.h"
#include "platform/vpsim/dsp_state.h"

namespace vpsim {

struct Options {
    std::string dir;
    int lines = 1;
    std::string type = "140";
    uint32_t caps = 0;
    uint16_t ts_start = 0;  // first 16-bit DSP timestamp of every line
};

// Parses the command line; empty string on success, else the message to print.
std::string parse_options(int argc, char** argv, Options& o);

class Simulator {
  public:
    explicit Simulator(Options o);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Creates the sockets; empty string on success, else why not.
    std::string start();
    // Runs the loop until SIGTERM or SIGINT; the exit status.
    int run();
    // One 10 ms step of every line (the loop calls it on each timer expiry).
    void tick();
    // Runs one text command and gives its answer (without the final newline).
    std::string command(std::string_view line);
    // What a program writes to line k's voice node: queued for the line's playout.
    void play_record(int line, std::span<const uint8_t> msg);

    struct Line;
    struct Conn;

  private:
    void accept_on(int listen_index);
    // Handles one message; true when there may be more to read.
    bool conn_readable(size_t i);
    bool needs_ticks() const;
    void watch(int fd, uint64_t tag, uint32_t events, int op);
    void watch_conn(Conn& c, int op);
    void drain_voice_records();
    void close_conn(size_t i);
    void ctl_client_readable(size_t i);
    // Sends what it can of a command client's answers; false when the client was dropped.
    bool flush_ctl(size_t i);
    void handle_hello(Conn& c, std::span<const uint8_t> msg);
    void handle_record(Conn& c, std::span<const uint8_t> msg);
    void handle_request(Conn& c, std::span<const uint8_t> msg);
    void capture(Line& l, const int16_t* mic);
    void emit(Line& l, uint8_t pid, std::span<const uint8_t> payload, uint16_t ts, bool sid);
    void send_to_readers(Line& l, std::span<const uint8_t> msg);
    void send_event(int line, uint16_t type, uint16_t p0, uint16_t p1);
    bool has_readers(const Line& l) const;
    std::string node_name(const Conn& c) const;
    void add_log(std::string entry);

    Options opt_;
    std::vector<std::unique_ptr<Line>> lines_;
    Gpio gpio_;
    struct Listener {
        int fd = -1;
        Node node;
        int line;
        std::string path;
    };
    std::vector<Listener> listeners_;
    std::vector<std::unique_ptr<Conn>> conns_;
    int ctl_fd_ = -1;
    std::string ctl_path_;
    int timer_fd_ = -1;
    int epoll_fd_ = -1;
    int signal_fd_ = -1;
    uint32_t next_id_ = 1;
    std::deque<std::string> log_;
    uint64_t log_dropped_ = 0;
};

}  // namespace vpsim
