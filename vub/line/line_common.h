// Words that several line handlers send alike: the caller of an arriving call, the classic UI's
// display of a number being called, and the state of a call that talks again (classic
// "callstate", new UI the state text).
#pragma once

#include <string>

#include "vub/core/line_if.h"

// "ci(%s,%s)": the caller text ("#<line id><user name>", or the user name alone when the line has
// no id; at most 127 characters) and the display name of the line's far party.
void line_show_caller(line* l);

// Classic UI: "ss" and "display CONNECTING " with the line's dialled number (the word cut to 127
// characters).
void line_show_connecting(line* l);

// A call talking for duration seconds: classic "callstate %s,%s,%ld" (number, name, duration);
// new UI the state text "number: %s\nname: %s\nduration: %ld" followed by text_end (cut to what
// the state text holds); old UI nothing.
void line_show_call_state(line* l, const std::string& number, const std::string& name,
                          long duration, const char* text_end = "");
