// The agent's debug messages: printed on standard error while the log level `debug` is above 0,
// each line led by its source file, line and function in green.
#pragma once

extern int debug;  // log level; 0 at start, set by the UI word SIP_DEBUG

void kdebug_at(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#define kdebug(...) kdebug_at(__FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

// The location line printed before a fatal exit, whatever the debug level.
void kfatal_at(const char* file, int line, const char* function);
#define kfatal_location() kfatal_at(__FILE_NAME__, __LINE__, __func__)
