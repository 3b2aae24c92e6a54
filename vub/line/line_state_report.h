// The state report a new-UI peer gets after every transition of its line, and the state text
// through which handlers add lines to it.
#pragma once

#include "vub/core/line_if.h"

// The UI name of a state ("IDLE", "CT-WAITING" ...), or "UNKNOWN" for a state without one.
const char* line_state_ui_name(int state);

// With the new UI: sends "STATE CCP/1.0\nphone-state: <name>\n<state text>\n\n" (cut at 511
// characters) with its NUL to the UI peer and clears the state text. Other UIs: nothing. 0.
int line_send_state(line* l);

// Appends text to the state text; what does not fit in its 511 characters is cut.
void line_state_text_append(line* l, const char* text);
