// The UI channel of a line: the receive, send and error callbacks of its datagram socket (or of
// standard input and output in console mode).
#pragma once

#include <string>

#include "vub/core/ksock.h"
#include "vub/core/line_if.h"

int ui_trans_recv(ksock* entry);
int ui_trans_send(ksock* entry);
int ui_trans_error(ksock* entry);
int process_dispatch(line* l, const char* text);
// Acts on one received UI text (newlines already handled); the body of ui_trans_recv.
int ui_process_text(line* l, const char* text);

// Opens the line's UI channel: without a UI path the line reads standard input; otherwise a
// datagram socket bound to ui_cli_path that greets the peer at ui_path ("RSIP" with the old UI 0,
// the CCP/1.0 START-IN-PROGRESS state with the new UI, nothing with the old UI 1; sent without a
// terminating NUL) and is registered with the UI callbacks. 0, or -1 after "socket create error!".
int ui_open(line* l, klist* socks);
// Queues text with its terminating NUL as one datagram to the line's UI peer: on the connected
// socket of an IPv4 peer, to the AF_UNIX address of a peer path, or straight to standard output
// in console mode. 0, or -1 when the line has no UI link or the datagram cannot be queued.
int ui_queue_text(line* l, klist* socks, const char* text);
// Whether a UI peer path names an IPv4 address with its port: the peer is then a UDP endpoint
// that the line's socket is connected to.
bool ui_ipv4_peer(const std::string& path);
