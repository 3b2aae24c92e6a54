// The command FIFO "/etc/ipin" (IPIN_FIFO overrides the path): another program on the device
// switches GSM debugging on, passes a debug command to vub and reports that the network is down.
#pragma once
#include <string_view>

// Opens the FIFO for reading (and once for writing, so it never reports end of file); 0, or -1.
int ipin_callback_init();
void ipin_info_callback(void* arg, int events, int fd);
// Acts on one line of the FIFO.
void process_ipin_info(std::string_view line);
// The FIFO's path.
const char* ipin_path();
// Set by "GSM_DEBUG": every AT command and module line is logged from then on.
extern int gsm_debug;
// At most this many STATUS_LINE%d keys are written for TELPORT.
inline constexpr long TELPORT_MAX = 64;
