// Input devices: hook changes and DTMF digits as input event records, queued by the device and
// taken one at a time with read(). The buffer that read() and write() take holds one
// input_event record (see input_event_bytes); a device that has no use for an operation answers
// it with -1.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qd/dev/device.h"

// Event types.
enum : uint8_t {
    INPUT_HOOK = 1,  // "hu" on-hook, "hd" off-hook
    INPUT_DTMF = 2,  // the digit characters
    INPUT_QUIT = 4,  // "quit"
};

// The record passed through read() and write(): for read, len is the room behind data and
// comes back as the length of the event's data; data are not NUL-terminated.
struct input_event {
    uint8_t type = 0;
    uint16_t len = 0;
    uint8_t* data = nullptr;
};

// The record as the byte buffer the device operations take.
inline std::span<uint8_t> input_event_bytes(input_event& ev) {
    return {reinterpret_cast<uint8_t*>(&ev), sizeof(ev)};
}
// A copy of the record behind a buffer, or nothing when the buffer is too small to hold one.
std::optional<input_event> input_event_from(std::span<const uint8_t> buf);

struct queued_input {
    uint8_t type;
    std::string data;
};

// An input word after trailing white space is removed, compared without regard to case: "hu"
// and "hd" give hook events, a text made only of "0123456789*#." a DTMF event (the empty text
// included), "quit" a quit event when allow_quit; anything else nothing.
std::optional<queued_input> parse_input_word(std::string_view text, bool allow_quit);
// The text without its trailing white space.
std::string_view strip_trailing_space(std::string_view text);

// The queue and the read and poll rules that every input device shares.
class input_device : public audio_device_ops {
  public:
    static constexpr size_t kMaxQueued = 256;  // oldest events are dropped beyond this

    input_device(const char* name);

    // The oldest event into the caller's record: its length, 0 when the queue is empty, -1 (the
    // event lost) when the record or its room is too small.
    int read(int ch, std::span<uint8_t> buf) override;
    // Channel 0 and mask 1 only: stores the callback (null disarms) and empties the queue.
    int poll(int ch, int mask, void* arg, dev_callback cb) override;

    // Slots an input device leaves empty.
    int open(media_fmt*, uint32_t, int) override { return -1; }
    int close(int) override { return -1; }
    int setfmt(int, media_fmt*) override { return -1; }
    const media_fmt* getfmt(int) override { return nullptr; }
    int skip(int, std::span<const uint8_t>) override { return -1; }

    size_t queued() const { return queue_.size(); }
    bool armed() const { return cb_ != nullptr; }

  protected:
    // Queues the event and tells the armed callback (argument, device, 1, 0).
    void deliver(queued_input ev);
    // Called after poll stored its callback (the keyboard device registers its input here).
    virtual void armed_changed() {}

    std::deque<queued_input> queue_;
    void* arg_ = nullptr;
    dev_callback cb_ = nullptr;
};

// Keyboard device: hook words and digits typed on standard input (index 0 without KBDEV) or on
// the character device KBDEV followed by the index.
class kbinput_device final : public input_device {
  public:
    kbinput_device(int in_fd, int out_fd);
    ~kbinput_device() override;
    // Writes the event's data and a newline on the output; the length passed in.
    int write(int ch, std::span<const uint8_t> buf) override;
    int in_fd() const { return in_fd_; }

    // Handles one read of the input (the socket registry's callback).
    static void on_input(void* arg, int events, int fd);

  private:
    void armed_changed() override;
    int in_fd_;
    int out_fd_;
    bool registered_ = false;
};

// Datagram device: announces "qd%d ready\n" to the UI program's info socket and takes input
// words from it.
class uinput_device final : public input_device {
  public:
    ~uinput_device() override;
    // Sends the event's data to the peer as one datagram; the data length, or -1.
    int write(int ch, std::span<const uint8_t> buf) override;
    int fd() const { return fd_; }
    const std::string& peer_path() const { return peer_; }

    static void on_input(void* arg, int events, int fd);
    // The device or null; see uinput_init.
    static device_ptr create(int index, const std::string& info_dir);

  private:
    uinput_device() : input_device("uinput") {}
    int fd_ = -1;
    std::string peer_;
};

device_ptr kbinput_init(int index);
device_ptr uinput_init(int index);
