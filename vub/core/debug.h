// The agent's debug messages: printed on standard output while the log level `debug` is above 0.
#pragma once

extern int debug;  // log level; 0 at start, set by the UI word SIP_DEBUG

void kdebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
