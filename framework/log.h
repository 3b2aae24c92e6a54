// Diagnostics: one line per call on the log descriptor (standard error unless a log file is set),
// written only when the call's level reaches the debug level, and the call-stack log of the
// callbacks the main loop is running.
#pragma once

#include <cstdarg>

// Each writing function keeps errno unchanged and writes its line with a single write call.
void dlog(int level, const char* function, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void logsyserr(int level, const char* function, const char* file, int line);
void logfail(int level, const char* function, const char* file, int line);
void checkpoint(int level, const char* function, const char* file, int line);
void dprint(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Logging call of the trunk controller; "%m" in the format stands for the text of errno.
void __debug_log(int level, const char* function, const char* file, int line, const char* format,
                 ...) __attribute__((format(printf, 5, 6)));

// A level above 0 becomes the debug level; returns the level in force.
int set_debug_level(int level);
// Makes path (created 0600 or truncated) the log descriptor; 0, or -1 leaving it unchanged.
int set_log_file(const char* path);
// The descriptor log lines go to.
int log_descriptor();
// Flushes the log descriptor to its device.
void flush_log_msg();

// Call-stack log of the running callbacks (256 entries).
int log_function_enter(const void* fn);
void log_function_exit(const void* fn);
// Current depth of the call-stack log.
int log_call_depth();
// Prints and empties the call-stack log on standard error.
void __debug_dump_logged_call_stack();

// Code address of any function, as the call-stack log records it.
template <typename F>
const void* code_address(F* fn) {
    return reinterpret_cast<const void*>(fn);
}

#define DLOG(level, ...) dlog((level), __func__, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define LOGSYSERR(level) logsyserr((level), __func__, __FILE_NAME__, __LINE__)
#define LOGFAIL(level) logfail((level), __func__, __FILE_NAME__, __LINE__)
#define CHECKPOINT(level) checkpoint((level), __func__, __FILE_NAME__, __LINE__)
#define DEBUG_LOG(level, ...) __debug_log((level), __func__, __FILE_NAME__, __LINE__, __VA_ARGS__)
