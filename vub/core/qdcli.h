// The agent's client of qd's binary control protocol: its operations table.
#pragma once

struct qdcli;

// The client's operations, one slot each, in protocol order.
struct qdcli_ops {
    void (*release)(qdcli* client);
    int (*set_session_attr)(qdcli* client, int session, const char* name, const char* value);
};

struct qdcli {
    const qdcli_ops* ops = nullptr;
};
