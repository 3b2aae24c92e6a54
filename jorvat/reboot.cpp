#include "jorvat/reboot.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "framework/log.h"
#include "framework/timer.h"
#include "platform/syscfg/syscfg.h"

namespace {
reboot_schedule g_schedule;
unique_timer g_timer;

void reboot_tick(void*) {
    timer* t = g_timer.get();
    stop_timer(t);
    if (g_schedule.mode == 1) {
        jorvat_reboot();
        return;
    }
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) != nullptr && reboot_due(g_schedule, local)) {
        jorvat_reboot();
        return;
    }
    set_timer_interval(t, REBOOT_CHECK_MS);
    start_timer(t, 0);
}
}  // namespace

std::optional<reboot_schedule> reboot_schedule_of(const std::optional<std::string>& auto_reboot,
                                                  const std::optional<std::string>& reboot_time) {
    if (!auto_reboot || *auto_reboot == "0") return std::nullopt;
    reboot_schedule s;
    if (reboot_time && !reboot_time->empty()) {
        const std::string& v = *reboot_time;
        if (auto colon = v.find(':'); colon != std::string::npos) {
            s.hour = static_cast<uint8_t>(std::atoi(v.substr(0, colon).c_str()));
            s.minute = static_cast<uint8_t>(std::atoi(v.c_str() + colon + 1));
        } else {
            s.mode = 1;
            // In 64 bits: a large count of minutes must not wrap to a short interval.
            int64_t ms = static_cast<int64_t>(std::atoi(v.c_str())) * 60000;
            if (ms < REBOOT_MIN_MS) ms = REBOOT_MIN_MS;
            if (ms > std::numeric_limits<uint32_t>::max())
                ms = std::numeric_limits<uint32_t>::max();
            s.interval_ms = static_cast<uint32_t>(ms);
        }
    }
    if (s.mode == 0) {
        if (s.hour > 23) s.hour = 4;
        if (s.minute > 59) s.minute = 0;
        s.interval_ms = REBOOT_FIRST_MS;
    }
    return s;
}

bool reboot_due(const reboot_schedule& s, const std::tm& t) {
    return t.tm_year + 1900 > 1970 && t.tm_hour == s.hour && t.tm_min == s.minute;
}

void jorvat_auto_reboot_init() {
    auto s = reboot_schedule_of(getsyscfg("AUTO_REBOOT"), getsyscfg("REBOOT_TIME"));
    if (!s) return;
    g_schedule = *s;
    g_timer.reset(create_timer(g_schedule.interval_ms, nullptr, reboot_tick));
    if (g_timer) start_timer(g_timer.get(), 0);
}

const char* reboot_program() {
    const char* p = std::getenv("REBOOT_PROG");
    return p != nullptr && *p != 0 ? p : "/sbin/reboot";
}

int jorvat_reboot() {
    DEBUG_LOG(4, "It is time to reboot!");
    const char* path = reboot_program();
    pid_t pid = fork();
    if (pid < 0) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    if (pid == 0) {
        // The child runs only the reboot program; it must not run the parent's exit handlers.
        char arg0[] = "reboot";
        char* const argv[] = {arg0, nullptr};
        execv(path, argv);
        _exit(0);
    }
    return static_cast<int>(pid);
}
