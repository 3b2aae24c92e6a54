// The client of qd's media control units: each channel object drives its unit with short text
// commands over a stream link, each framed by a 2-byte little-endian length; qd answers only with
// bare voice-activity reports.
#pragma once
#include <string_view>

#include "jorvat/channel.h"
#include "jorvat/socklink.h"

// Connects the object's link to "/tmp/.qd_cli%d" with its identifier; 0, or -1.
int create_qd_callback(channel_obj* object);
// The creation sequence: group, type, hw (when hw >= 0), codec of the group, then opt.
void qd_grouping(channel_obj* object, int group, const char* opt, const char* type, int hw);
// Sends one command on the link; nothing when link or command is null. The send result.
int emit_event_to_qd(callback* link, const char* command);
// The length (2 bytes, low first) then the text; bytes of the text sent, or -1.
int qdcli_send_packet(int fd, std::string_view text);
// The link's handler: reports that begin with "VAD" (any case).
void process_qd_info(void* object, std::string_view text);
// Posts "PTTIn" "ACTIVE" when value begins with '1', else "PTTIn" "INACTIVE".
void handle_vad(channel_obj* object, std::string_view value);
