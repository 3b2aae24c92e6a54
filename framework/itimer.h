// The process-wide interval timer on SIGALRM. The signal handler only counts the tick; the
// registered callback runs from the main loop (itimer_run_pending), once per tick.
#pragma once

using itimer_callback = void (*)(void* arg);

// Stores the callback and installs the SIGALRM handler; returns 0.
int register_itimer(void* arg, itimer_callback callback);
// Starts the real-time interval timer: first tick after first ms, then every interval ms.
int start_itimer(int first_ms, int interval_ms);
// Stops the interval timer.
int stop_itimer();
// Runs the callback once for every tick recorded since the last call; returns the ticks run.
int itimer_run_pending();
