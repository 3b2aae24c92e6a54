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

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
#include <gsm.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "platform/g711/g711.h"
#include "platform/vpdsp/vpdsp_wire.h"
#include "platform/vpsim/frame.h"

namespace vpsim {

namespace {

constexpr int kTickSamples = 80;     // 10 ms at 8 kHz
constexpr size_t kMaxQueue = 16000;  // 2 s of playout
constexpr size_t kMaxConns = 128;
constexpr size_t kMaxLog = 100000;
constexpr size_t kMaxCtlLine = 4096;
constexpr size_t kMaxCtlOutput = 64u << 20;
constexpr uint16_t kMsgDtmf = 0xEA, kMsgHook = 0xEF;
constexpr size_t kEventSize = 16;

struct G729Enc {
    bcg729EncoderChannelContextStruct* p = nullptr;
    ~G729Enc() { reset(); }
    void reset() {
        if (p) closeBcg729EncoderChannel(p);
        p = nullptr;
    }
};
struct G729Dec {
    bcg729DecoderChannelContextStruct* p = nullptr;
    ~G729Dec() {
        if (p) closeBcg729DecoderChannel(p);
    }
};
struct Gsm {
    gsm p = nullptr;
    ~Gsm() {
        if (p) gsm_destroy(p);
    }
    gsm get() {
        if (!p) p = gsm_create();
        return p;
    }
};

int16_t clip(int v) {
    return int16_t(std::clamp(v, -32768, 32767));
}

bool silent(const int16_t* s, int n) {
    long sum = 0;
    for (int i = 0; i < n; ++i) sum += std::abs(int(s[i]));
    return sum / n < 64;
}

uint8_t rtp_pt(uint8_t pid) {
    switch (pid) {
        case kPidUlaw:
            return 0;
        case kPidAlaw:
            return 8;
        case kPidGsm:
            return 3;
        case kPidG729:
            return 18;
        case kPidG723:
            return 4;
    }
    return 96;
}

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

// What the handset of a line says.
struct Source {
    enum Kind { Silence, Tone, File } kind = Silence;
    std::vector<int16_t> wave1, wave2;  // one whole period of each tone
    size_t pos1 = 0, pos2 = 0;
    int f1 = 0, f2 = 0;
    std::vector<int16_t> samples;
    size_t pos = 0;
    std::string path;

    void next(int16_t* out, int n) {
        switch (kind) {
            case Silence:
                std::fill(out, out + n, 0);
                return;
            case Tone:
                for (int i = 0; i < n; ++i) {
                    int v = wave1[pos1];
                    if (++pos1 == wave1.size()) pos1 = 0;
                    if (!wave2.empty()) {
                        v += wave2[pos2];
                        if (++pos2 == wave2.size()) pos2 = 0;
                    }
                    out[i] = clip(v);
                }
                return;
            case File:
                for (int i = 0; i < n; ++i) out[i] = pos < samples.size() ? samples[pos++] : 0;
                if (pos >= samples.size()) {
                    kind = Silence;
                    samples.clear();
                    path.clear();
                }
                return;
        }
    }
    // The tone's samples repeat after 8000 / gcd(f, 8000) of them: computed once.
    static std::vector<int16_t> period(int f, double amp) {
        size_t n = size_t(8000 / std::gcd(f, 8000));
        std::vector<int16_t> w(n);
        for (size_t i = 0; i < n; ++i)
            w[i] = int16_t(std::lround(amp * std::sin(2 * M_PI * double(f) * double(i) / 8000.0)));
        return w;
    }
    std::string describe() const {
        if (kind == Tone)
            return "tone:" + std::to_string(f1) + (f2 ? "," + std::to_string(f2) : std::string());
        if (kind == File) return path;
        return "silence";
    }
};

struct Simulator::Line {
    int index = 0;
    DspLine dsp;
    Source source;
    Recorder recorder;
    int wired = -1;
    // capture
    uint16_t ts = 0;
    uint32_t rtp_ts = 0;
    uint8_t seq = 0;
    uint16_t rtp_seq = 0;
    uint32_t active_codec = VPDSP_CODEC_DISABLE;
    bool active_suppression = false;
    std::vector<int16_t> acc;  // samples waiting for a 20 or 30 ms frame
    uint16_t acc_ts = 0;
    bool was_silent = false;
    G729Enc g729enc;
    Gsm gsmenc;
    std::vector<uint8_t> packet;  // packet mode: payload gathered
    int packet_frames = 0;
    uint32_t packet_ts = 0;
    bool packet_marker = true;
    // playout
    std::deque<int16_t> queue;
    int16_t played[kTickSamples] = {};
    G729Dec g729dec;
    Gsm gsmdec;
    uint64_t frames_in = 0, frames_out = 0, frames_bad = 0, frames_dropped = 0, t38_in = 0;

    void push(std::span<const int16_t> s) {
        queue.insert(queue.end(), s.begin(), s.end());
        while (queue.size() > kMaxQueue) queue.pop_front();
    }
    void push_silence(size_t n) {
        int16_t z[240] = {};
        while (n) {
            size_t k = std::min(n, sizeof(z) / sizeof(z[0]));
            push({z, k});
            n -= k;
        }
    }
    // Someone hears what the line plays: a recording, or the wired line.
    bool heard() const { return recorder.active() || wired >= 0; }
    void decode(uint8_t pid, std::span<const uint8_t> p) {
        int16_t out[160];
        switch (pid) {
            case kPidUlaw:
            case kPidAlaw: {
                std::vector<int16_t> s(p.size());
                for (size_t i = 0; i < p.size(); ++i)
                    s[i] = pid == kPidUlaw ? g711::ulaw2linear(p[i]) : g711::alaw2linear(p[i]);
                push(s);
                return;
            }
            case kPidGsm:
                for (size_t i = 0; i + 33 <= p.size(); i += 33) {
                    gsm_byte f[33];
                    std::memcpy(f, &p[i], 33);
                    if (!heard()) {
                        if ((f[0] >> 4) != 0xD) ++frames_bad;  // what the decoder would refuse
                        continue;
                    }
                    if (gsm_decode(gsmdec.get(), f, out) != 0) {
                        ++frames_bad;
                        return;
                    }
                    push({out, 160});
                }
                return;
            case kPidG729: {
                // Decoding is the costly part of a call: only for a line that someone hears.
                if (!heard()) return;
                if (!g729dec.p) g729dec.p = initBcg729DecoderChannel();
                size_t i = 0;
                for (; i + 10 <= p.size(); i += 10) {
                    bcg729Decoder(g729dec.p, &p[i], 10, 0, 0, 0, out);
                    push({out, 80});
                }
                if (p.size() - i >= 2) {
                    bcg729Decoder(g729dec.p, &p[i], 2, 0, 1, 0, out);
                    push({out, 80});
                }
                return;
            }
            case kPidG723: {
                // No G.723.1 decoder here: every valid frame plays 30 ms of silence.
                size_t i = 0;
                while (i < p.size()) {
                    static constexpr size_t kSizes[4] = {24, 20, 4, 0};
                    size_t n = kSizes[p[i] & 3];
                    if (!n || i + n > p.size()) {
                        ++frames_bad;
                        return;
                    }
                    push_silence(240);
                    i += n;
                }
                return;
            }
        }
        ++frames_bad;
    }
};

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

void Simulator::play_record(int line, std::span<const uint8_t> msg) {
    if (line < 0 || line >= opt_.lines) return;
    Line& l = *lines_[size_t(line)];
    ++l.frames_in;
    if (l.dsp.packet_mode() && msg.size() >= 12 && (msg[0] >> 6) == 2) {
        size_t hdr = 12 + 4 * size_t(msg[0] & 0x0F);
        if (msg[0] & 0x10) {  // header extension
            if (msg.size() < hdr + 4) return void(++l.frames_bad);
            hdr += 4 + 4 * (size_t(msg[hdr + 2]) << 8 | msg[hdr + 3]);
        }
        size_t end = msg.size();
        if (msg[0] & 0x20) {  // padding
            size_t pad = msg[end - 1];
            if (pad == 0 || pad > end) return void(++l.frames_bad);
            end -= pad;
        }
        if (hdr > end) return void(++l.frames_bad);
        // A static payload type says what the packet carries; others take the line's codec.
        uint8_t pid = l.dsp.payload_id();
        switch (msg[1] & 0x7F) {
            case 0:
                pid = kPidUlaw;
                break;
            case 8:
                pid = kPidAlaw;
                break;
            case 3:
                pid = kPidGsm;
                break;
            case 18:
                pid = kPidG729;
                break;
            case 4:
                pid = kPidG723;
                break;
        }
        l.decode(pid, msg.subspan(hdr, end - hdr));
        return;
    }
    Frame f;
    if (!unpack_frame(msg, f)) return void(++l.frames_bad);
    if (f.payload_id == kPidT38) {
        ++l.t38_in;
        if (l.wired >= 0) {
            Line& peer = *lines_[size_t(l.wired)];
            if (peer.dsp.payload_id() == kPidT38) send_to_readers(peer, msg);
        }
        return;
    }
    if (f.payload_id == kPidGsm && f.payload.size() > 33) f.payload.resize(33);
    l.decode(f.payload_id, f.payload);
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

void Simulator::emit(Line& l, uint8_t pid, std::span<const uint8_t> payload, uint16_t ts,
                     bool sid) {
    if (l.dsp.packet_mode() && pid != kPidT38) {
        if (l.packet.empty()) l.packet_ts = l.rtp_ts - uint32_t(uint16_t(l.ts - ts)) * 2;
        l.packet.insert(l.packet.end(), payload.begin(), payload.end());
        ++l.packet_frames;
        if (!sid && l.packet_frames < int(std::max<uint32_t>(1, l.dsp.threshold))) return;
        std::vector<uint8_t> p(12 + l.packet.size());
        p[0] = 0x80;
        p[1] = uint8_t(rtp_pt(pid) | (l.packet_marker ? 0x80 : 0));
        p[2] = uint8_t(l.rtp_seq >> 8);
        p[3] = uint8_t(l.rtp_seq);
        for (int i = 0; i < 4; ++i) p[4 + i] = uint8_t(l.packet_ts >> (24 - 8 * i));
        uint32_t ssrc = 0x56500000u + uint32_t(l.index);
        for (int i = 0; i < 4; ++i) p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
        std::memcpy(&p[12], l.packet.data(), l.packet.size());
        ++l.rtp_seq;
        l.packet_marker = sid;
        l.packet.clear();
        l.packet_frames = 0;
        send_to_readers(l, p);
        return;
    }
    uint8_t rec[VPDSP_FRAME_SIZE];
    if (!pack_frame(std::span<uint8_t, VPDSP_FRAME_SIZE>(rec), pid, l.seq++, ts, payload)) return;
    send_to_readers(l, rec);
}

void Simulator::capture(Line& l, const int16_t* mic) {
    const DspLine& d = l.dsp;
    bool suppression = d.silence_suppression();
    if (d.codec != l.active_codec || suppression != l.active_suppression) {
        l.active_codec = d.codec;
        l.active_suppression = suppression;
        l.acc.clear();
        l.g729enc.reset();
        l.packet.clear();
        l.packet_frames = 0;
        l.packet_marker = true;
        l.was_silent = false;
    }
    if (d.disabled() || !has_readers(l)) {
        l.acc.clear();
        return;
    }
    uint8_t pid = d.payload_id();
    uint8_t buf[kTickSamples];
    switch (pid) {
        case kPidUlaw:
        case kPidAlaw: {
            int n = (d.codec & 0xFFFF) == 0x28 ? 40 : kTickSamples;
            for (int off = 0; off < kTickSamples; off += n) {
                for (int i = 0; i < n; ++i)
                    buf[i] = pid == kPidUlaw ? g711::linear2ulaw(mic[off + i])
                                             : g711::linear2alaw(mic[off + i]);
                emit(l, pid, {buf, size_t(n)}, uint16_t(l.ts + off / 2), false);
            }
            return;
        }
        case kPidG729: {
            if (!l.g729enc.p) l.g729enc.p = initBcg729EncoderChannel(suppression ? 1 : 0);
            uint8_t len = 0;
            bcg729Encoder(l.g729enc.p, mic, buf, &len);
            if (len == 10 || len == 2) emit(l, pid, {buf, len}, l.ts, len == 2);
            return;
        }
        case kPidGsm:
        case kPidG723: {
            size_t frame = pid == kPidGsm ? 160 : 240;
            if (l.acc.empty()) l.acc_ts = l.ts;
            l.acc.insert(l.acc.end(), mic, mic + kTickSamples);
            if (l.acc.size() < frame) return;
            if (pid == kPidGsm) {
                gsm_byte out[33];
                gsm_encode(l.gsmenc.get(), l.acc.data(), out);
                emit(l, pid, {out, 33}, l.acc_ts, false);
            } else if (suppression && silent(l.acc.data(), int(frame))) {
                // One silence descriptor when the talker stops, then nothing.
                if (!l.was_silent) {
                    const uint8_t sidf[4] = {0x02, 0, 0, 0};
                    emit(l, pid, sidf, l.acc_ts, true);
                }
                l.was_silent = true;
            } else {
                // No G.723.1 encoder here: a valid 20-byte frame that carries silence.
                uint8_t f[20] = {0x01};
                emit(l, pid, f, l.acc_ts, false);
                l.was_silent = false;
            }
            l.acc.clear();
            return;
        }
        default:
            return;  // T.38 comes only from a wired line
    }
}

void Simulator::tick() {
    for (auto& lp : lines_) {
        Line& l = *lp;
        for (int i = 0; i < kTickSamples; ++i) {
            if (l.queue.empty()) {
                l.played[i] = 0;
            } else {
                l.played[i] = l.queue.front();
                l.queue.pop_front();
            }
        }
        l.recorder.write(l.played);
    }
    for (auto& lp : lines_) {
        Line& l = *lp;
        int16_t mic[kTickSamples];
        l.source.next(mic, kTickSamples);
        if (l.wired >= 0) {
            const Line& peer = *lines_[size_t(l.wired)];
            for (int i = 0; i < kTickSamples; ++i) mic[i] = clip(mic[i] + peer.played[i]);
        }
        capture(l, mic);
        l.ts = uint16_t(l.ts + kTickSamples / 2);
        l.rtp_ts += kTickSamples;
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
