#include "platform/Clock.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace platform {
namespace {

constexpr int64_t kMsPerDay = 86400000;
// 9999-12-31 as a day number; anything beyond is no date this program writes.
constexpr double kLastDay = 2958465.0;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

const int64_t kEpochDay = DaysFromCivil(1899, 12, 30);

// Seconds the test clock file asks to add; 0 when there is none.
int64_t ClockShiftSeconds() {
  const char* path = std::getenv("KEST_CLOCK_FILE");
  if (path == nullptr || *path == '\0') return 0;
  std::ifstream in(path);
  long long shift = 0;
  if (!(in >> shift)) return 0;
  return shift;
}

}  // namespace

uint32_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

namespace {

LocalTime Now(bool utc) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t seconds = ts.tv_sec + static_cast<time_t>(ClockShiftSeconds());
  tm parts{};
  if (utc) {
    gmtime_r(&seconds, &parts);
  } else {
    localtime_r(&seconds, &parts);
  }
  LocalTime t;
  t.year = parts.tm_year + 1900;
  t.month = parts.tm_mon + 1;
  t.day = parts.tm_mday;
  t.hour = parts.tm_hour;
  t.minute = parts.tm_min;
  t.second = parts.tm_sec > 59 ? 59 : parts.tm_sec;  // a leap second stays in its minute
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  t.weekday = parts.tm_wday;
  return t;
}

}  // namespace

int64_t UnixTime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) + ClockShiftSeconds();
}

LocalTime LocalNow() { return Now(false); }
LocalTime UtcNow() { return Now(true); }

// Before 1899-12-30 the integral part counts days backwards while the
// fraction still adds the time of day, so -1.25 is 1899-12-29 06:00.
double ToDateTime(const LocalTime& t) {
  const int64_t day = DaysFromCivil(t.year, t.month, t.day) - kEpochDay;
  const int64_t ms = ((static_cast<int64_t>(t.hour) * 60 + t.minute) * 60 + t.second) * 1000 + t.millisecond;
  const double fraction = static_cast<double>(ms) / kMsPerDay;
  return day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction;
}

// Values that are no date (NaN, infinities, beyond year 9999) give the
// zero date instead of undefined arithmetic: they may come from a file.
LocalTime FromDateTime(double days) {
  LocalTime t;
  if (!std::isfinite(days) || std::fabs(days) > kLastDay + 1) return t;
  int64_t day = static_cast<int64_t>(std::trunc(days));
  int64_t ms = std::llround(std::fabs(days - static_cast<double>(day)) * kMsPerDay);
  if (ms >= kMsPerDay) {  // rounding reached the next midnight
    ms -= kMsPerDay;
    day += days >= 0 ? 1 : -1;
  }
  CivilFromDays(day + kEpochDay, t.year, t.month, t.day);
  t.hour = static_cast<int>(ms / 3600000);
  t.minute = static_cast<int>(ms / 60000 % 60);
  t.second = static_cast<int>(ms / 1000 % 60);
  t.millisecond = static_cast<int>(ms % 1000);
  // 1899-12-30 was a Saturday.
  t.weekday = static_cast<int>(((day + 6) % 7 + 7) % 7);
  return t;
}

std::string FormatTimestamp(const LocalTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

std::string FormatDate(const LocalTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.year, t.month, t.day);
  return text;
}

void SleepMs(uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
