#include "vub/core/spam.h"

#include <regex.h>

#include "vub/core/debug.h"
#include "vub/core/settings.h"

const char kSpamPattern[] =
    "486 *[Dd][Oo] *[Nn][Oo][Tt] *[Dd][Ii][Ss][Tt][Uu][Rr][Bb].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn]"
    "[Tt].*RTC/1.2.*[Ss][Ee][Rr][Vv][Ee][Rr].*SJLabs-SJPhone/1.0|[Cc][Aa][Nn][Cc][Ee][Ll].*[Uu]"
    "[Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt].*RTC/1.2.*[Ss][Ee][Rr][Vv][Ee][Rr].*SJLabs-SJPhone/1.0|"
    "[Bb][Yy][Ee].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt].*RTC/1.2";

namespace {

// Without REG_NEWLINE '.' matches line ends, which the pattern needs to join a start line with
// the headers after it.
struct SpamRegex {
    regex_t re{};
    bool set = false;
    ~SpamRegex() { clear(); }
    void clear() {
        if (set) regfree(&re);
        set = false;
    }
};

SpamRegex g_spam;

}  // namespace

bool spam_compile() {
    g_spam.clear();
    const char* pattern = gs_spam_pattern.empty() ? kSpamPattern : gs_spam_pattern.c_str();
    g_spam.set = regcomp(&g_spam.re, pattern, REG_EXTENDED | REG_NOSUB) == 0;
    if (!g_spam.set) {
        kdebug("compile spam pattern error");
        gi_spam_filter = 0;
    }
    return g_spam.set;
}

bool spam_match(const char* text) {
    return g_spam.set && text != nullptr && regexec(&g_spam.re, text, 0, nullptr, 0) == 0;
}
