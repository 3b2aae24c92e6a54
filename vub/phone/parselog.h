// Where the SIP parser's refusal lines go in vub: its debug output (standard error, only while
// the debug level is above 0), at most kParseLogBurst lines in each kParseLogWindowMs, since any
// peer can cause them. The number of lines held back is told before the next line written.
#pragma once

#include <cstdint>

constexpr uint32_t kParseLogBurst = 10;
constexpr uint32_t kParseLogWindowMs = 10000;

// Points the parser's diagnostics at vub's debug output; the same for every call.
void parse_log_install();
