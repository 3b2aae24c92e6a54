// Debug lines that a peer can cause (a bad packet, a refused request): each place keeps its own
// log_limiter, so that junk from the network cannot flood the debug output. Lines held back are
// counted, and their number is told before the next line written.
#pragma once

#include <cstdint>

#include "framework/ratelimit.h"
#include "vub/core/debug.h"

#define kdebug_limited(limiter, ...)                                                    \
    do {                                                                                \
        uint32_t kdebug_held_ = 0;                                                      \
        if (debug > 0 && (limiter).allow(&kdebug_held_)) {                              \
            if (kdebug_held_ != 0) kdebug("%u similar lines not logged", kdebug_held_); \
            kdebug(__VA_ARGS__);                                                        \
        }                                                                               \
    } while (0)
