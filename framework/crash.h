// The crash handler: SIGILL, SIGSEGV, SIGABRT and SIGBUS print a short back-trace on standard
// error, then the signal ends the process with its default action.
#pragma once

// Installs sighandler for the four crash signals.
void signal_handler_init();
// The handler itself (signal context only).
void sighandler(int sig, void* info, void* context);
