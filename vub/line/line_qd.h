// A line's link to its qd media gateway: the watch connection whose loss tells the line that qd
// went away, the media client made on every (re)connection with the gateway information it
// fetched, and the line's codec list built from that information.
#pragma once

#include <string>

#include "vub/core/ktimer.h"
#include "vub/core/line_if.h"

// The local name every line's AF_UNIX watch connection binds ("/tmp/.qd_cli0").
extern std::string gs_line_qd_watch_path;

// Arms line_connect_qd_timer for the line after 1000 ms on the timer list (a pending one is
// replaced). 0.
int line_connect_qd(line* l, ktimer* timers);
// Timer callback: connects the watch connection, replaces the media client, reads the gateway
// information and rebuilds the codec list. 0 when connected, 1 to try again after 1000 ms.
int line_connect_qd_timer(void* l);
// Rebuilds the line's offerable codecs from its gateway information: each qd format of an
// "audio" device that the codec map knows, once, in qd's order; then telephone-event with the
// RFC 2833 DTMF type. 0.
int line_media_init(line* l);
// Makes a lost watch connection arm the line's reconnection (the agent core's hook).
void line_qd_install();
