// The spam pattern of the SIP transport, compiled once at start-up and used by the transport's
// filter for every datagram.
#pragma once

// The built-in pattern, the text of gs_spam_pattern while no other is given.
extern const char kSpamPattern[];

// Compiles gs_spam_pattern (the built-in pattern while it is empty) with POSIX extended syntax,
// in place of any pattern compiled before. On failure logs "compile spam pattern error", turns the
// filter off (gi_spam_filter = 0) and returns false.
bool spam_compile();

// Whether text matches the compiled pattern; false while none is compiled.
bool spam_match(const char* text);
