// General-purpose pins: those of the board's GPIO node ("/dev/gpio", or GPIO_DEV) and those of a
// DSP channel, reached through its control device. A pin number with bit 0x8000 is a DSP pin:
// port = bits 4-7 and bit = bits 0-3 of its low byte; any other number is a pin of the GPIO node.
#pragma once
#include <cstdint>

inline constexpr int GPIO_DSP_PIN = 0x8000;

// The board's GPIO node: GPIO_DEV when set and not empty, else "/dev/gpio".
const char* gpio_path();
// Opens the GPIO node for reading and writing; the descriptor, or -1 after "SYS ERROR: %m".
int gpio_init();
// Closes the node (tests; the program keeps it open for its whole life).
void gpio_close();
// A pin's level, or -1 after "SYS ERROR: %m".
int read_gpio(int pin);
// A DSP pin (bit 0x8000) goes to vpdsp_gpio_ctl on dsp_fd, any other to the GPIO node. 0, or -1.
int write_gpio(int dsp_fd, int pin, int level);
// Interrupt set-up of a pin; the GPIO node's descriptor, or -1 when the first request fails.
int gpio_irq(int pin, int enable, int value1, int value2);

// DSP pin requests on a control device; pin is the pin's low byte. 0 (or the level), or -1.
int vpdsp_gpio_config(int fd, int pin);
int vpdsp_gpio_ctl(int fd, int pin, int level);
int vpdsp_gpio_get_state(int fd, int pin);

// The argument records of the DSP pin requests, as the driver takes them.
struct vpdsp_pin_write {
    uint8_t port;
    uint8_t zero;
    uint16_t mask;
    uint16_t value;
    uint16_t pad;
};
static_assert(sizeof(vpdsp_pin_write) == 8);
vpdsp_pin_write vpdsp_pin_write_record(int pin, int level);
uint32_t vpdsp_pin_config_value(int pin);

// Writes an LED pin: a DSP pin gets the opposite level (0 becomes 1, any other 0), any other
// pin the level as given; an LED is thus lit with 0 and dark with 1.
int LIGHT(int dsp_fd, int pin, int level);
