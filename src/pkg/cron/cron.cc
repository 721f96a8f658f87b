/*
 * Turns the text of a cron entry into bit masks, one per field, and searches them for the next
 * matching second. Parse trims the text, handles "@every" apart, replaces a descriptor by its six
 * fields and passes each field through ParseField; the resulting Spec is not changed afterwards.
 * Next works in whole seconds: it walks the zone's spans of constant offset, shifts each into
 * wall-clock seconds, lets FindWall search it and shifts the hit back. Clock changes between spans
 * are settled in Next, so FindWall knows nothing of zones.
 */
#include "pkg/cron/cron.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <climits>
#include <span>
#include <utility>
#include <vector>

#include "pkg/cron/civil.h"
#include "pkg/duration/duration.h"

namespace zelk::pkg::cron {

struct Schedule::Spec {
  std::string entry;
  Location zone;
  // Above 0 for "@every": the delay in whole seconds; the fields below are then unused.
  int64_t every = 0;
  // Bit n set: value n matches.
  uint64_t seconds = 0, minutes = 0, hours = 0, days = 0, months = 0, weekdays = 0;
  // A bare "*" or "?" in the day field: the other day field alone decides.
  bool days_star = false, weekdays_star = false;
  // Set when the hour mask holds all 24 values, however they were written; Next then leaves out
  // its special handling of clock changes.
  bool every_hour = false;
};

namespace {

constexpr int64_t kNanos = 1'000'000'000;
// The last whole second a nanosecond time point can hold.
constexpr int64_t kMaxSecond = INT64_MAX / kNanos;

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kDayNames = {"SUN", "MON", "TUE", "WED",
                                                       "THU", "FRI", "SAT"};

struct Field {
  std::string_view name;
  int min, max;
  // Names of the values from `min` on, in order; empty when the field has none.
  std::span<const std::string_view> names;
  bool question_allowed;
};

constexpr Field kSecond{"second", 0, 59, {}, false};
constexpr Field kMinute{"minute", 0, 59, {}, false};
constexpr Field kHour{"hour", 0, 23, {}, false};
constexpr Field kDayOfMonth{"day of month", 1, 31, {}, true};
const Field kMonth{"month", 1, 12, kMonthNames, false};
const Field kDayOfWeek{"day of week", 0, 6, kDayNames, true};

struct ParsedField {
  uint64_t mask = 0;
  bool star = false;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t begin = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > begin) out.push_back(s.substr(begin, i - begin));
  }
  return out;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number of at most nine digits (longer ones are out of any range anyway).
int64_t Digits(std::string_view s) {
  if (s.size() > 9) return INT64_MAX;
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// Reads a number or a name and checks its range. A name counts from the field's minimum by its
// place in the list: MAR is 1 + 2 = 3, TUE is 0 + 2 = 2. An overlong number comes back from Digits
// as INT64_MAX and fails the range check.
Result<int> Value(std::string_view s, const Field& f) {
  if (s.empty()) return Failf("{}: missing value", f.name);
  int64_t v;
  if (AllDigits(s)) {
    v = Digits(s);
  } else {
    auto it = std::find_if(f.names.begin(), f.names.end(),
                           [&](std::string_view n) { return EqualFold(n, s); });
    if (it == f.names.end()) return Failf("{}: unknown word \"{}\"", f.name, s);
    v = f.min + (it - f.names.begin());
  }
  if (v < f.min || v > f.max) {
    return Failf("{}: {} is out of range {}-{}", f.name, s, f.min, f.max);
  }
  return static_cast<int>(v);
}

Result<ParsedField> ParseField(std::string_view text, const Field& f) {
  ParsedField out;
  size_t pos = 0;
  // The bound includes the end of the text, so a trailing comma yields one more, empty item: for
  // "1," pos becomes 2, the size, and the list is refused.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (item.empty()) return Failf("{}: empty item in list \"{}\"", f.name, text);

    std::string_view range = item;
    int step = 1;
    bool stepped = false;
    if (size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      std::string_view s = item.substr(slash + 1);
      if (!AllDigits(s)) return Failf("{}: step must be a number in \"{}\"", f.name, item);
      int64_t n = Digits(s);
      if (n == 0) return Failf("{}: step must be above 0 in \"{}\"", f.name, item);
      // Capped at 64, wider than any field, so a huge step selects just the first value and the
      // loop below cannot overflow.
      step = static_cast<int>(std::min<int64_t>(n, 64));
      stepped = true;
    }

    int lo, hi;
    if (range == "*" || range == "?") {
      if (range == "?" && !f.question_allowed) {
        return Failf("{}: \"?\" is only allowed in the day-of-month and day-of-week fields",
                     f.name);
      }
      lo = f.min;
      hi = f.max;
      if (!stepped) out.star = true;
    } else if (size_t dash = range.find('-'); dash != std::string_view::npos) {
      auto a = Value(range.substr(0, dash), f);
      if (!a) return Unexpected(a.error());
      auto b = Value(range.substr(dash + 1), f);
      if (!b) return Unexpected(b.error());
      if (*a > *b) return Failf("{}: range {} is reversed", f.name, range);
      lo = *a;
      hi = *b;
    } else {
      auto a = Value(range, f);
      if (!a) return Unexpected(a.error());
      lo = *a;
      // "10/20" runs on to the field's maximum, so for minutes the loop below sets bits 10, 30 and
      // 50; a plain "10" sets one bit.
      hi = stepped ? f.max : *a;
    }
    for (int v = lo; v <= hi; v += step) out.mask |= uint64_t{1} << v;
  }
  return out;
}

// The lowest value >= `from` in `mask`, or 64 when none.
int NextBit(uint64_t mask, int from) {
  if (from >= 64) return 64;
  uint64_t rest = mask >> from;
  return rest == 0 ? 64 : from + std::countr_zero(rest);
}

bool Has(uint64_t mask, int v) { return (mask >> v & 1) != 0; }

// A starred field has all its bits set, so with a star the "and" leaves the decision to the other
// field. With two restricted fields one match is enough.
bool DayMatches(const Schedule::Spec& s, int day, int weekday) {
  bool d = Has(s.days, day), w = Has(s.weekdays, weekday);
  return s.days_star || s.weekdays_star ? d && w : d || w;
}

// The first wall-clock second in [from, until) that the fields match, counted in seconds from
// 1970-01-01T00:00:00 of the wall clock. Each step moves to the start of the next candidate
// month, day, hour, minute or second, so the search never walks second by second.
std::optional<int64_t> FindWall(const Schedule::Spec& s, int64_t from, int64_t until) {
  // Each pass returns or moves `from` forward. For "0 30 2 * * *" from 12:00:00, no allowed hour
  // is left that day, so it goes to midnight, then to 02:00, then to 02:30:00, where all fields
  // match.
  while (from < until) {
    int64_t days = civil::FloorDiv(from, 86400);
    int64_t midnight = days * 86400;
    int sod = static_cast<int>(from - midnight);
    civil::Date d = civil::DateFromDays(days);
    if (!Has(s.months, d.month)) {
      int m = NextBit(s.months, d.month + 1);
      // No allowed month is left this year: take the first one of the next year.
      from = m > 12 ? civil::DaysFromDate(d.year + 1, NextBit(s.months, 1), 1) * 86400
                    : civil::DaysFromDate(d.year, m, 1) * 86400;
      continue;
    }
    int last = civil::DaysInMonth(d.year, d.month);
    int day = d.day;
    int weekday = civil::Weekday(days);
    // The weekday moves along with the day, so the rest of the month is scanned without converting
    // each day to a date again.
    while (day <= last && !DayMatches(s, day, weekday)) {
      ++day;
      weekday = (weekday + 1) % 7;
    }
    if (day > last) {
      // December gives month 13, which DaysFromDate carries into January of the next year.
      from = civil::DaysFromDate(d.year, d.month + 1, 1) * 86400;
      continue;
    }
    if (day != d.day) {
      from = midnight + int64_t{day - d.day} * 86400;
      continue;
    }
    int h = sod / 3600, m = sod / 60 % 60, sec = sod % 60;
    if (!Has(s.hours, h)) {
      int n = NextBit(s.hours, h);
      // Counting from midnight clears the minutes and seconds, which must start from zero in a new
      // hour.
      from = n > 23 ? midnight + 86400 : midnight + n * 3600;
      continue;
    }
    if (!Has(s.minutes, m)) {
      int n = NextBit(s.minutes, m);
      from = n > 59 ? midnight + (h + 1) * 3600 : midnight + h * 3600 + n * 60;
      continue;
    }
    if (!Has(s.seconds, sec)) {
      int n = NextBit(s.seconds, sec);
      from = n > 59 ? midnight + h * 3600 + (m + 1) * 60 : midnight + h * 3600 + m * 60 + n;
      continue;
    }
    return from;
  }
  return std::nullopt;
}

std::optional<TimePoint> FromSeconds(int64_t s) {
  if (s > kMaxSecond) return std::nullopt;
  return TimePoint(std::chrono::seconds(s));
}

// Whether some month given has one of the days of month given (February counting 29).
bool DaysMeetMonths(const Schedule::Spec& s) {
  for (int m = 1; m <= 12; ++m) {
    if (!Has(s.months, m)) continue;
    // Bits 1 up to the month's length: for 30 days, 2^31 - 1 without bit 0. The year 2000 is a
    // leap year.
    uint64_t possible = ((uint64_t{1} << (civil::DaysInMonth(2000, m) + 1)) - 1) & ~uint64_t{1};
    if ((s.days & possible) != 0) return true;
  }
  return false;
}

struct Descriptor {
  std::string_view name, fields;
};
constexpr Descriptor kDescriptors[] = {
    {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
    {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
    {"@hourly", "0 0 * * * *"},
};

}  // namespace

std::optional<TimePoint> Schedule::Next(TimePoint after) const {
  const Spec& s = *spec_;
  // Rounds down, so a fraction never counts as the next second: 10.999 s gives 10, and the search
  // starts at 11, strictly after the argument.
  int64_t second = civil::FloorDiv(after.time_since_epoch().count(), kNanos);
  if (s.every > 0) {
    if (second > kMaxSecond - s.every) return std::nullopt;
    return FromSeconds(second + s.every);
  }
  // Wall-clock seconds reach a little past the last instant, whatever the zone's offset.
  constexpr int64_t kWallEnd = kMaxSecond + 2 * 86400;
  int64_t at = second + 1;
  while (at <= kMaxSecond) {
    Location::Span span = s.zone.SpanAt(at);
    int64_t off = span.offset, prev = span.prev_offset;
    int64_t from = at + off;
    int64_t until = span.end == INT64_MAX ? kWallEnd : std::min(kWallEnd, span.end + off);
    if (span.start != INT64_MIN && !s.every_hour) {
      // The clock went forward at span.start: a fixed time in the skipped wall-clock stretch
      // fires at the first instant after it.
      if (prev < off && at == span.start && FindWall(s, span.start + prev, span.start + off)) {
        return FromSeconds(span.start);
      }
      // The clock went back: the repeated wall-clock stretch already had its firings.
      if (prev > off) from = std::max(from, span.start + prev);
    }
    if (auto wall = FindWall(s, from, until)) return FromSeconds(*wall - off);
    if (span.end == INT64_MAX) return std::nullopt;
    // Nothing in this span. Going on from the exact first second of the next one is what lets the
    // gap test above see at == span.start.
    at = span.end;
  }
  return std::nullopt;
}

const std::string& Schedule::Entry() const { return spec_->entry; }
const Location& Schedule::Zone() const { return spec_->zone; }

Result<Schedule> Parse(std::string_view entry, Location zone) {
  auto fail = [&](const Error& reason) {
    return Fail(
        Error::Wrap(fmt::format("invalid cron entry \"{}\": {}", entry, reason.Text()), reason));
  };
  auto spec = std::make_shared<Schedule::Spec>();
  spec->entry = std::string(entry);
  spec->zone = std::move(zone);

  std::string_view text = Trim(entry);
  if (!text.empty() && text.front() == '@') {
    constexpr std::string_view kEvery = "@every";
    // A blank or the end must follow, or "@everyday" would be read as "@every" with the duration
    // "day".
    if (text.starts_with(kEvery) &&
        (text.size() == kEvery.size() || IsBlank(text[kEvery.size()]))) {
      std::string_view d = Trim(text.substr(kEvery.size()));
      if (d.empty()) return fail(Error("@every needs a positive duration"));
      auto nanos = duration::Parse(d);
      if (!nanos) return fail(nanos.error());
      if (*nanos <= 0) return fail(Error("@every needs a positive duration"));
      // Whole seconds, rounded down but never to 0, because 0 marks an entry made of fields: 2.7 s
      // gives 2, 500 ms gives 1.
      spec->every = std::max<int64_t>(1, *nanos / kNanos);
      return Schedule(std::move(spec));
    }
    auto it = std::find_if(std::begin(kDescriptors), std::end(kDescriptors),
                           [&](const Descriptor& d) { return d.name == text; });
    if (it == std::end(kDescriptors)) return fail(Errorf("unknown descriptor \"{}\"", text));
    text = it->fields;
  }

  auto fields = SplitBlanks(text);
  if (fields.size() != 5 && fields.size() != 6) {
    return fail(Errorf("expected 5 or 6 fields, found {}", fields.size()));
  }
  // The bare star leaves the day of month as the sole day rule.
  if (fields.size() == 5) fields.push_back("*");
  const Field* kinds[] = {&kSecond, &kMinute, &kHour, &kDayOfMonth, &kMonth, &kDayOfWeek};
  ParsedField parsed[6];
  for (size_t i = 0; i < 6; ++i) {
    auto f = ParseField(fields[i], *kinds[i]);
    if (!f) return fail(f.error());
    parsed[i] = *f;
  }
  spec->seconds = parsed[0].mask;
  spec->minutes = parsed[1].mask;
  spec->hours = parsed[2].mask;
  spec->days = parsed[3].mask;
  spec->months = parsed[4].mask;
  spec->weekdays = parsed[5].mask;
  spec->days_star = parsed[3].star;
  spec->weekdays_star = parsed[5].star;
  spec->every_hour = spec->hours == (uint64_t{1} << 24) - 1;
  // Days of month alone decide when the day of week is free; then they must exist in a month.
  if (spec->weekdays_star && !spec->days_star && !DaysMeetMonths(*spec)) {
    return fail(Error("it never fires: no month given has the days of month given"));
  }
  return Schedule(std::move(spec));
}

}  // namespace zelk::pkg::cron
