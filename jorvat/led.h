// LEDs that show a channel's activity: lit on "HookUp", dark on "HookDown".
#pragma once
#include "jorvat/esm.h"

struct led : ata_state_machine {
    int dsp_fd = -1;  // control device of the DSP channel, for a DSP pin
    int pin = 0;      // GPIO number
};

// An LED on that pin, dark, in state LED OFF; null when memory runs out. Never freed.
led* create_led(int pin, int dsp_fd);
