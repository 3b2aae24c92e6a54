#include "jorvat/led.h"

#include <new>

#include "framework/log.h"
#include "jorvat/gpio.h"

namespace {
int32_t led_on(ata_state_machine* object, const char*, void*);
int32_t led_off(ata_state_machine* object, const char*, void*);

const ata_event_entry led_off_state[] = {{"HookUp", led_on}, {nullptr, nullptr}};
const ata_event_entry led_on_state[] = {{"HookDown", led_off}, {nullptr, nullptr}};

int32_t led_on(ata_state_machine* object, const char*, void*) {
    auto* l = static_cast<led*>(object);
    LIGHT(l->dsp_fd, l->pin, 0);
    _ata_load_state(l, "LED ON STATE", led_on_state, 0, 0);
    return 0;
}

int32_t led_off(ata_state_machine* object, const char*, void*) {
    auto* l = static_cast<led*>(object);
    LIGHT(l->dsp_fd, l->pin, 1);
    _ata_load_state(l, "LED OFF STATE", led_off_state, 0, 0);
    return 0;
}
}  // namespace

led* create_led(int pin, int dsp_fd) {
    auto* l = new (std::nothrow) led;
    if (l == nullptr) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return nullptr;
    }
    l->pin = pin;
    l->dsp_fd = dsp_fd;
    ata_state_machine_init(l);
    LIGHT(dsp_fd, pin, 1);
    _ata_load_state(l, "LED OFF STATE", led_off_state, 0, 0);
    return l;
}
