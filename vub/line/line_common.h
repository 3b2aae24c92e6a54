// Words that several line handlers send alike: the state of a call that talks again (classic
// "callstate", new UI the state text).
#pragma once

#include <string>

#include "vub/core/line_if.h"

// A call talking for duration seconds: classic "callstate %s,%s,%ld" (number, name, duration);
// new UI the state text "number: %s\nname: %s\nduration: %ld" followed by text_end (cut to what
// the state text holds); old UI nothing.
void line_show_call_state(line* l, const std::string& number, const std::string& name,
                          long duration, const char* text_end = "");
