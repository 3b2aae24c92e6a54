// Words that several line handlers send alike: the classic UI's display of a number being
// called, and the state of a call that talks again (classic "callstate", new UI the state text).
#pragma once

#include <string>

#include "vub/core/line_if.h"

// Classic UI: "ss" and "display CONNECTING " with the line's dialled number (the word cut to 127
// characters).
void line_show_connecting(line* l);

// A call talking for duration seconds: classic "callstate %s,%s,%ld" (number, name, duration);
// new UI the state text "number: %s\nname: %s\nduration: %ld" followed by text_end (cut to what
// the state text holds); old UI nothing.
void line_show_call_state(line* l, const std::string& number, const std::string& name,
                          long duration, const char* text_end = "");
