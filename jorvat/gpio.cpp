#include "jorvat/gpio.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>

#include "framework/log.h"
#include "platform/vpdsp/vpdsp.h"

namespace {
int g_gpio_fd = -1;

struct gpio_record {
    uint32_t pin;
    uint32_t value;
};
static_assert(sizeof(gpio_record) == 8);

struct pin_read_record {
    uint16_t pin;
    uint16_t value;
};

int gpio_request(uint32_t request, uint32_t pin, uint32_t value, gpio_record* out = nullptr) {
    gpio_record r{pin, value};
    if (g_gpio_fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (vpdsp_ioctl(g_gpio_fd, request, &r) < 0) return -1;
    if (out != nullptr) *out = r;
    return 0;
}
}  // namespace

const char* gpio_path() {
    const char* p = std::getenv("GPIO_DEV");
    return p != nullptr && *p != 0 ? p : "/dev/gpio";
}

int gpio_init() {
    gpio_close();
    g_gpio_fd = vpdsp_open(gpio_path(), O_RDWR);
    if (g_gpio_fd < 0) DEBUG_LOG(1, "SYS ERROR: %m");
    return g_gpio_fd;
}

void gpio_close() {
    if (g_gpio_fd >= 0) vpdsp_close(g_gpio_fd);
    g_gpio_fd = -1;
}

int read_gpio(int pin) {
    gpio_record r{};
    if (gpio_request(GPIO_REQ_READ, static_cast<uint32_t>(pin), 0xFF, &r) < 0) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    return static_cast<int>(r.value & 0xFF);
}

int write_gpio(int dsp_fd, int pin, int level) {
    if (pin & GPIO_DSP_PIN) return vpdsp_gpio_ctl(dsp_fd, pin & 0xFF, level);
    if (gpio_request(GPIO_REQ_WRITE, static_cast<uint32_t>(pin),
                     static_cast<uint32_t>(level) & 0xFF) < 0) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    return 0;
}

int gpio_irq(int pin, int enable, int value1, int value2) {
    if (gpio_request(GPIO_REQ_IRQ, static_cast<uint32_t>(pin), 0) < 0) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    if (enable != 0) {
        if (gpio_request(GPIO_REQ_IRQ_VALUE1, static_cast<uint32_t>(pin),
                         static_cast<uint32_t>(value1)) < 0 ||
            gpio_request(GPIO_REQ_IRQ_VALUE2, static_cast<uint32_t>(pin),
                         static_cast<uint32_t>(value2)) < 0)
            DEBUG_LOG(1, "SYS ERROR: %m");
    }
    return g_gpio_fd;
}

vpdsp_pin_write vpdsp_pin_write_record(int pin, int level) {
    int bit = pin & 0x0F;
    vpdsp_pin_write r{};
    r.port = static_cast<uint8_t>((pin >> 4) & 0x0F);
    r.mask = static_cast<uint16_t>(1u << bit);
    r.value = static_cast<uint16_t>((static_cast<unsigned>(level) << bit) & 0xFFFF);
    return r;
}

uint32_t vpdsp_pin_config_value(int pin) {
    return ((static_cast<uint32_t>(pin) & 0xFF) << 4) + 1;
}

int vpdsp_gpio_config(int fd, int pin) {
    uint32_t v = vpdsp_pin_config_value(pin);
    if (vpdsp_ioctl(fd, VPDSP_REQ_PIN_CONFIG, &v) < 0) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    return 0;
}

int vpdsp_gpio_ctl(int fd, int pin, int level) {
    vpdsp_pin_write r = vpdsp_pin_write_record(pin, level);
    if (vpdsp_ioctl(fd, VPDSP_REQ_PIN_WRITE, &r) < 0) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    return 0;
}

int vpdsp_gpio_get_state(int fd, int pin) {
    pin_read_record r{static_cast<uint16_t>(pin & 0xFF), 0};
    if (vpdsp_ioctl(fd, VPDSP_REQ_PIN_READ, &r) < 0) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    return r.value;
}

int LIGHT(int dsp_fd, int pin, int level) {
    if (pin & GPIO_DSP_PIN) level = level == 0 ? 1 : 0;
    return write_gpio(dsp_fd, pin, level);
}
