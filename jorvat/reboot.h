// The reboot schedule: once a day at a set local time, or after a set number of minutes.
#pragma once
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

struct reboot_schedule {
    int mode = 0;  // 0 daily time, 1 interval
    uint8_t hour = 4;
    uint8_t minute = 0;
    uint32_t interval_ms = 0;  // first firing (mode 0: 70000), or the interval (mode 1)
};

inline constexpr uint32_t REBOOT_FIRST_MS = 70000;
inline constexpr uint32_t REBOOT_CHECK_MS = 25000;
inline constexpr int64_t REBOOT_MIN_MS = 3600000;

// The schedule of AUTO_REBOOT and REBOOT_TIME; nothing when AUTO_REBOOT is unset or "0".
std::optional<reboot_schedule> reboot_schedule_of(const std::optional<std::string>& auto_reboot,
                                                  const std::optional<std::string>& reboot_time);
// Whether a daily schedule is due at the local time t (a clock still at 1970 never is).
bool reboot_due(const reboot_schedule& s, const std::tm& t);
// Reads the schedule from the store and starts its timer.
void jorvat_auto_reboot_init();
// Starts the reboot program (REBOOT_PROG, default /sbin/reboot) in a child process; its pid, or
// -1 when no child could be made.
int jorvat_reboot();
// The reboot program's path.
const char* reboot_program();
