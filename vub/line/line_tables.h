// The line state machine's six tables: the default table and the tables of operation modes 1 to
// 5, static and constant, with line_send_state as the notify function of each.
#pragma once

#include <vector>

#include "vub/core/state.h"

extern const state_handle default_line_state_handle;
extern const state_handle mode1_line_state_handle;
extern const state_handle mode2_line_state_handle;
extern const state_handle mode3_line_state_handle;
extern const state_handle mode4_line_state_handle;
extern const state_handle mode5_line_state_handle;

// Puts the six handles into line_state_tables (index 0 the default, 1..5 the modes) and makes
// line_state_handle the one of gi_omode (the default outside 1..5). Run once at start-up, before
// the command line is read or after it.
void line_tables_install();

// The handle of a mode (0 the default table); null outside 0..5.
const state_handle* line_state_handle_of_mode(int mode);

// The name of a table handler ("on_idle_lue_hook_on"); null for a function that is no handler.
const char* line_handler_name(state_handler handler);

struct line_table_row {
    int state;
    int event;
    const char* handler;
    int next_state;
};
// Every row of a table in table order (entries in order, rows of each op array in order).
std::vector<line_table_row> line_table_dump(const state_handle* handle);
