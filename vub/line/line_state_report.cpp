#include "vub/line/line_state_report.h"

#include <algorithm>
#include <cstring>

#include "vub/core/config.h"
#include "vub/core/scratch.h"
#include "vub/core/settings.h"
#include "vub/line/line_events.h"
#include "vub/line/line_ui.h"

namespace {
struct state_cmd {
    int state;
    const char* name;
};
const state_cmd line_state_cmd_array[] = {
    {LS_START_IN_PROGRESS, "START-IN-PROGRESS"},
    {LS_REGISTRY_FAIL, "REGISTRY-FAIL"},
    {LS_IDLE, "IDLE"},
    {LS_IDLE_ERROR, "IDLE-ERROR"},
    {LS_DIAL, "DIAL"},
    {LS_DIAL_ERROR, "DIAL-ERROR"},
    {LS_DIALING, "DIALING"},
    {LS_REMOTE_BUSY, "REMOTE-BUSY"},
    {LS_REMOTE_RINGING, "REMOTE-RINGING"},
    {LS_REMOTE_IN_PROG, "REMOTE-IN-PROG"},
    {LS_CONNECTED, "CONNECTED"},
    {LS_CALL_END, "CALL-END"},
    {LS_RINGING, "RINGING"},
    {LS_RETRIEVING, "RETRIEVING"},
    {LS_HOLDING, "HOLDING"},
    {LS_HELD, "HELD"},
    {LS_CT_DIAL, "CT-DIAL"},
    {LS_CT_WAITING, "CT-WAITING"},
    {LS_CONF_WAITING, "CONF-WAITING"},
    {LS_CT_FAILED, "CT-FAILED"},
    {LS_LOCAL_CONF, "LOCAL-CONF"},
    {LS_LOGOUT, "LOGOUT"},
    {-1, nullptr},
};
}  // namespace

const char* line_state_ui_name(int state) {
    for (const state_cmd* c = line_state_cmd_array; c->state != -1; ++c)
        if (c->state == state) return c->name;
    return "UNKNOWN";
}

int line_send_state(line* l) {
    if (gi_old_ui != 2 || l == nullptr) return 0;
    if (gs_buffer_init() != 0) return 0;
    char text[sizeof l->state_text];
    const size_t n = strnlen(l->state_text, sizeof l->state_text - 1);
    std::memcpy(text, l->state_text, n);
    text[n] = '\0';
    auto* buf = reinterpret_cast<char*>(gs_buffer);
    build_state_message(std::span<char>(buf, GS_BUFFER_SIZE), line_state_ui_name(l->state), text);
    std::memset(l->state_text, 0, sizeof l->state_text);
    line_ui_cmd(l, buf);
    return 0;
}

void line_state_text_append(line* l, const char* text) {
    const size_t cap = sizeof l->state_text - 1;
    const size_t have = strnlen(l->state_text, cap);
    const size_t add = std::min(std::strlen(text), cap - have);
    std::memcpy(l->state_text + have, text, add);
    l->state_text[have + add] = '\0';
}
