// Creation of the channel objects, in their fixed order and numbering.
#pragma once
#include <vector>

#include "jorvat/channel.h"

struct sfcli;

// The most SIP lines and the most radio channels taken from SFLINE and PTT: qd's control units.
inline constexpr int OBJ_COUNT_MAX = 19;

// Creates every channel object; returns 0.
int create_objs();
// The SIP lines made by create_objs, by index.
const std::vector<sfcli*>& sfcli_lines();
// Reads ROIP_WORK_MODE and PTT_INFO_MODE.
void read_work_modes();

// The identifiers create_objs hands out, and the M model flag that follows from the counts.
struct obj_plan {
    int sfcli_count = 0;
    int ptt_count = 0;
    int first_ptt_id = 0;
    int earphone_id = 0;  // 0 when there is no earphone
    int gsm_id = 0;
    int first_recorder_id = 0;  // 0 when there are no recorders
    int next_id = 0;
    int m_model = 1;
};
obj_plan plan_objs();
