#include "jorvat/objs.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "framework/log.h"
#include "jorvat/broadcast.h"
#include "jorvat/earphone.h"
#include "jorvat/gsmchan.h"
#include "jorvat/radio.h"
#include "jorvat/recorder.h"
#include "jorvat/sfcli.h"
#include "jorvat/socklink.h"
#include "platform/syscfg/syscfg.h"

int roip_wm = 0;
int info_mode = 0;
int is_m_model = 1;

namespace {
std::vector<sfcli*> g_lines;

// A count beyond what qd has control units for is a configuration fault, not a request for
// thousands of sockets.
int bounded_count(const char* key, long count) {
    if (count >= 0 && count <= OBJ_COUNT_MAX) return static_cast<int>(count);
    DEBUG_LOG(2, "%s %ld: out of range 0-%d, %d taken", key, count, OBJ_COUNT_MAX,
              count < 0 ? 0 : OBJ_COUNT_MAX);
    return count < 0 ? 0 : OBJ_COUNT_MAX;
}
}  // namespace

void read_work_modes() {
    auto mode = getsyscfg("ROIP_WORK_MODE");
    roip_wm = mode && *mode == "PROXY" ? 1 : 0;
    auto info = getsyscfg("PTT_INFO_MODE");
    info_mode = info && !info->empty() ? std::atoi(info->c_str()) : 0;
}

obj_plan plan_objs() {
    obj_plan p;
    // A present but empty SFLINE gives no line; an empty PTT keeps 3.
    long sflines = store_number(getsyscfg("SFLINE"), 3);
    auto ptt = getsyscfg("PTT");
    long ptts = ptt && !ptt->empty() ? store_number(ptt, 3) : 3;
    p.sfcli_count = bounded_count("SFLINE", sflines);
    p.ptt_count = bounded_count("PTT", ptts);
    int id = 1 + p.sfcli_count;
    p.first_ptt_id = id;
    id += p.ptt_count;
    if (getsyscfg("EARPHONE") == "1") p.earphone_id = id++;
    p.gsm_id = id++;
    if (getsyscfg("RECORDER") == "1") {
        p.first_recorder_id = id;
        id += p.ptt_count;
    }
    p.next_id = id;
    if (p.ptt_count == 1 || p.sfcli_count <= p.ptt_count) p.m_model = 0;
    return p;
}

int create_objs() {
    obj_plan p = plan_objs();
    for (int i = 0; i < p.sfcli_count; ++i) {
        if (sfcli* line = sfcli_create(i, 1 + i)) g_lines.push_back(line);
    }
    // Radio channels, the earphone, the GSM channel and the recorders take their identifiers
    // (p.first_ptt_id onwards) whether or not their objects are made.
    for (int i = 0; i < p.ptt_count; ++i) ptt_create(i, p.first_ptt_id + i);
    if (p.earphone_id != 0) earp_create(p.earphone_id);
    gsm_module_create(p.gsm_id);
    if (p.first_recorder_id != 0) {
        for (int i = 0; i < p.ptt_count; ++i) recorder_create(i, p.first_recorder_id + i);
    }
    brocst_create();
    DEBUG_LOG(4, "radio channels from id %d, gsm id %d", p.first_ptt_id, p.gsm_id);
    is_m_model = p.m_model;
    return 0;
}

const std::vector<sfcli*>& sfcli_lines() {
    return g_lines;
}
