// SIP message parser entry, printer and message bodies of the SIP stack.
//
// The functions that <osipparser2/osip_message.h> and <osipparser2/osip_body.h> declare for
// parsing, printing and bodies are defined by this module under the message library's names and
// signatures; the library's own message copy and free reach them. The shorter forms below take a
// zero-terminated text or leave out the length result.
#pragma once

#include <osipparser2/osip_parser.h>

#include <cstddef>

extern "C" {
// Process-wide version text used for a start line when the message has none.
// (The message library's osip_protocol_version holds the same text.)

// Printing with or without Route headers; *length (when not null) receives the text length.
int osip_message_to_str_route(osip_message_t* msg, char** dest, int omit_route);
int osip_message_to_str_route_len(osip_message_t* msg, char** dest, std::size_t* length,
                                  int omit_route);
// Printing that never uses the cached text; binary bodies are written as they stand.
int osip_message_to_str2_route(osip_message_t* msg, char** dest, int omit_route);
int osip_message_to_str2_route_len(osip_message_t* msg, char** dest, std::size_t* length,
                                   int omit_route);
int osip_message_to_str2(osip_message_t* msg, char** dest);

// Length-aware parse of exactly length bytes (the datagram as received).
int osip_message_parse2(osip_message_t* msg, const char* buf, int length);

int osip_body_parse2(osip_body_t* body, const char* bytes, int length);
int osip_message_set_body2(osip_message_t* msg, const char* bytes, int length);

const char* osip_message_get_reason(int code);
int osip_start_line_write(const osip_message_t* msg, char** dest);
}

// Zero-terminated forms.
int osip_message_parse(osip_message_t* msg, const char* buf);
int osip_message_to_str(osip_message_t* msg, char** dest);
int osip_body_parse(osip_body_t* body, const char* text);
int osip_body_parse_mime(osip_body_t* body, const char* text);
int osip_body_to_str(const osip_body_t* body, char** dest);
int osip_message_set_body(osip_message_t* msg, const char* text);
int osip_message_set_body_mime(osip_message_t* msg, const char* text);

namespace sipstack {
// Line end search: the position after the first CR, LF or CR LF at or after start. -1 when the
// text ends first or the line end is followed by a space or tab (a folded line).
int find_next_crlf(const char* start, const char** end);
// Diagnostics of the parser (one line each, a peer can cause them) go to fn; none while fn is
// null, as it is at start.
using parse_log_fn = void (*)(const char* line);
void set_parse_log(parse_log_fn fn);
// Builds the message library's header-parser table once per process.
void ensure_parser_table();
}  // namespace sipstack
