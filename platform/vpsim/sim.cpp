#include "platform/vpsim/sim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/vpdsp/vpdsp_wire.h"
#include "platform/vpsim/line.h"

namespace vpsim {

namespace {

constexpr size_t kMaxConns = 128;
constexpr size_t kMaxLog = 100000;
constexpr size_t kMaxCtlLine = 4096;
constexpr size_t kMaxCtlOutput = 64u << 20;
constexpr uint16_t kMsgDtmf = 0xEA, kMsgHook = 0xEF;
constexpr size_t kEventSize = 16;

// Whether a program listens on the socket at path: a live simulator's sockets are never taken
// over; one left behind by a simulator that has gone refuses connections and is replaced.
bool answers(const std::string& path, int type) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path)) return false;
    std::strcpy(sa.sun_path, path.c_str());
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int r = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    int e = errno;
    close(fd);
    // A full backlog (EAGAIN) or a socket of another kind is someone's too.
    return r == 0 || (e != ECONNREFUSED && e != ENOENT);
}

bool make_listener(const std::string& path, int type, int& fd, std::string& err) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path)) {
        err = "socket path too long: " + path;
        return false;
    }
    std::strcpy(sa.sun_path, path.c_str());
    fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        err = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // A socket left by an earlier run is replaced; any other file of that name is kept.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0 || listen(fd, 16) < 0) {
        err = "cannot listen on " + path + ": " + std::strerror(errno);
        close(fd);
        fd = -1;
        return false;
    }
    return true;
}

}  // namespace
struct Simulator::Conn {
    enum Kind { Pending, Records, Requests, Control } kind = Pending;
    int fd = -1;
    Node node = Node::Voice;
    int line = -1;
    uint8_t access = 0;
    uint32_t id = 0;
    std::string inbuf;   // command socket: the line being read
    std::string outbuf;  // command socket: answers not yet sent
    bool overlong = false;
    bool want_out = false;  // EPOLLOUT is asked for
};

std::string parse_options(int argc, char** argv, Options& o) {
    const char* usage =
        "usage: vpsim --dir DIR --lines N [--type TEXT] [--caps BITS] [--ts-start N]";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage;
        std::string v = argv[++i];
        char* end = nullptr;
        errno = 0;
        if (a == "--dir") {
            o.dir = v;
        } else if (a == "--lines") {
            long n = std::strtol(v.c_str(), &end, 10);
            if (errno || *end || n < 1 || n > 16) return "--lines must be 1 to 16";
            o.lines = int(n);
        } else if (a == "--type") {
            if (v.empty() || v.size() >= VPDSP_TYPE_SIZE)
                return "--type must be 1 to 31 characters";
            o.type = v;
        } else if (a == "--caps") {
            unsigned long n = std::strtoul(v.c_str(), &end, 0);
            if (errno || *end || v.empty() || n > 0xFFFFFFFFul) return "--caps must be a number";
            o.caps = uint32_t(n);
        } else if (a == "--ts-start") {
            unsigned long n = std::strtoul(v.c_str(), &end, 0);
            if (errno || *end || v.empty() || n > 0xFFFF) return "--ts-start must be 0 to 65535";
            o.ts_start = uint16_t(n);
        } else {
            return usage;
        }
    }
    if (o.dir.empty()) return usage;
    return {};
}

Simulator::Simulator(Options o) : opt_(std::move(o)) {
    for (int k = 0; k < opt_.lines; ++k) {
        auto l = std::make_unique<Line>();
        l->index = k;
        l->dsp.type = opt_.type;
        l->dsp.caps = opt_.caps;
        l->ts = opt_.ts_start;
        l->rtp_ts = uint32_t(opt_.ts_start) * 2;
        lines_.push_back(std::move(l));
    }
}

Simulator::~Simulator() {
    for (auto& c : conns_) close(c->fd);
    for (auto& l : listeners_) {
        close(l.fd);
        unlink(l.path.c_str());
    }
    if (ctl_fd_ >= 0) {
        close(ctl_fd_);
        unlink(ctl_path_.c_str());
    }
    if (timer_fd_ >= 0) close(timer_fd_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (signal_fd_ >= 0) close(signal_fd_);
}

std::string Simulator::start() {
    mkdir(opt_.dir.c_str(), 0700);
    std::string err;
    // Nothing is touched while another simulator serves this folder.
    std::vector<std::pair<std::string, int>> paths;
    for (int k = 0; k < opt_.lines; ++k) {
        paths.emplace_back(opt_.dir + "/vpdsp" + std::to_string(k), SOCK_SEQPACKET);
        paths.emplace_back(opt_.dir + "/vpdspctl" + std::to_string(k), SOCK_SEQPACKET);
    }
    paths.emplace_back(opt_.dir + "/gpio", SOCK_SEQPACKET);
    paths.emplace_back(opt_.dir + "/vpsim.ctl", SOCK_STREAM);
    for (const auto& [path, type] : paths)
        if (answers(path, type)) return "another simulator answers on " + path;
    auto add = [&](const std::string& name, Node node, int line) {
        Listener l{-1, node, line, opt_.dir + "/" + name};
        if (!make_listener(l.path, SOCK_SEQPACKET, l.fd, err)) return false;
        listeners_.push_back(l);
        return true;
    };
    // Only the owner may drive the simulated board.
    mode_t old = umask(077);
    bool ok = true;
    for (int k = 0; ok && k < opt_.lines; ++k)
        ok = add("vpdsp" + std::to_string(k), Node::Voice, k) &&
             add("vpdspctl" + std::to_string(k), Node::Ctl, k);
    ok = ok && add("gpio", Node::Gpio, -1);
    ctl_path_ = opt_.dir + "/vpsim.ctl";
    ok = ok && make_listener(ctl_path_, SOCK_STREAM, ctl_fd_, err);
    umask(old);
    if (!ok) return err;
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return std::string("epoll: ") + std::strerror(errno);
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    itimerspec its{{0, 10'000'000}, {0, 10'000'000}};
    if (timer_fd_ < 0 || timerfd_settime(timer_fd_, 0, &its, nullptr) < 0)
        return std::string("timerfd: ") + std::strerror(errno);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
    return {};
}

bool Simulator::needs_ticks() const {
    for (auto& c : conns_)
        if (c->kind == Conn::Records && c->node == Node::Voice) return true;
    for (auto& l : lines_)
        if (l->recorder.active() || l->source.kind == Source::File) return true;
    return false;
}

void Simulator::drain_voice_records() {
    for (size_t i = conns_.size(); i-- > 0;) {
        if (i >= conns_.size()) continue;
        Conn& c = *conns_[i];
        if (c.kind != Conn::Records || c.node != Node::Voice) continue;
        // A client writes a few records per 10 ms; at most 64 per tick are taken.
        for (int k = 0; k < 64 && i < conns_.size() && conns_[i].get() == &c; ++k)
            if (!conn_readable(i)) break;
    }
}

// epoll data of the fixed descriptors; a connection's is its Conn pointer.
enum : uint64_t { kEvTimer = 1, kEvSignal, kEvCtlListen, kEvListenBase };

void Simulator::watch(int fd, uint64_t tag, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    epoll_ctl(epoll_fd_, op, fd, &ev);
}

void Simulator::watch_conn(Conn& c, int op) {
    uint32_t ev = EPOLLIN;
    if (!c.outbuf.empty()) ev |= EPOLLOUT;
    watch(c.fd, uint64_t(reinterpret_cast<uintptr_t>(&c)), ev, op);
}

int Simulator::run() {
    watch(timer_fd_, kEvTimer, EPOLLIN, EPOLL_CTL_ADD);
    watch(signal_fd_, kEvSignal, EPOLLIN, EPOLL_CTL_ADD);
    watch(ctl_fd_, kEvCtlListen, EPOLLIN, EPOLL_CTL_ADD);
    for (size_t i = 0; i < listeners_.size(); ++i)
        watch(listeners_[i].fd, kEvListenBase + i, EPOLLIN, EPOLL_CTL_ADD);
    bool armed = true;
    epoll_event events[64];
    for (;;) {
        // Records written to the voice nodes are taken at each tick, just before the playout
        // that they feed: a line in a call wakes the loop once per 10 ms, not once per record.
        bool ticking = needs_ticks();
        if (ticking != armed) {
            itimerspec its{};
            if (ticking) its = {{0, 10'000'000}, {0, 10'000'000}};
            timerfd_settime(timer_fd_, 0, &its, nullptr);
            armed = ticking;
        }
        int n = epoll_wait(epoll_fd_, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("vpsim: epoll_wait");
            return 1;
        }
        for (int e = 0; e < n; ++e) {
            uint64_t tag = events[e].data.u64;
            uint32_t rev = events[e].events;
            if (tag == kEvSignal) return 0;
            if (tag == kEvTimer) {
                uint64_t expired = 0;
                if (read(timer_fd_, &expired, sizeof(expired)) == sizeof(expired)) {
                    drain_voice_records();
                    // After a stall, catch up by at most 100 ms: the lines keep their pace.
                    for (uint64_t i = 0; i < std::min<uint64_t>(expired, 10); ++i) tick();
                }
            } else if (tag == kEvCtlListen) {
                accept_on(-1);
            } else if (tag < kEvListenBase + listeners_.size()) {
                accept_on(int(tag - kEvListenBase));
            } else {
                // The connection may have gone while this batch was handled.
                for (size_t k = 0; k < conns_.size(); ++k) {
                    if (uint64_t(reinterpret_cast<uintptr_t>(conns_[k].get())) != tag) continue;
                    if ((rev & EPOLLOUT) && !flush_ctl(k)) break;
                    if (rev & ~uint32_t(EPOLLOUT)) conn_readable(k);
                    break;
                }
            }
        }
    }
}

void Simulator::accept_on(int listen_index) {
    int lfd = listen_index < 0 ? ctl_fd_ : listeners_[size_t(listen_index)].fd;
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        if (conns_.size() >= kMaxConns) {
            close(fd);
            continue;
        }
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        if (listen_index < 0) {
            c->kind = Conn::Control;
        } else {
            c->node = listeners_[size_t(listen_index)].node;
            c->line = listeners_[size_t(listen_index)].line;
        }
        watch_conn(*c, EPOLL_CTL_ADD);
        conns_.push_back(std::move(c));
    }
}

void Simulator::close_conn(size_t i) {
    close(conns_[i]->fd);
    conns_.erase(conns_.begin() + long(i));
}

bool Simulator::conn_readable(size_t i) {
    Conn& c = *conns_[i];
    if (c.kind == Conn::Control) {
        ctl_client_readable(i);
        return false;
    }
    uint8_t buf[8192];
    ssize_t n = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (n < 0) {
        close_conn(i);
        return false;
    }
    if (n == 0) {
        // An empty message and the peer's close both read as 0 bytes: ask which.
        pollfd p{c.fd, POLLRDHUP, 0};
        if (poll(&p, 1, 0) != 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            close_conn(i);
            return false;
        }
    }
    if (size_t(n) > sizeof(buf)) return true;  // oversized message: dropped
    std::span<const uint8_t> msg(buf, size_t(n));
    switch (c.kind) {
        case Conn::Pending:
            handle_hello(c, msg);
            if (c.kind == Conn::Pending) close_conn(i);
            return false;
        case Conn::Records:
            handle_record(c, msg);
            return true;
        case Conn::Requests:
            handle_request(c, msg);
            return true;
        case Conn::Control:
            break;
    }
    return false;
}

void Simulator::handle_hello(Conn& c, std::span<const uint8_t> msg) {
    auto h = vpdsp_wire::decode_hello(msg);
    if (!h) return;
    if (h->kind == vpdsp_wire::KIND_RECORDS) {
        c.kind = Conn::Records;
        c.access = h->access;
        c.id = next_id_++;
        if (c.node == Node::Voice) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
        auto ack = vpdsp_wire::encode_ack(c.id);
        send(c.fd, ack.data(), ack.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return;
    }
    bool found = false;
    for (auto& o : conns_)
        if (o->kind == Conn::Records && o->id == h->id && o->node == c.node && o->line == c.line)
            found = true;
    if (!found) return;
    c.kind = Conn::Requests;
    c.id = h->id;
    auto ack = vpdsp_wire::encode_reply({0, 0, {}});
    send(c.fd, ack.data(), ack.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

std::string Simulator::node_name(const Conn& c) const {
    switch (c.node) {
        case Node::Voice:
            return "vpdsp" + std::to_string(c.line);
        case Node::Ctl:
            return "vpdspctl" + std::to_string(c.line);
        case Node::Gpio:
            return "gpio";
    }
    return "?";
}

void Simulator::add_log(std::string entry) {
    if (log_.size() >= kMaxLog) {
        log_.pop_front();
        ++log_dropped_;
    }
    log_.push_back(std::move(entry));
}

void Simulator::handle_request(Conn& c, std::span<const uint8_t> msg) {
    DspLine* line = c.line >= 0 ? &lines_[size_t(c.line)]->dsp : nullptr;
    bool was_disabled = line && line->disabled();
    std::string logged;
    auto reply =
        handle_request_message(c.node, line, c.node == Node::Gpio ? &gpio_ : nullptr, msg, &logged);
    if (was_disabled && !line->disabled()) {
        // The channel's clock starts again whenever the codec is switched on.
        Line& l = *lines_[size_t(c.line)];
        l.ts = opt_.ts_start;
        l.rtp_ts = uint32_t(opt_.ts_start) * 2;
    }
    add_log(node_name(c) + " " + logged);
    send(c.fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void Simulator::handle_record(Conn& c, std::span<const uint8_t> msg) {
    if (c.node != Node::Voice || c.access == O_RDONLY) return;
    play_record(c.line, msg);
}

bool Simulator::has_readers(const Line& l) const {
    for (auto& c : conns_)
        if (c->kind == Conn::Records && c->node == Node::Voice && c->line == l.index &&
            c->access != O_WRONLY)
            return true;
    return false;
}

void Simulator::send_to_readers(Line& l, std::span<const uint8_t> msg) {
    for (auto& c : conns_) {
        if (c->kind != Conn::Records || c->node != Node::Voice || c->line != l.index ||
            c->access == O_WRONLY)
            continue;
        if (send(c->fd, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
            ++l.frames_dropped;
        else
            ++l.frames_out;
    }
}

void Simulator::send_event(int line, uint16_t type, uint16_t p0, uint16_t p1) {
    uint8_t m[kEventSize] = {};
    vpdsp_wire::put16(m, type);
    vpdsp_wire::put16(m + 6, p0);
    vpdsp_wire::put16(m + 8, p1);
    for (auto& c : conns_)
        if (c->kind == Conn::Records && c->node == Node::Ctl && c->line == line)
            send(c->fd, m, sizeof(m), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void Simulator::ctl_client_readable(size_t i) {
    Conn& c = *conns_[i];
    char buf[4096];
    ssize_t n = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return close_conn(i);
    std::string out;
    for (ssize_t k = 0; k < n; ++k) {
        char ch = buf[k];
        if (ch != '\n') {
            if (c.inbuf.size() < kMaxCtlLine)
                c.inbuf += ch;
            else
                c.overlong = true;
            continue;
        }
        out += c.overlong ? std::string("error command too long") : command(c.inbuf);
        out += '\n';
        c.inbuf.clear();
        c.overlong = false;
    }
    c.outbuf += out;
    flush_ctl(i);
}

bool Simulator::flush_ctl(size_t i) {
    Conn& c = *conns_[i];
    while (!c.outbuf.empty()) {
        ssize_t w = send(c.fd, c.outbuf.data(), c.outbuf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) break;
        if (w <= 0) {
            close_conn(i);
            return false;
        }
        c.outbuf.erase(0, size_t(w));
    }
    if (c.outbuf.empty() != !c.want_out) {
        c.want_out = !c.outbuf.empty();
        watch_conn(c, EPOLL_CTL_MOD);
    }
    // A client that asks and never reads is dropped once its answers pile up.
    if (c.outbuf.size() > kMaxCtlOutput) {
        close_conn(i);
        return false;
    }
    return true;
}

std::string Simulator::command(std::string_view text) {
    auto parsed = parse_command(text, opt_.lines);
    if (auto* why = std::get_if<std::string>(&parsed)) return "error " + *why;
    const Command& c = std::get<Command>(parsed);
    Line* l = c.line >= 0 ? lines_[size_t(c.line)].get() : nullptr;
    switch (c.verb) {
        case Verb::Lines:
            return "ok " + std::to_string(opt_.lines);
        case Verb::Hook:
            l->dsp.on_hook = !c.off;
            send_event(c.line, kMsgHook, 0, c.off ? 0 : 1);
            return "ok";
        case Verb::Key:
            send_event(c.line, kMsgDtmf, uint16_t(key_code(c.key)), 0);
            return "ok";
        case Verb::Play: {
            Source s;
            if (c.tone) {
                s.kind = Source::Tone;
                s.f1 = c.freq1;
                s.f2 = c.freq2;
                double amp = c.freq2 ? 6000.0 : 10000.0;
                s.wave1 = Source::period(c.freq1, amp);
                if (c.freq2) s.wave2 = Source::period(c.freq2, amp);
            } else if (!c.text.empty()) {
                std::string err = load_audio(c.text, s.samples);
                if (!err.empty()) return "error " + err;
                s.kind = s.samples.empty() ? Source::Silence : Source::File;
                s.path = c.text;
            }
            l->source = std::move(s);
            return "ok";
        }
        case Verb::Record:
            if (c.stop) {
                l->recorder.close();
                return "ok";
            } else {
                std::string err = l->recorder.open(c.text);
                return err.empty() ? "ok" : "error " + err;
            }
        case Verb::Wire: {
            for (int k : {c.line, c.other}) {
                Line& x = *lines_[size_t(k)];
                if (x.wired >= 0) lines_[size_t(x.wired)]->wired = -1;
                x.wired = -1;
            }
            l->wired = c.other;
            lines_[size_t(c.other)]->wired = c.line;
            return "ok";
        }
        case Verb::Unwire:
            if (l->wired >= 0) lines_[size_t(l->wired)]->wired = -1;
            l->wired = -1;
            return "ok";
        case Verb::Caps:
            l->dsp.caps = c.value;
            return "ok";
        case Verb::Type:
            l->dsp.type = c.text;
            return "ok";
        case Verb::Pin:
            l->dsp.pin_in[uint16_t(c.value)] = uint8_t(c.level);
            return "ok";
        case Verb::Gpio:
            gpio_.in[c.value] = c.level;
            return "ok";
        case Verb::State: {
            char extra[256];
            std::snprintf(extra, sizeof(extra),
                          " wired=%d frames_in=%llu frames_out=%llu bad=%llu dropped=%llu t38=%llu",
                          l->wired, (unsigned long long)l->frames_in,
                          (unsigned long long)l->frames_out, (unsigned long long)l->frames_bad,
                          (unsigned long long)l->frames_dropped, (unsigned long long)l->t38_in);
            return "ok line=" + std::to_string(c.line) + " " + describe(l->dsp) + extra +
                   " play=" + l->source.describe() +
                   " record=" + (l->recorder.active() ? l->recorder.path() : std::string("-"));
        }
        case Verb::Log: {
            std::string s = "ok " + std::to_string(log_.size());
            for (auto& e : log_) s += "\n" + e;
            log_.clear();
            return s;
        }
    }
    return "error internal";
}

}  // namespace vpsim
