#include "pkg/timefmt/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace zelk::pkg::timefmt {
namespace {

struct Broken {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
  int64_t nanos = 0;
};

Broken Split(TimePoint t, Zone zone) {
  auto ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  Broken b;
  b.nanos = frac;
  std::time_t tt = static_cast<std::time_t>(secs);
  if (zone == Zone::kUTC) {
    gmtime_r(&tt, &b.tm);
    b.offset = 0;
  } else {
    localtime_r(&tt, &b.tm);
    b.offset = b.tm.tm_gmtoff;
  }
  return b;
}

std::string ZoneText(long offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  long a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

std::string DateTime(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string FormatRFC3339(TimePoint t, Zone zone) {
  Broken b = Split(t, zone);
  return DateTime(b.tm) + ZoneText(b.offset);
}

std::string FormatRFC3339Nano(TimePoint t, Zone zone) {
  Broken b = Split(t, zone);
  std::string out = DateTime(b.tm);
  if (b.nanos != 0) {
    std::string f = fmt::format("{:09}", b.nanos);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out + ZoneText(b.offset);
}

}  // namespace zelk::pkg::timefmt
