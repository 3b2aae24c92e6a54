// Configuration access from the source chosen on the command line, and the CCP/1.0 texts a line
// sends to a new-UI peer.
#pragma once

#include <optional>
#include <span>
#include <string>

// The key's value from the configuration source gi_syscfg_type: 1 environment, 2 store, anything
// else nothing.
std::optional<std::string> getcfg(const char* key);

inline constexpr size_t CCP_MESSAGE_MAX = 511;
inline constexpr size_t CCP_INFO_BODY_MAX = 255;

// Each writes into dst (at least 512 bytes; the text is cut at 511 characters) and returns the
// length the complete text has.
int build_ccp_message(std::span<char> dst, const char* type, const char* body);
int build_state_message(std::span<char> dst, const char* state_name, const char* text);
int build_register_state(std::span<char> dst, const char* state);
int build_cdr(std::span<char> dst, const char* direction, const char* number, const char* name,
              long start, long duration);

// Formats a per-line pattern such as "/tmp/qd%d" with n. The pattern must hold exactly one %d
// (and may hold %%); anything else is refused with a message naming key on standard error.
std::optional<std::string> format_line_pattern(const char* key, const char* pattern, int n);
