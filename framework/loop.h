// Waking the main loop from a signal handler: the handler writes one byte to a pipe whose read
// end the loop polls beside the registered sockets.
#pragma once

// Creates the wake pipe (once). 0, or -1 when it cannot be made.
int loop_wake_init();
// The read end of the wake pipe, or -1.
int loop_wake_fd();
// Async-signal-safe: makes a waiting poll return.
void loop_wakeup();
// Empties the wake pipe.
void loop_wake_drain();
