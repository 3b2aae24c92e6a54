// Protocol identifiers (resolver query ids and the like) come from the kernel's generator.
#pragma once

#include <cstdint>

uint32_t krandom32();
