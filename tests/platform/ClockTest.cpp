/*
 * Checks the conversions between LocalTime fields and a day count whose zero is midnight of
 * 1899-12-30, the text formats, the millisecond tick counter, and how a clock file named by
 * KEST_CLOCK_FILE shifts the current local time. At builds a LocalTime from its fields, and
 * ExpectSameMoment compares every field but weekday, which the tests check on their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/Clock.h"
#include "platform/Process.h"

namespace {

using platform::LocalTime;

LocalTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  LocalTime t;
  t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s, t.millisecond = ms;
  return t;
}

void ExpectSameMoment(const LocalTime& want, const LocalTime& got) {
  EXPECT_EQ(want.year, got.year);
  EXPECT_EQ(want.month, got.month);
  EXPECT_EQ(want.day, got.day);
  EXPECT_EQ(want.hour, got.hour);
  EXPECT_EQ(want.minute, got.minute);
  EXPECT_EQ(want.second, got.second);
  EXPECT_EQ(want.millisecond, got.millisecond);
}

TEST(DateTime, KnownValuesBothWays) {
  struct Row {
    LocalTime time;
    double days;
    int weekday;
  } rows[] = {
      {At(1899, 12, 30), 0.0, 6},
      {At(1899, 12, 31), 1.0, 0},
      {At(1900, 1, 1), 2.0, 1},
      {At(1900, 3, 1), 61.0, 4},  // 1900 is no leap year
      {At(2000, 1, 1), 36526.0, 6},
      {At(2000, 2, 29, 6), 36585.25, 2},
      {At(2026, 3, 14, 12), 46095.5, 6},
      {At(2026, 3, 14, 18), 46095.75, 6},
      {At(1899, 12, 29, 6), -1.25, 5},  // before the epoch the fraction still adds time
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.days);
    EXPECT_DOUBLE_EQ(row.days, platform::ToDateTime(row.time));
    LocalTime back = platform::FromDateTime(row.days);
    ExpectSameMoment(row.time, back);
    EXPECT_EQ(row.weekday, back.weekday);
  }
}

TEST(DateTime, RoundTripsToTheMillisecond) {
  const LocalTime samples[] = {
      At(2026, 12, 31, 23, 59, 59, 999), At(2024, 2, 29, 0, 0, 0, 1), At(1999, 12, 31, 23, 59, 59, 500),
      At(2038, 1, 19, 3, 14, 7, 999),    At(1900, 2, 28, 12, 0, 0, 0), At(9999, 12, 31, 23, 59, 59, 999),
  };
  for (const LocalTime& t : samples) {
    SCOPED_TRACE(platform::FormatTimestamp(t));
    ExpectSameMoment(t, platform::FromDateTime(platform::ToDateTime(t)));
  }
  // Every millisecond of one second near the end of a day.
  for (int ms = 0; ms < 1000; ++ms) {
    LocalTime t = At(2026, 6, 30, 23, 59, 58, ms);
    ASSERT_EQ(ms, platform::FromDateTime(platform::ToDateTime(t)).millisecond);
  }
}

// NaN, both infinities and magnitudes far outside any calendar all come back as the day-zero date.
TEST(DateTime, NoDateGivesTheEpoch) {
  for (double bad : {std::nan(""), double{INFINITY}, -double{INFINITY}, 1e300, -1e300}) {
    LocalTime t = platform::FromDateTime(bad);
    EXPECT_EQ(1899, t.year);
    EXPECT_EQ(30, t.day);
  }
}

TEST(DateTime, Formats) {
  LocalTime t = At(2026, 3, 4, 5, 6, 7, 890);
  EXPECT_EQ("2026-03-04 05:06:07", platform::FormatTimestamp(t));
  EXPECT_EQ("2026-03-04", platform::FormatDate(t));
}

TEST(Clock, TickCountAdvancesWithSleep) {
  uint32_t before = platform::TickCount();
  platform::SleepMs(30);
  uint32_t elapsed = platform::TickCount() - before;
  EXPECT_GE(elapsed, 30u);
  EXPECT_LT(elapsed, 5000u);
}

TEST(Clock, ClockFileShiftsLocalNow) {
  auto path = std::filesystem::temp_directory_path() / ("kest-clock-" + std::to_string(platform::CurrentPid()));
  {
    // The file holds a shift in seconds, and 172800 s is two days, so NowDateTime should move by
    // 2.0.
    std::ofstream(path) << "172800\n";  // two days
  }
  // Unset first so that real is measured with no shift, whatever the environment held.
  unsetenv("KEST_CLOCK_FILE");
  double real = platform::NowDateTime();
  setenv("KEST_CLOCK_FILE", path.c_str(), 1);
  double shifted = platform::NowDateTime();
  // Daylight saving may add or take an hour between the two local times.
  EXPECT_NEAR(2.0, shifted - real, 1.0 / 24 + 0.001);

  std::ofstream(path) << "-86400\n";  // read again on every call
  EXPECT_NEAR(-1.0, platform::NowDateTime() - real, 1.0 / 24 + 0.001);

  // No daylight-saving hour is allowed here, since with no file the result must be the real time
  // again.
  std::filesystem::remove(path);  // a missing file shifts nothing
  EXPECT_NEAR(0.0, platform::NowDateTime() - real, 0.001);
  unsetenv("KEST_CLOCK_FILE");
}

}  // namespace
