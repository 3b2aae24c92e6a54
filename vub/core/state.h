// The state engine: static tables of {state, {event, handler, next state}...} interpreted by
// state_proc_event. The state word lives in the object that owns the machine.
#pragma once

using state_handler = int (*)(void* object);
using state_notify = void (*)(void* object);

struct state_op {
    int event;
    state_handler handler;  // null ends an op array
    int next_state;
};

struct state_entry {
    int state;
    const state_op* ops;  // null ends the table
};

struct state_handle {
    const state_entry* entries;
    state_notify notify;  // may be null
};

// 0 when a transition took place, -1 when the event is not accepted or the handler refused it.
int state_proc_event(const state_handle* handle, int event, int* state, void* object);

// The line machine in use: line_state_tables[0] is the default table, [1]..[5] the tables of
// modes 1 to 5 (filled in by the line code); the command line's mode option picks one.
extern const state_handle* line_state_tables[6];
extern const state_handle* line_state_handle;
