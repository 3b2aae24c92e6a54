// The fields every channel object of the trunk controller starts with, and the process-wide
// work-mode settings.
#pragma once
#include <string>

#include "jorvat/esm.h"

struct talk_group;
struct callback;

// Member types in a talk group.
enum : int {
    MEMBER_RADIO = 1,  // radio channel or earphone
    MEMBER_GSM = 2,
    MEMBER_SFCLI = 3,
    MEMBER_RECORDER = 4,
    MEMBER_BROCST = 5,
};

struct channel_obj : ata_state_machine {
    talk_group* group = nullptr;  // null when it belongs to none
    callback* qd_link = nullptr;  // control link to qd's media control unit
    int index = 0;                // position within its kind, from 0
    int group_slot = -1;          // the slot held in its group; -1 while it holds none
    int identifier = 0;           // from 1 in creation order; also the qd control unit's number
    int dsp_channel = 0;
    int group_number = 0;
    int ptt_in = 0;     // 1 while its own talk input is active
    std::string codec;  // the codec name sent to qd
};

// PTT information mode, PROXY work mode and the M model flag (see create_objs).
extern int roip_wm;
extern int info_mode;
extern int is_m_model;
