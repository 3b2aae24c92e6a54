#include "vub/phone/parselog.h"

#include <string>

#include "vub/core/debuglimit.h"
#include "vub/sipstack/message.h"

namespace {

log_limiter g_parse_limiter(kParseLogBurst, kParseLogWindowMs);

void parse_log(const char* line) {
    if (debug <= 0 || line == nullptr) return;
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    kdebug_limited(g_parse_limiter, "%s", text.c_str());
}

}  // namespace

void parse_log_install() {
    sipstack::set_parse_log(&parse_log);
}
