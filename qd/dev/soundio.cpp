#include "qd/dev/soundio.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

int sound_io::open(const char* path, int flags) {
    return ::open(path, flags);
}
int sound_io::ioctl_ptr(int fd, unsigned long request, int* arg) {
    return ::ioctl(fd, request, arg);
}
int sound_io::ioctl_value(int fd, unsigned long request, long value) {
    return ::ioctl(fd, request, value);
}
ssize_t sound_io::read(int fd, void* buf, size_t n) {
    return ::read(fd, buf, n);
}
ssize_t sound_io::write(int fd, const void* buf, size_t n) {
    return ::write(fd, buf, n);
}
int sound_io::close(int fd) {
    return ::close(fd);
}

namespace {
sound_io g_system_io;
sound_io* g_io = &g_system_io;
}  // namespace

sound_io& sound() {
    return *g_io;
}
void set_sound_io(sound_io* io) {
    g_io = io ? io : &g_system_io;
}
