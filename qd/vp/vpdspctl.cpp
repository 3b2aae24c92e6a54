// The control and event device: the DSP's hook and DTMF messages of one line as input events,
// and tone and ringing commands written as input events.
#include "qd/vp/vpdspctl.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/log.h"
#include "framework/sockreg.h"
#include "platform/vpdsp/vpdsp.h"
#include "qd/input/input.h"
#include "qd/vp/vpdsp.h"

namespace {

constexpr uint16_t kMsgDtmf = 0xEA;
constexpr uint16_t kMsgHook = 0xEF;

uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

}  // namespace

vpdspctl_device::vpdspctl_device(int fd) : input_device("vpdspctl"), fd_(fd) {}

vpdspctl_device::~vpdspctl_device() {
    unregister_sock(fd_, this, on_event);
    vpdsp_close(fd_);
}

int vpdspctl_device::set_tone(int tone) {
    tone_ = tone;
    uint32_t v = uint32_t(tone);
    return vpdsp_ioctl(fd_, VPDSP_REQ_TONE, &v);
}

int vpdspctl_device::set_ring(int ring) {
    ring_ = ring;
    uint32_t v = uint32_t(ring);
    return vpdsp_ioctl(fd_, VPDSP_REQ_RING, &v);
}

char vpdspctl_digit(uint16_t code) {
    if (code <= 9) return char('0' + code);
    if (code == 10) return '*';
    if (code == 11) return '#';
    if (code >= 12 && code <= 15) return char('A' + code - 12);
    return char(code & 0xFF);
}

void vpdspctl_device::handle_message(std::span<const uint8_t> msg) {
    if (!cb_) return;
    if (msg.size() < 2) {
        DLOG(1, "short dsp msg dropped");
        return;
    }
    uint16_t type = le16(msg.data());
    DLOG(0, "msg.type=%d", type);
    // The payload values lie in bytes 6 to 9: a message too short for them is dropped.
    if ((type == kMsgDtmf || type == kMsgHook) && msg.size() < 10) {
        DLOG(1, "short dsp msg dropped");
        return;
    }
    if (type == kMsgDtmf) {
        if (tone_ == 1) set_tone(0);
        deliver({INPUT_DTMF, std::string(1, vpdspctl_digit(le16(msg.data() + 6)))});
        return;
    }
    if (type == kMsgHook) {
        uint16_t p0 = le16(msg.data() + 6), p1 = le16(msg.data() + 8);
        DLOG(0, "payload[0]=%d", p0);
        DLOG(0, "payload[1]=%d", p1);
        if (p1) {
            set_tone(0);
            if (ring_) set_ring(0);
            deliver({INPUT_HOOK, "hu"});
        } else {
            deliver({INPUT_HOOK, "hd"});
        }
        return;
    }
    DLOG(0, "receive dsp msg: %d", type);
}

void vpdspctl_device::on_event(void* arg, int events, int fd) {
    auto* d = static_cast<vpdspctl_device*>(arg);
    uint8_t buf[VPDSP_FRAME_SIZE];
    ssize_t n = vpdsp_read(fd, buf, sizeof(buf));
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        LOGSYSERR(2);
        // Errors stay registered unless the node has hung up: then it is polled no more.
        if (events & SOCK_EV_ERROR) unregister_sock(fd, d, on_event);
        return;
    }
    if (n == 0) {
        // The control node is gone: stop polling it.
        unregister_sock(fd, d, on_event);
        return;
    }
    d->handle_message({buf, size_t(n)});
}

int vpdspctl_device::write(int, std::span<const uint8_t> buf) {
    auto ev = input_event_from(buf);
    if (!ev) {
        LOGFAIL(2);
        return -1;
    }
    size_t len = ev->data ? ev->len : 0;
    std::string text(reinterpret_cast<const char*>(ev->data), len);
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    auto is = [&](const char* word) { return std::strncmp(text.c_str(), word, len) == 0; };
    int r = 0;
    if (is("dl")) {
        r = set_tone(1);
    } else if (is("wt")) {
        r = set_tone(2);
    } else if (is("bz")) {
        r = set_tone(3);
    } else if (is("rg")) {
        r = set_ring(1);
    } else if (is("ss")) {
        set_ring(0);
        set_tone(0);
    } else {
        DLOG(1, "unkwnow event");
        return -1;
    }
    if (r < 0) {
        LOGSYSERR(2);
        return -1;
    }
    return int(len);
}

device_ptr vpdspctl_init(int index) {
    std::string base = vpdsp_base();
    std::string path = base + "ctl" + std::to_string(index);
    int fd = vpdsp_open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0 && index == 0) {
        path = base + "ctl";
        fd = vpdsp_open(path.c_str(), O_RDWR | O_NONBLOCK);
    }
    if (fd < 0) {
        DLOG(2, "cannot open device %s: %s", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    uint32_t mode = 3;
    if (vpdsp_ioctl(fd, VPDSP_REQ_DTMF_DETECT, &mode) < 0) {
        DLOG(2, "cannot enable DTMF detector: %s", std::strerror(errno));
        vpdsp_close(fd);
        return nullptr;
    }
    auto d = std::make_unique<vpdspctl_device>(fd);
    if (register_sock(fd, SOCK_EV_READ, d.get(), vpdspctl_device::on_event) < 0) return nullptr;
    return d;
}
