// G.711 A-law and u-law conversions used by the simulated DSP lines.
#pragma once

#include <cstdint>

namespace vpsim {

uint8_t linear_to_ulaw(int16_t s);
int16_t ulaw_to_linear(uint8_t u);
uint8_t linear_to_alaw(int16_t s);
int16_t alaw_to_linear(uint8_t a);

}  // namespace vpsim
