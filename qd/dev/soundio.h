// The system calls the sound devices make on their nodes, behind one replaceable interface so
// that a test can stand in for a sound chip's driver.
#pragma once

#include <sys/types.h>

#include <cstddef>

class sound_io {
  public:
    virtual ~sound_io() = default;
    virtual int open(const char* path, int flags);
    // A request whose argument points to an int the driver writes back (OSS).
    virtual int ioctl_ptr(int fd, unsigned long request, int* arg);
    // A request whose argument is the value itself (EP7211).
    virtual int ioctl_value(int fd, unsigned long request, long value);
    virtual ssize_t read(int fd, void* buf, size_t n);
    virtual ssize_t write(int fd, const void* buf, size_t n);
    virtual int close(int fd);
};

// The interface in use; set_sound_io(nullptr) restores the system's.
sound_io& sound();
void set_sound_io(sound_io* io);
