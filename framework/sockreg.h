// The process-wide socket registry that the main loop polls. An entry is identified by its
// (descriptor, argument, callback) triple; one descriptor may have several entries.
#pragma once

// Called with (argument, event flags, descriptor); flags below.
using sock_callback = void (*)(void* arg, int events, int fd);

enum : int {
    SOCK_EV_READ = 1,    // readable or urgent data
    SOCK_EV_URGENT = 2,  // may be requested; reported as SOCK_EV_READ
    SOCK_EV_WRITE = 4,
    SOCK_EV_ERROR = 8,  // error, hang-up or invalid descriptor
};

// Registers an entry, or replaces the requested events of an existing one (returning its
// position). Returns the number of entries after an addition, or -1 when memory runs out.
int register_sock(int fd, int events, void* arg, sock_callback callback);
// Marks the entry removed; 0, or -1 when there is no such entry.
int unregister_sock(int fd, void* arg, sock_callback callback);
// Marks every entry of arg removed and cancels arg's deferred tasks.
void unregister_object(void* arg);

// Entries in the registry, removed ones that await compaction included.
int sock_registry_size();
// Whether the entry is registered and not removed.
bool sock_is_registered(int fd, void* arg, sock_callback callback);

// Loop internals, also used by tests and benchmarks.
// Takes removed entries out (only when removals are pending).
void pfd_defragment();
// Polls every entry and the loop's wake pipe; returns the entries found ready, or -1 (errno set).
int sockreg_poll(int timeout_ms);
// Calls the callbacks of the ready entries found by the last poll.
void dispatch_sock_events(int ready);
