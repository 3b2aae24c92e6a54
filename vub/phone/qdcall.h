// The call operations' way to a line's qd media client: each wrapper gives -1 without a client,
// else the client operation's result. (Session attributes go through
// qdcli_call_set_session_attr beside the client, which the UI's "dtmf" word uses as well.)
#pragma once

#include <cstdint>

#include "vub/core/qdcli.h"

int qdcli_call_create_session(qdcli* client, void* arg);
int qdcli_call_close_session(qdcli* client, int session);
int qdcli_call_open_channel(qdcli* client, int session, const qdproto::channel_info& info,
                            void* result);
int qdcli_call_close_channel(qdcli* client, int session, uint32_t channel);
int qdcli_call_set_channel_info(qdcli* client, int session, uint32_t channel,
                                const qdproto::channel_info& info);
int qdcli_call_set_channel_enable(qdcli* client, int session, uint32_t channel, int mode);
int qdcli_call_send_event(qdcli* client, const qdcli_event& request);
