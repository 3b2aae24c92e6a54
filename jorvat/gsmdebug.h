// The GSM debug switch that "/etc/ipin" sets, as the GSM channel's serial line reads it.
#pragma once

// Whether AT commands and module lines are logged.
bool gsm_debug_switch();
