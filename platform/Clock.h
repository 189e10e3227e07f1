// Time as the program sees it: a 32-bit millisecond tick count and local
// date-times held as days since 1899-12-30 00:00 (fraction = time of day).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Monotonic milliseconds, truncated to 32 bits (wraps after 49.7 days).
uint32_t TickCount();

struct LocalTime {
  int year = 1899, month = 12, day = 30;  // month 1..12
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  int weekday = 6;                          // 0 = Sunday
};

// Current local time. Tests may shift the clock: when the environment
// variable KEST_CLOCK_FILE names a file, the whole seconds written in it are
// added to the real time (the file is read again on every call).
LocalTime LocalNow();
// The same instant in UTC (HTTP Date lines).
LocalTime UtcNow();

// Seconds since 1970-01-01 UTC, shifted like LocalNow.
int64_t UnixTime();

// Days since 1899-12-30 00:00 for a local time, and back.
double ToDateTime(const LocalTime& t);
LocalTime FromDateTime(double days);
inline double NowDateTime() { return ToDateTime(LocalNow()); }

// "yyyy-mm-dd hh:mm:ss" and "yyyy-mm-dd".
std::string FormatTimestamp(const LocalTime& t);
std::string FormatDate(const LocalTime& t);

void SleepMs(uint32_t ms);

}  // namespace platform
