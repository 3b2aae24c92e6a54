// gs_buffer: the agent's one scratch buffer, receive buffer of the UI, qd watch and resolver
// sockets and text-building area of the message builders. Valid only until the next return into
// the main loop.
#pragma once

#include <cstddef>

inline constexpr size_t GS_BUFFER_SIZE = 65535;
extern unsigned char* gs_buffer;

// Allocates and zero-fills gs_buffer once; 0, or -1 when memory runs out.
int gs_buffer_init();
