// Codec preference lists such as "gsm, alaw:ulaw !g729a": names separated by blanks and at most
// one ':' or ',' each; a name written after '!' is left out of the formats that follow the ones
// listed.
#pragma once

#include <cstddef>
#include <string_view>

// Whether c may stand in a codec name.
bool preference_name_char(char c);

// The next name of text from *at on, with *at moved past it and past the blanks and the ':' or
// ',' that follow it; empty at the end of the list. With bang_in_name a '!' is read as part of
// a name; without, it ends the list.
std::string_view preference_next_name(std::string_view text, size_t* at, bool bang_in_name);

// Whether text holds '!' followed by the whole name.
bool preference_excludes(std::string_view text, std::string_view name);
