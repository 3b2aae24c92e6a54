// DSP driver seam: every open/read/write/ioctl/poll/close of a DSP node goes through here.
//
// On a character device these are the plain system calls. When the node's path names a Unix
// socket, the node is served by the DSP simulator: one SOCK_SEQPACKET connection carries the
// records (its descriptor is the one returned and polled), a second one carries each request and
// its reply (result, error number, bytes). The number of bytes a request passes comes from the
// request table below, never from the size field of the request number.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

// Requests on the voice line "/dev/vpdsp%d".
inline constexpr uint32_t VPDSP_REQ_CODEC = 0x40045609;       // 32-bit codec or sample format
inline constexpr uint32_t VPDSP_REQ_TONE = 0x40045601;        // 32-bit tone code (voice: 0 stops)
inline constexpr uint32_t VPDSP_REQ_VAD = 0x4004561E;         // 32-bit 0 or 1
inline constexpr uint32_t VPDSP_REQ_THRESHOLD = 0x40045651;   // 32-bit read threshold
inline constexpr uint32_t VPDSP_REQ_CONFERENCE = 0x4004561A;  // 32-bit 1 join, 0 leave
inline constexpr uint32_t VPDSP_REQ_CAPS = 0x80045650;        // out: 32-bit capabilities
inline constexpr uint32_t VPDSP_REQ_TYPE = 0x80045608;        // out: NUL-terminated type text
// Requests on the control node "/dev/vpdspctl%d".
inline constexpr uint32_t VPDSP_REQ_RING = 0x40045602;         // 32-bit 0 stop, 1 ring
inline constexpr uint32_t VPDSP_REQ_DTMF_GEN = 0x40045603;     // 32-bit 0x8100 + key, or null
inline constexpr uint32_t VPDSP_REQ_DTMF_DETECT = 0x4004560F;  // 32-bit detection mode
inline constexpr uint32_t VPDSP_REQ_PIN_WRITE = 0x40045647;    // 8 bytes {port, 0, mask, value, 0}
inline constexpr uint32_t VPDSP_REQ_PIN_READ = 0x40045652;     // {16-bit pin, 16-bit value} in/out
inline constexpr uint32_t VPDSP_REQ_PIN_CONFIG = 0x40045653;   // 32-bit (pin << 4) + 1
// Requests on the board's GPIO node, each with an 8-byte record {32-bit pin, 32-bit value}.
inline constexpr uint32_t GPIO_REQ_READ = 0;  // in/out: the level comes back in the value
inline constexpr uint32_t GPIO_REQ_WRITE = 1;
inline constexpr uint32_t GPIO_REQ_IRQ = 128;
inline constexpr uint32_t GPIO_REQ_IRQ_VALUE1 = 129;
inline constexpr uint32_t GPIO_REQ_IRQ_VALUE2 = 131;

// Buffer a caller passes to VPDSP_REQ_TYPE (the request number declares 4 bytes).
inline constexpr size_t VPDSP_TYPE_SIZE = 32;
// Size of one DSP frame record and of the largest control message.
inline constexpr size_t VPDSP_FRAME_SIZE = 128;
// Codec setting that disables the line's codec.
inline constexpr uint32_t VPDSP_CODEC_DISABLE = 0x00FF0000;

// Which nodes a request belongs to.
enum : uint8_t { VPDSP_NODE_VOICE = 1, VPDSP_NODE_CTL = 2, VPDSP_NODE_GPIO = 4 };

struct vpdsp_request_info {
    uint32_t number;
    const char* name;
    uint8_t in_bytes;   // bytes the caller's argument passes to the driver
    uint8_t out_bytes;  // bytes the driver writes back into the argument
    bool null_arg_ok;   // the argument may be null (then no bytes pass)
    uint8_t nodes;      // VPDSP_NODE_* mask
};

// The requests the programs use, in number order of first use.
std::span<const vpdsp_request_info> vpdsp_requests();
// The table row of a request number, or null for a request the table does not name.
const vpdsp_request_info* vpdsp_request_find(uint32_t number);

// Node paths: base (VPDSP_DEV, default "/dev/vpdsp") followed by the channel, and
// base + "ctl" + channel for the control node.
std::string vpdsp_base();
std::string vpdsp_voice_path(int channel);
std::string vpdsp_ctl_path(int channel);

// The seam. Results and errno as the system calls they stand for.
int vpdsp_open(const char* path, int flags);
ssize_t vpdsp_read(int fd, void* buf, size_t len);
ssize_t vpdsp_write(int fd, const void* buf, size_t len);
// Reads the records that are waiting, without a read that finds none: up to count records of at
// most size bytes each into consecutive slots of buf (slot i at buf + i * size, its length in
// lens[i]). A simulated node gives every record waiting (up to count) in one call; a device node
// gives one record per call (the poll loop reports any more). The number of records read, a
// length 0 being the end of the node; -1 with errno (EAGAIN when none was waiting after all).
ssize_t vpdsp_read_records(int fd, uint8_t* buf, size_t size, size_t count, size_t* lens);
int vpdsp_ioctl(int fd, uint32_t request, void* arg);
int vpdsp_poll(int fd, short events, int timeout_ms);
int vpdsp_close(int fd);
// True when fd was opened through the seam on a simulator socket.
bool vpdsp_is_simulated(int fd);
