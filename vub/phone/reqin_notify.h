// Readers of a received NOTIFY: its event kind and the message summary of a voice-mail NOTIFY.
#pragma once

#include <string>
#include <string_view>

#include "vub/sipstack/osip.h"

// 1 when the "Event" value begins "refer" (no case), 2 when it is "message-summary" (no case),
// -1 otherwise or without the header.
int notify_event_kind(const osip_message_t* msg);

// Messages waiting (-1 unknown, 0 no, 1 yes) and count of new voice messages (-1 unknown).
struct MwiSummary {
    int waiting = -1;
    int count = -1;
};
// Reads the summary body line by line (each ended by LF; a last line without LF is not read).
// A "Voice-Message" or "Voicemail" line gives the count and ends the reading.
MwiSummary mwi_summary_read(std::string_view text);
// The message-waiting word of a summary ("MWI1", "MWI", "MWI<n>" when mwi is set), prefixed by
// "LINE<line_prefix> " when line_prefix is 0 or more; empty when no word is due.
std::string mwi_word(const MwiSummary& s, bool mwi, int line_prefix);
