// A line's end of the link to its UI peer: the socket, the greeting, the one way handlers send
// words (line_ui_cmd) and the words about calls waiting on the line.
#pragma once

#include <string>
#include <vector>

#include "vub/core/line_if.h"
#include "vub/core/object.h"

// A datagram socket (type 2) for the peer: connected to it when the peer is an IPv4 address with
// a port, otherwise an AF_UNIX socket bound to local (which is removed first). -1 on failure,
// also for a path that does not fit an AF_UNIX address.
int create_ui_socket(const char* peer, int type, const char* local);

// Opens the link, greets the peer ("RSIP" with the classic UI, the CCP/1.0 START-IN-PROGRESS
// state with the new UI, nothing with the old UI; no NUL) and registers the socket with the UI
// channel's callbacks. Without a UI peer path the line reads standard input. 0, or -1 when the
// socket cannot be made (the UI socket field is then -1).
int line_connect_ui(line* l, klist* socks);

// Queues the text and its NUL as one datagram for the line's UI peer. 0.
int line_ui_cmd(line* l, const char* text);
// printf-style form of line_ui_cmd, formatted in the shared scratch buffer.
int line_ui_cmdf(line* l, const char* format, ...) __attribute__((format(printf, 2, 3)));

// What the waiting-call words need to know of one call of the line's call list.
struct line_pending_call {
    int list_role = 0;       // 1 a waiting incoming call; anything else a call held here
    int account_number = 0;  // 1-based; 0 when the call has no account
    int contact_index = -1;  // 0-3; -1 when the call has no contact
    std::string user;        // remote user name
    std::string call_id;
};

// Tells the peer about the line's waiting calls (classic "SCRI"/"LED" words, the new UI's
// "pending:" line of the state text, the multi-account "LINE..." words). Returns 0.
int line_show_pending_call(line* l, const std::vector<line_pending_call>& calls);
// The same for the calls of the line's own call list.
int line_show_pending_call(line* l);
// The line back at rest: "idle" and the waiting calls (classic UI), the waiting calls (new UI),
// nothing (old UI).
void line_show_idle(line* l);
// The call could not be placed (rc of the INVITE, -2: no registered account): classic "ss",
// "display NOT REGISTERED" or "display LINE ERROR" and the busy tone; nothing in the other styles.
void line_show_invite_failed(line* l, int rc);
// What the waiting-call words take of the line's listed calls, in list order.
std::vector<line_pending_call> line_pending_calls(const line* l);
// The "LINE%d ..." word of one waiting call; 0.
int show_pending_call(const line_pending_call& call, line* l);
