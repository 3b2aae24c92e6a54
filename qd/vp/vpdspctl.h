// The control and event device of a DSP line (input device "vpdspctl").
#pragma once

#include <cstdint>
#include <span>

#include "qd/input/input.h"

// The character of a DTMF key code of the DSP: 0-9, 10 '*', 11 '#', 12-15 'A'-'D', any other
// code its own low byte.
char vpdspctl_digit(uint16_t code);

class vpdspctl_device final : public input_device {
  public:
    explicit vpdspctl_device(int fd);
    ~vpdspctl_device() override;

    // Carries out the command in the event's data ("dl", "wt", "bz", "rg", "ss", compared over
    // the event's length); the length, or -1.
    int write(int ch, std::span<const uint8_t> buf) override;

    // One event message of the control node.
    void handle_message(std::span<const uint8_t> msg);
    static void on_event(void* arg, int events, int fd);

    int tone() const { return tone_; }
    int ring() const { return ring_; }
    int fd() const { return fd_; }

  private:
    int set_tone(int tone);
    int set_ring(int ring);
    int fd_;
    int tone_ = 0;
    int ring_ = 0;
};
