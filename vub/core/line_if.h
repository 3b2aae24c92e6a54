// What the agent core uses of a line: the fields of the line record that the UI channel, the qd
// watch connection and start-up read or write, and the services of the phone that UI words start.
// The line code owns the record and fills in the services.
#pragma once

#include <string>
#include <vector>

#include "vub/core/object.h"

class qdcli;
struct osip_rfc3264;
namespace qdproto {
struct media_gateway_info;
}

enum : int {
    LUE_HOOK_ON = 0,
    LUE_HOOK_OFF = 1,
    LUE_HOOK_FLASH = 2,
    LUE_HOLD = 3,
    LUE_TRANSFER = 4,
    LUE_BLIND_TRANSFER = 6,
    LUE_INPUT = 7,
    LUE_CONF = 8,
    LUE_LOGIN = 10,
    LUE_LOGOUT = 11,
    LUE_T38 = 12,
    LUE_DISPATCHING_KEEP_HOLD = 13,
    LUE_DISPATCHING_KEEP_REJECT = 14,
    LUE_DISPATCHING_KEEP_WAIT = 15,
    LUE_DISPATCHING_DROP_ANSWER = 16,
    LUE_DISPATCHING_HOLD_ANSWER = 17,
    LUE_RETRIEVE = 18,
    LUE_DND = 19,
    LUE_HW_FAIL = 20,
    LUE_HW_OK = 21,
};

struct line : obj_header {
    int number = 0;
    int state = 2;                 // LS_IDLE_ERROR
    void* current_call = nullptr;  // the call in progress
    // The line's other calls (waiting or held) and its call-transfer sessions; the phone's call
    // code gives them their types.
    std::vector<void*> calls;
    std::vector<void*> ct_sessions;
    std::string qd_addr;
    std::string ui_path;
    std::string ui_cli_path;
    int ui_fd = -1;
    std::string console_input;  // console mode: what came after the last complete line
    qdcli* client = nullptr;    // the line's qd media client
    int flash_index = 0;
    std::string input;
    std::string pending_dial;
    std::string rpid;
    int reject_code = 0;
    int t38 = 0;
    int hw_disabled = 0;
    // Kept by the line module (vub/line).
    void* account = nullptr;   // account of the current call
    int transfer_flag = 0;     // 1 while a transfer is set up, 2 after a conference REFER
    int ring_pattern = 0;      // from the incoming INVITE's alert information
    int qd_fd = -1;            // watch connection to qd, -1 while down
    int failure_status = 0;    // status of the last error answer to the line's INVITE
    osip_rfc3264* sdp_ctx = nullptr;
    std::string dial_number;      // dialled or target number
    std::string transfer_number;  // target typed while collecting a transfer number
    const qdproto::media_gateway_info* gw_info = nullptr;  // belongs to the media client
    char state_text[512] = {};    // lines for the next state report of the new UI
    int calls_made = 0;
    int reg_timeout_count = 0;
};

// Services that UI words start; each may be left null until its subsystem exists.
struct line_services {
    int (*alias_message)(line* l, const std::string& text) = nullptr;
    int (*alias_notify)(line* l, const std::string& text) = nullptr;
    int (*phonectl_with_info)(line* l, const std::string& text) = nullptr;
    // The media session slot of a call on the line's qd client.
    int (*call_media_session)(void* call) = nullptr;
    // Arms the line's qd reconnection on the timer list (1000 ms).
    void (*connect_qd_later)(line* l) = nullptr;
};
extern line_services g_line_services;
