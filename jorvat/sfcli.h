// SIP-line objects: for each SIP line of vub, the object that is the line's UI peer (answering,
// dialling, hanging up, reporting the group's PTT state) and stands for the remote SIP party
// inside its talk group.
#pragma once
#include <string_view>

#include "framework/timer.h"
#include "jorvat/channel.h"
#include "jorvat/socklink.h"

struct auto_dial;

struct sfcli : channel_obj {
    callback* ui_link = nullptr;  // bound at "/tmp/.vubui%d", sends to "/tmp/.vubui_cli%d"
    unique_timer resend_timer;    // 2000 ms: the last PTT state report once more
    unique_timer active_timer;    // 60000 ms: bounds one local talk spell
    auto_dial* auto_dial_record = nullptr;
    int local_ptt = 0;  // 1 after "PTTOut" "ACTIVE", 2 after any other
    int keepalive_budget = 0;
    int registered = 0;  // 1 after "SVRD", 0 after "RSIP"
};

inline constexpr uint32_t SFCLI_RESEND_MS = 2000;
inline constexpr uint32_t SFCLI_ACTIVE_MS = 60000;

// Creates SIP line index with its links, group, qd unit and timers; null when memory runs out.
sfcli* sfcli_create(int index, int identifier);
// The UI link; 0, or -1.
int create_sfcli_callback(sfcli* line);
// Joins the group of SFCLI%d_GROUP (0 when unset, 4 and more count as 0); the group number.
int sfcli_register_group(sfcli* line);
// Creates the timers and enters IDLE.
void sfcli_start(sfcli* line);
// The UI link's handler.
void process_vub_info(void* line, std::string_view text);
void send_ptt_state(sfcli* line);
void resend_ptt_state(void* line);
void handle_SVRD_info(sfcli* line);
void handle_RSIP_info(sfcli* line);
void handle_ptt(sfcli* line, std::string_view text);
void handle_ptt2(sfcli* line, std::string_view text);
void handle_ptt3(sfcli* line, std::string_view text);
void set_watchdog_state(const char* text);
// The state label of the line (for logs and tests).
const char* sfcli_state(const sfcli* line);
