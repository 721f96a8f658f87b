#include "pkg/timefmt/timefmt.h"

#include <ctime>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "pkg/value/value.h"

namespace zelk::pkg::timefmt {
namespace {

constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Broken {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
  int64_t nanos = 0;
  std::string zone_name;
};

// The C library reads the zone once, on the first local time, and keeps what it read; that first
// read is made here on one thread, so that threads that log their first entries at the same time
// find it complete.
void ReadZoneOnce() {
  static std::once_flag zone_read;
  std::call_once(zone_read, [] { tzset(); });
}

// The broken-down time of a whole second of the Unix epoch in `zone`.
Broken SplitSeconds(int64_t secs, Zone zone) {
  Broken b;
  std::time_t tt = static_cast<std::time_t>(secs);
  if (zone == Zone::kUTC) {
    gmtime_r(&tt, &b.tm);
    b.offset = 0;
    b.zone_name = "UTC";
  } else {
    ReadZoneOnce();
    localtime_r(&tt, &b.tm);
    b.offset = b.tm.tm_gmtoff;
    b.zone_name = b.tm.tm_zone != nullptr ? b.tm.tm_zone : "";
    if (b.zone_name.empty()) {
      // No abbreviation known: write the offset instead.
      long a = b.offset < 0 ? -b.offset : b.offset;
      b.zone_name = fmt::format("{}{:02}{:02}", b.offset < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    }
  }
  b.tm.tm_zone = nullptr;  // points into the C library's state; zone_name holds it
  return b;
}

Broken Split(TimePoint t, Zone zone) {
  if (IsZero(t)) {
    // 0001-01-01 00:00:00 UTC, a Monday.
    Broken b;
    b.tm.tm_year = 1 - 1900;
    b.tm.tm_mday = 1;
    b.tm.tm_wday = 1;
    b.zone_name = "UTC";
    return b;
  }
  auto ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  // Times come in runs of the same second (a batch of metrics, the entries of a busy log), and
  // the C library's conversion takes a process-wide lock: each thread keeps its last second.
  // The local zone's rule is part of the key, for a process that sets TZ anew.
  struct Last {
    bool set = false;
    int64_t secs = 0;
    long zone_offset = 0;
    const char* zone_names[2] = {nullptr, nullptr};
    Broken broken;
  };
  thread_local Last last[2];
  Last& l = last[zone == Zone::kUTC ? 1 : 0];
  long zone_offset = 0;
  const char* zone_names[2] = {nullptr, nullptr};
  if (zone == Zone::kLocal) {
    ReadZoneOnce();
    zone_offset = ::timezone;
    zone_names[0] = ::tzname[0];
    zone_names[1] = ::tzname[1];
  }
  if (!l.set || l.secs != secs || l.zone_offset != zone_offset ||
      l.zone_names[0] != zone_names[0] || l.zone_names[1] != zone_names[1]) {
    l.broken = SplitSeconds(secs, zone);
    l.secs = secs;
    l.zone_offset = zone_offset;
    l.zone_names[0] = zone_names[0];
    l.zone_names[1] = zone_names[1];
    l.set = true;
  }
  Broken b = l.broken;
  b.nanos = frac;
  return b;
}

char* Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// "Z", or the offset as ±hh:mm.
char* PutZone(char* p, long offset) {
  if (offset == 0) {
    *p++ = 'Z';
    return p;
  }
  *p++ = offset < 0 ? '-' : '+';
  long a = offset < 0 ? -offset : offset;
  p = Put2(p, static_cast<int>(a / 3600 % 100));
  *p++ = ':';
  return Put2(p, static_cast<int>((a / 60) % 60));
}

// "2006-01-02T15:04:05"; the years a TimePoint reaches (and the zero time's) have four digits.
char* PutDateTime(char* p, const std::tm& tm) {
  const int year = tm.tm_year + 1900;
  p = Put2(p, year / 100);
  p = Put2(p, year % 100);
  *p++ = '-';
  p = Put2(p, tm.tm_mon + 1);
  *p++ = '-';
  p = Put2(p, tm.tm_mday);
  *p++ = 'T';
  p = Put2(p, tm.tm_hour);
  *p++ = ':';
  p = Put2(p, tm.tm_min);
  *p++ = ':';
  return Put2(p, tm.tm_sec);
}

// The RFC 3339 reader. `layout` is only named in errors.
class Reader {
 public:
  Reader(std::string_view text, std::string_view layout)
      : text_(text), rest_(text), layout_(layout) {}

  Result<TimePoint> Read() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Number(4, "2006", year) || !Literal('-', "-") || !Number(2, "01", month) ||
        !Literal('-', "-") || !Number(2, "02", day) || !Literal('T', "T") ||
        !Number(2, "15", hour) || !Literal(':', ":") || !Number(2, "04", minute) ||
        !Literal(':', ":") || !Number(2, "05", second)) {
      return Fail(*error_);
    }
    if (month < 1 || month > 12) return RangeError("month");
    if (hour > 23) return RangeError("hour");
    if (minute > 59) return RangeError("minute");
    if (second > 59) return RangeError("second");

    int64_t nanos = 0;
    if (rest_.size() >= 2 && (rest_[0] == '.' || rest_[0] == ',') && IsDigit(rest_[1])) {
      size_t i = 1;
      int64_t scale = 100'000'000;
      for (; i < rest_.size() && IsDigit(rest_[i]); ++i) {
        nanos += (rest_[i] - '0') * scale;
        scale /= 10;
      }
      rest_.remove_prefix(i);
    }

    int64_t offset = 0;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || !IsDigit(rest_[1]) ||
          !IsDigit(rest_[2]) || rest_[3] != ':' || !IsDigit(rest_[4]) || !IsDigit(rest_[5])) {
        return Fail(CannotParse("Z07:00"));
      }
      int oh = (rest_[1] - '0') * 10 + (rest_[2] - '0');
      int om = (rest_[4] - '0') * 10 + (rest_[5] - '0');
      if (oh > 23) return RangeError("time zone offset hour");
      if (om > 59) return RangeError("time zone offset minute");
      offset = (oh * 3600 + om * 60) * (rest_[0] == '-' ? -1 : 1);
      rest_.remove_prefix(6);
    }
    if (!rest_.empty()) {
      return Failf("parsing time {}: extra text: {}", value::Quote(text_), value::Quote(rest_));
    }

    using namespace std::chrono;
    year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                       std::chrono::day(static_cast<unsigned>(day))};
    if (!ymd.ok()) return RangeError("day");
    int64_t secs = static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                   hour * 3600 + minute * 60 + second - offset;
    if (secs == kZeroTimeUnixSeconds && nanos == 0) return kZeroTime;
    int64_t total = 0;
    if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &total) ||
        __builtin_add_overflow(total, nanos, &total) ||
        total == kZeroTime.time_since_epoch().count()) {
      return Failf("parsing time {}: out of range", value::Quote(text_));
    }
    return TimePoint(nanoseconds(total));
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  Error CannotParse(std::string_view elem) const {
    return Errorf("parsing time {} as {}: cannot parse {} as {}", value::Quote(text_),
                  value::Quote(layout_), value::Quote(rest_), value::Quote(elem));
  }
  ::zelk::Unexpected RangeError(std::string_view what) const {
    return Failf("parsing time {}: {} out of range", value::Quote(text_), what);
  }
  bool Number(size_t digits, std::string_view elem, int& out) {
    if (rest_.size() < digits) {
      error_ = CannotParse(elem);
      return false;
    }
    int v = 0;
    for (size_t i = 0; i < digits; ++i) {
      if (!IsDigit(rest_[i])) {
        error_ = CannotParse(elem);
        return false;
      }
      v = v * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(digits);
    out = v;
    return true;
  }
  bool Literal(char c, std::string_view elem) {
    if (rest_.empty() || rest_[0] != c) {
      error_ = CannotParse(elem);
      return false;
    }
    rest_.remove_prefix(1);
    return true;
  }

  std::string_view text_;
  std::string_view rest_;
  std::string_view layout_;
  std::optional<Error> error_;
};

}  // namespace

std::string FormatRFC3339(TimePoint t, Zone zone) {
  Broken b = Split(t, zone);
  char buf[32];
  char* p = PutDateTime(buf, b.tm);
  p = PutZone(p, b.offset);
  return std::string(buf, p);
}

std::string FormatRFC3339Nano(TimePoint t, Zone zone) {
  std::string out;
  AppendRFC3339Nano(out, t, zone);
  return out;
}

void AppendRFC3339Nano(std::string& out, TimePoint t, Zone zone) {
  Broken b = Split(t, zone);
  char buf[48];
  char* p = PutDateTime(buf, b.tm);
  if (b.nanos != 0) {
    *p++ = '.';
    char* digits = p;
    int64_t n = b.nanos;
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    p = digits + 9;
    while (p[-1] == '0') --p;
  }
  p = PutZone(p, b.offset);
  out.append(buf, p);
}

std::string FormatRFC1123(TimePoint t, Zone zone) {
  Broken b = Split(t, zone);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}", kDays[b.tm.tm_wday], b.tm.tm_mday,
                     kMonths[b.tm.tm_mon], b.tm.tm_year + 1900, b.tm.tm_hour, b.tm.tm_min,
                     b.tm.tm_sec, b.zone_name);
}

std::string FormatStampMicro(TimePoint t, Zone zone) {
  Broken b = Split(t, zone);
  return fmt::format("{} {:>2} {:02}:{:02}:{:02}.{:06}", kMonths[b.tm.tm_mon], b.tm.tm_mday,
                     b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec, b.nanos / 1000);
}

Result<TimePoint> ParseRFC3339(std::string_view text) {
  return Reader(text, "2006-01-02T15:04:05Z07:00").Read();
}

Result<TimePoint> ParseRFC3339Nano(std::string_view text) {
  return Reader(text, "2006-01-02T15:04:05.999999999Z07:00").Read();
}

}  // namespace zelk::pkg::timefmt
