/*
 * Builds UI words and state text from the line's far party, its dialled number or values the
 * caller passes. Only line_show_call_state looks at gi_old_ui; the callers of the other two choose
 * the style.
 */
#include "vub/line/line_common.h"

#include <cstdio>

#include "vub/core/settings.h"
#include "vub/line/line_cdr.h"
#include "vub/line/line_ui.h"

void line_show_caller(line* l) {
    const std::string user = line_get_user_name(l);
    const int id = get_line_id(l);
    // Id and user are joined without a separator: id 2 and user "1001" give "#21001".
    std::string caller = id != -1 ? "#" + std::to_string(id) + user : user;
    if (caller.size() > 127) caller.resize(127);
    line_ui_cmdf(l, "ci(%s,%s)", caller.c_str(), line_get_display_name(l).c_str());
}

void line_show_connecting(line* l) {
    line_ui_cmd(l, "ss");
    const std::string word = "display CONNECTING " + l->dial_number;
    line_ui_cmd(l, word.substr(0, 127).c_str());
}

void line_show_call_state(line* l, const std::string& number, const std::string& name,
                          long duration, const char* text_end) {
    if (gi_old_ui == 0) {
        line_ui_cmdf(l, "callstate %s,%s,%ld", number.c_str(), name.c_str(), duration);
    } else if (gi_old_ui == 2) {
        // snprintf cuts to the size of state_text, so text_end is the first part lost.
        std::snprintf(l->state_text, sizeof l->state_text, "number: %s\nname: %s\nduration: %ld%s",
                      number.c_str(), name.c_str(), duration, text_end);
    }
}
