// Each time the loop finds a DSP line readable, the voice device reads what is waiting and no
// more: no read that finds nothing. The reads on the line's descriptor are counted where the
// DSP seam hands them to the system (this program is linked with --wrap for recv, recvmmsg and
// read).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "qd/vp/vpdsp.h"
#include "tests/vpdev/opts.h"
#include "tests/vpdev/sim.h"

using namespace std::chrono_literals;

namespace {

int g_line_fd = -1;
int g_reads = 0;  // reads on the line's descriptor
int g_empty = 0;  // of them, reads that found nothing waiting

void count(int fd, long result) {
    if (fd != g_line_fd) return;
    ++g_reads;
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++g_empty;
}

}  // namespace

extern "C" {
ssize_t __real_recv(int fd, void* buf, size_t len, int flags);
int __real_recvmmsg(int fd, mmsghdr* msgs, unsigned int n, int flags, timespec* timeout);
ssize_t __real_read(int fd, void* buf, size_t len);

ssize_t __wrap_recv(int fd, void* buf, size_t len, int flags) {
    ssize_t r = __real_recv(fd, buf, len, flags);
    int e = errno;
    count(fd, r);
    errno = e;
    return r;
}
int __wrap_recvmmsg(int fd, mmsghdr* msgs, unsigned int n, int flags, timespec* timeout) {
    int r = __real_recvmmsg(fd, msgs, n, flags, timeout);
    int e = errno;
    count(fd, r);
    errno = e;
    return r;
}
ssize_t __wrap_read(int fd, void* buf, size_t len) {
    ssize_t r = __real_read(fd, buf, len);
    int e = errno;
    count(fd, r);
    errno = e;
    return r;
}
}

TEST(VpdevWakeUp, ReadsOnlyWhatIsWaiting) {
    Sim sim;
    ASSERT_TRUE(sim.ok());
    ScopedOptions opts({{"vpdsp-device", sim.base()}});
    device_ptr d = vpdsp_init(0);
    ASSERT_TRUE(d);
    media_fmt f;
    f.name = "ulaw";
    f.frames_per_packet = 20;
    int ch = d->open(&f, 1, DEV_MODE_CAPTURE);
    ASSERT_GE(ch, 0);
    struct Reader {
        audio_device_ops* d;
        int ch;
        std::vector<uint32_t> stamps;
        static void cb(void* a, audio_device_ops*, int, uint32_t) {
            auto* r = static_cast<Reader*>(a);
            std::vector<uint8_t> b(1024, 0);
            b[0] = 0x80;
            int n = r->d->read(r->ch, b);
            if (n >= 12)
                r->stamps.push_back(uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 |
                                    uint32_t(b[6]) << 8 | b[7]);
        }
    } rd{d.get(), ch, {}};
    ASSERT_EQ("ok", sim.ctl("play 0 tone:1000"));
    g_line_fd = vpdsp_line_record(0)->fd;
    ASSERT_EQ(0, d->poll(ch, DEV_SIDE_READ, &rd, Reader::cb));
    ASSERT_TRUE(run_loop_until([&] { return rd.stamps.size() >= 25; }, 10s));
    g_line_fd = -1;
    EXPECT_EQ(0, g_empty) << "of " << g_reads << " reads";
    // 25 packets of 20 ms are 50 DSP frames: every one was taken, in fewer reads than frames
    // where several were waiting at once, and none was lost.
    EXPECT_GE(g_reads, 25);
    EXPECT_LE(g_reads, 50 + 2);
    for (size_t i = 1; i < rd.stamps.size(); ++i) EXPECT_EQ(160u, rd.stamps[i] - rd.stamps[i - 1]);
    EXPECT_EQ(0, d->close(ch));
}
