// The UI channel of a line: the receive, send and error callbacks of its datagram socket (or of
// standard input and output in console mode).
#pragma once

#include "vub/core/ksock.h"
#include "vub/core/line_if.h"

struct qdcli;

int ui_trans_recv(ksock* entry);
int ui_trans_send(ksock* entry);
int ui_trans_error(ksock* entry);
int process_dispatch(line* l, const char* text);
int qdcli_call_set_session_attr(qdcli* client, int session, const char* name, const char* value);
// Acts on one received UI text (newlines already handled); the body of ui_trans_recv.
int ui_process_text(line* l, const char* text);
