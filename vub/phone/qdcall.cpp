#include "vub/phone/qdcall.h"

int qdcli_call_create_session(qdcli* client, void* arg) {
    return client != nullptr ? client->create_session(arg) : -1;
}

int qdcli_call_close_session(qdcli* client, int session) {
    return client != nullptr ? client->close_session(session) : -1;
}

int qdcli_call_open_channel(qdcli* client, int session, const qdproto::channel_info& info,
                            void* result) {
    return client != nullptr ? client->open_channel(session, info, result) : -1;
}

int qdcli_call_close_channel(qdcli* client, int session, uint32_t channel) {
    return client != nullptr ? client->close_channel(session, channel) : -1;
}

int qdcli_call_set_channel_info(qdcli* client, int session, uint32_t channel,
                                const qdproto::channel_info& info) {
    return client != nullptr ? client->set_channel_info(session, channel, info) : -1;
}

int qdcli_call_set_channel_enable(qdcli* client, int session, uint32_t channel, int mode) {
    return client != nullptr ? client->set_channel_enable(session, channel, mode) : -1;
}

int qdcli_call_send_event(qdcli* client, const qdcli_event& request) {
    return client != nullptr ? client->send_event(request) : -1;
}
