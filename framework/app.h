// The program frame: app_init prepares the process, the program registers its sockets and
// timers, and app_run runs the single-threaded poll loop until a quit is asked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/options.h"

// Options (a failed command line ends the process with status -1), random seed, back-trace
// module, debug server, scheduler, crash and SIGQUIT handlers, SIGPIPE ignored, exit hook.
// options may be null (no option table). Returns 0.
int app_init(int argc, char** argv, const app_option* options, const char* name);
// The program name given to app_init.
const char* app_name();

// 0: poll loop (waits in poll until a socket or timer is due); 1: fixed-interval loop (poll
// without waiting, run timers, sleep interval ms). interval may be null. 0, or -1.
int app_set_loop_type(int type, const int32_t* interval);
// Runs the loop until a quit is asked, then the quit phase; returns the quit code (0 to 255).
int app_run();
// Asks the loop to end with code's low byte; safe in a signal handler.
void app_quit(int code);
// Whether a quit was asked.
bool app_quitting();
using quit_callback = void (*)(void* arg);
// Adds a quit handler (run newest first at the quit phase and again at exit); 0, or -1.
int app_on_quit(void* arg, quit_callback callback);
// One cycle of the poll loop without waiting; returns the milliseconds to the next timer, -1
// for none.
int _app_schedule();
// Sends buf to the DEBUG_SERVER address, when one is set; the send result, or 0.
long send_debug_message(const void* buf, size_t len);
// The exit hook that app_init registers.
void app_atexit();
// SIGPIPE handler that logs "SIGPIPE!" (not installed by app_init).
void sigio_handler(int sig);
