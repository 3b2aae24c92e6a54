// The keyboard input device: input words typed on a terminal or written to a character device.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/log.h"
#include "framework/sockreg.h"
#include "qd/input/input.h"

kbinput_device::kbinput_device(int in_fd, int out_fd)
    : input_device("kbinput"), in_fd_(in_fd), out_fd_(out_fd) {}

kbinput_device::~kbinput_device() {
    if (registered_) unregister_sock(in_fd_, this, on_input);
    if (in_fd_ >= 0) ::close(in_fd_);
    if (out_fd_ >= 0 && out_fd_ != in_fd_) ::close(out_fd_);
}

void kbinput_device::armed_changed() {
    if (!registered_ && in_fd_ >= 0) {
        if (register_sock(in_fd_, SOCK_EV_READ, this, on_input) >= 0) registered_ = true;
    }
}

void kbinput_device::on_input(void* arg, int events, int fd) {
    auto* d = static_cast<kbinput_device*>(arg);
    char buf[256];
    ssize_t n = ::read(fd, buf, 255);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) LOGSYSERR(2);
        return;
    }
    if (n == 0) {
        // End of input: nothing more will come from this descriptor.
        if (d->registered_) unregister_sock(d->in_fd_, d, on_input);
        d->registered_ = false;
        (void)events;
        return;
    }
    if (!d->cb_) return;
    auto ev = parse_input_word(std::string_view(buf, size_t(n)), true);
    if (ev) d->deliver(std::move(*ev));
}

int kbinput_device::write(int, std::span<const uint8_t> buf) {
    auto ev = input_event_from(buf);
    if (!ev) {
        LOGFAIL(2);
        return -1;
    }
    if (out_fd_ >= 0) {
        std::string line(reinterpret_cast<const char*>(ev->data), ev->data ? ev->len : 0);
        line += '\n';
        if (::write(out_fd_, line.data(), line.size()) < 0) LOGSYSERR(2);
    }
    return ev->len;
}

device_ptr kbinput_init(int index) {
    const char* base = std::getenv("KBDEV");
    if (!base) {
        if (index != 0) return nullptr;
        int in = dup(0), out = dup(1);
        return std::make_unique<kbinput_device>(in, out);
    }
    std::string path = std::string(base) + std::to_string(index);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && index == 0) fd = ::open(base, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        DLOG(2, "cannot open device %s: %s", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    return std::make_unique<kbinput_device>(fd, fd);
}
