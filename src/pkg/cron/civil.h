// Calendar arithmetic on the proleptic Gregorian calendar, in days since 1970-01-01, for the zone
// rules and the cron search. Shared by the two files of this folder only.
#pragma once

#include <cstdint>

namespace zelk::pkg::cron::civil {

struct Date {
  int64_t year;
  int month;  // 1-12
  int day;    // 1-31
};

constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

constexpr bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr int DaysInMonth(int64_t y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the given date; the month may run past 12, as in (y, 13, 1).
constexpr int64_t DaysFromDate(int64_t y, int m, int d) {
  y += (m - 1) / 12;
  m = (m - 1) % 12 + 1;
  // Years counted from March, so the leap day falls at the end of each counted year.
  if (m <= 2) --y;
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t mp = (m + 9) % 12;
  int64_t doy = (153 * mp + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr Date DateFromDays(int64_t days) {
  days += 719468;
  int64_t era = FloorDiv(days, 146097);
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Date{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// 0 = Sunday.
constexpr int Weekday(int64_t days) { return static_cast<int>(((days % 7) + 11) % 7); }

static_assert(DaysFromDate(1970, 1, 1) == 0);
static_assert(DaysFromDate(2000, 3, 1) == 11017);
static_assert(DateFromDays(11017).month == 3);
static_assert(Weekday(0) == 4);  // a Thursday

}  // namespace zelk::pkg::cron::civil
