#include "vub/line/line_words.h"

#include <span>

#include "vub/core/config.h"
#include "vub/core/scratch.h"
#include "vub/core/settings.h"
#include "vub/line/line_ui.h"

int line_send_cdr(line* l, bool incoming, int account, const char* number, const char* name,
                  long start, long duration) {
    if (number == nullptr) number = "";
    if (name == nullptr) name = "";
    if (gi_old_ui == 0) {
        const char* dir = incoming ? "I" : "O";
        if (account > 0)
            return line_ui_cmdf(l, LW_CDR_ACCOUNT, dir, account, number, name, start, duration);
        return line_ui_cmdf(l, LW_CDR, dir, number, name, start, duration);
    }
    if (gi_old_ui == 2) {
        if (gs_buffer_init() != 0) return 0;
        auto* buf = reinterpret_cast<char*>(gs_buffer);
        build_cdr(std::span<char>(buf, GS_BUFFER_SIZE), incoming ? "IN" : "OUT", number, name,
                  start, duration);
        return line_ui_cmd(l, buf);
    }
    return 0;
}
