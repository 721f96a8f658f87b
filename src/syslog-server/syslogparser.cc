/*
 * Turns the leading bytes of a syslog message into numbers, keeps message parts in a key-sorted
 * vector and converts between calendar fields and Unix seconds. The cursor readers clamp their
 * length to the buffer before they look at a byte, and return either a value or a shared error.
 * Calendar work goes through a day count: MakeTimestamp adds the clock fields and subtracts the
 * zone offset, while ToCivil adds the offset back and splits the sum. LogParts relies on its
 * entries staying sorted, since lookups are binary searches. The year cache is kept per thread.
 */
#include "syslog-server/syslogparser.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <stdexcept>

#include "pkg/chrono/chrono.h"

namespace zelk::syslog_server {
namespace {

Error Fixed(const char* text) { return Error(text).WithKind("syslog parser"); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Days since 1970-01-01 of a proleptic Gregorian date; any month and day roll over.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Bring the month into 1..12 first, carrying whole years.
  y += (m - 1) >= 0 ? (m - 1) / 12 : -((12 - m) / 12);
  // Month 0 becomes December of the year before. The year is adjusted first because that step
  // needs the raw month.
  m = ((m - 1) % 12 + 12) % 12 + 1;
  // Years are counted from March, which puts the leap day last, where it cannot shift the start of
  // another month.
  const int64_t yy = y - (m <= 2 ? 1 : 0);
  const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  const int64_t yoe = yy - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The day is added outside the month formula, so it may run past the month: 1 February 2023 is
  // day 337 of its March-based year, and 30 more days for the 31st land on 3 March. The constant
  // moves the origin from 1 March of year 0 to 1970-01-01.
  return era * 146097 + doe - 719468 + (d - 1);
}

// Inverse of DaysFromCivil, using the same March-based years in 400-year blocks of 146097 days.
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days, so the last day of a leap year is not counted into the
  // next one.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

// Rounds toward minus infinity where plain division rounds toward zero: second -1 falls on day -1
// with 86399 seconds left, not on day 0 with a negative rest.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// Entries may come in any order, and the last of several equal keys wins, since each goes through
// operator[].
LogParts::LogParts(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size() + kServerParts);
  for (const Entry& e : entries) (*this)[e.first] = e.second;
}

std::vector<LogParts::Entry>::iterator LogParts::LowerBound(std::string_view key) {
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const Entry& e, std::string_view k) { return e.first < k; });
}

// The reference holds only until the table changes again: an insertion or an erase may move the
// entries.
PartValue& LogParts::operator[](std::string_view key) {
  // Parsers write their parts in key order: those go to the end without a search.
  if (entries_.empty() || entries_.back().first < key) {
    return entries_.emplace_back(std::string(key), int64_t{0}).second;
  }
  auto it = LowerBound(key);
  // A key equal to the last one also gets here, so an existing part is found and not added twice.
  if (it == entries_.end() || it->first != key) {
    it = entries_.emplace(it, std::string(key), int64_t{0});
  }
  return it->second;
}

PartValue* LogParts::Find(std::string_view key) {
  auto it = LowerBound(key);
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

const PartValue* LogParts::Find(std::string_view key) const {
  // The other overload only searches, so casting const away modifies nothing.
  return const_cast<LogParts*>(this)->Find(key);
}

const PartValue& LogParts::at(std::string_view key) const {
  if (const PartValue* v = Find(key)) return *v;
  throw std::out_of_range("no syslog part " + std::string(key));
}

size_t LogParts::Bytes() const {
  // Capacity, not size, is counted, because reserved but unused entries take memory too.
  size_t n = entries_.capacity() * sizeof(Entry);
  const auto heap = [](const std::string& s) {
    // A capacity above that of an empty string means the text lives on the heap; the extra byte is
    // its terminator.
    return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
  };
  for (const auto& [key, value] : entries_) {
    n += heap(key);
    if (const auto* s = std::get_if<std::string>(&value)) n += heap(*s);
  }
  return n;
}

bool LogParts::Erase(std::string_view key) {
  auto it = LowerBound(key);
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

// There is no range check here: 999 gives facility 124 and severity 7.
Priority MakePriority(int p) { return Priority{p, Facility{p / 8}, Severity{p % 8}}; }

std::chrono::system_clock::time_point Timestamp::TimePoint() const {
  using std::chrono::system_clock;
  // The bounds are compared in whole seconds, before any conversion to clock ticks that could
  // overflow. The one-second margin leaves room for the nanoseconds added below.
  const int64_t max_s = std::chrono::duration_cast<std::chrono::seconds>(
                            system_clock::time_point::max().time_since_epoch())
                            .count() -
                        1;
  const int64_t min_s = std::chrono::duration_cast<std::chrono::seconds>(
                            system_clock::time_point::min().time_since_epoch())
                            .count() +
                        1;
  if (seconds >= max_s) return system_clock::time_point::max();
  if (seconds <= min_s) return system_clock::time_point::min();
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

bool IsLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // No day number from 1 up fits a length of 0, so a caller's day check also fails for a bad
  // month.
  if (month < 1 || month > 12) return 0;
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

Timestamp MakeTimestamp(int64_t year, int month, int day, int hour, int minute, int second,
                        int32_t nanos, int32_t offset) {
  const int64_t days = DaysFromCivil(year, month, day);
  Timestamp t;
  // The fields are wall-clock time in the zone, so the offset is subtracted to reach UTC. Widening
  // hour and minute first keeps the products in 64 bits.
  t.seconds = days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset;
  t.nanos = nanos;
  t.offset = offset;
  return t;
}

Civil ToCivil(const Timestamp& t) {
  Civil c;
  const int64_t local = t.seconds + t.offset;
  const int64_t days = FloorDiv(local, 86400);
  // Floor division keeps this within 0 to 86399 before 1970 as well, so the clock fields are not
  // negative.
  const int64_t rem = local - days * 86400;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = t.nanos;
  c.offset = t.offset;
  return c;
}

Timestamp NowRoundedToSecond() {
  const auto now = pkg::chrono::Now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  int64_t s = FloorDiv(ns, 1000000000);
  // Half a second or more rounds up: 1.5 s becomes 2 s.
  if (ns - s * 1000000000 >= 500000000) ++s;
  Timestamp t;
  t.seconds = s;
  t.nanos = 0;
  std::tm tm{};
  const time_t tt = static_cast<time_t>(s);
  // The offset is looked up for the rounded second; if the lookup fails it stays 0, which is UTC.
  if (localtime_r(&tt, &tm) != nullptr) t.offset = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

int64_t LocalYear() {
  // The C library's local time takes a process-wide lock; a year changes at most once a second.
  thread_local int64_t cached_second = INT64_MIN;
  thread_local int64_t cached_year = 1970;
  const int64_t s =
      std::chrono::duration_cast<std::chrono::seconds>(pkg::chrono::Now().time_since_epoch())
          .count();
  if (s == cached_second) return cached_year;
  const time_t tt = static_cast<time_t>(s);
  std::tm tm{};
  cached_year = localtime_r(&tt, &tm) != nullptr ? int64_t{tm.tm_year} + 1900 : 1970;
  cached_second = s;
  return cached_year;
}

std::string LocalHostname() {
  // The zeroed array is one byte longer than the size passed on, so even a cut-off name ends in a
  // null byte.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Each function makes its error on the first call and leaves it allocated, so the reference stays
// valid even while static objects are destroyed at exit.
#define ZELK_FIXED_ERROR(fn, text)                  \
  const Error& fn() {                               \
    static const Error* e = new Error(Fixed(text)); \
    return *e;                                      \
  }
ZELK_FIXED_ERROR(ErrPriorityEmpty, "Priority field empty")
ZELK_FIXED_ERROR(ErrPriorityNoStart, "No start char found for priority")
ZELK_FIXED_ERROR(ErrPriorityTooLong, "Priority field too long")
ZELK_FIXED_ERROR(ErrPriorityTooShort, "Priority field too short")
ZELK_FIXED_ERROR(ErrPriorityNonDigit, "Non digit found in priority")
ZELK_FIXED_ERROR(ErrPriorityNoEnd, "No end char found for priority")
ZELK_FIXED_ERROR(ErrVersionNotFound, "Can not find version")
ZELK_FIXED_ERROR(ErrEOL, "End of log line")
ZELK_FIXED_ERROR(ErrTimestampUnknownFormat, "Timestamp format unknown")
ZELK_FIXED_ERROR(ErrHostnameTooShort, "Hostname field too short")
ZELK_FIXED_ERROR(ErrInvalidTimeFormat, "Invalid time format")
ZELK_FIXED_ERROR(ErrYearInvalid, "Invalid year in timestamp")
ZELK_FIXED_ERROR(ErrMonthInvalid, "Invalid month in timestamp")
ZELK_FIXED_ERROR(ErrDayInvalid, "Invalid day in timestamp")
ZELK_FIXED_ERROR(ErrHourInvalid, "Invalid hour in timestamp")
ZELK_FIXED_ERROR(ErrMinuteInvalid, "Invalid minute in timestamp")
ZELK_FIXED_ERROR(ErrSecondInvalid, "Invalid second in timestamp")
ZELK_FIXED_ERROR(ErrSecFracInvalid, "Invalid fraction of second in timestamp")
ZELK_FIXED_ERROR(ErrTimeZoneInvalid, "Invalid time zone in timestamp")
ZELK_FIXED_ERROR(ErrInvalidAppName, "Invalid app name")
ZELK_FIXED_ERROR(ErrInvalidProcId, "Invalid proc ID")
ZELK_FIXED_ERROR(ErrInvalidMsgId, "Invalid msg ID")
ZELK_FIXED_ERROR(ErrNoStructuredData, "No structured data")
#undef ZELK_FIXED_ERROR

Result<Priority> ParsePriority(std::string_view buff, size_t* cursor, size_t l) {
  l = std::min(l, buff.size());
  if (l == 0) return Fail(ErrPriorityEmpty());
  if (*cursor >= l || buff[*cursor] != '<') return Fail(ErrPriorityNoStart());
  int pri = 0;
  for (size_t i = 1; i < l; ++i) {
    // The closing bracket must stand at index 4 or before, which allows three digits: "<999>"
    // passes and "<1234>" fails at index 5. The cursor moves only on success.
    if (i >= 5) return Fail(ErrPriorityTooLong());
    const char c = buff[i];
    if (c == '>') {
      if (i == 1) return Fail(ErrPriorityTooShort());
      *cursor = i + 1;
      return MakePriority(pri);
    }
    if (!IsDigit(c)) return Fail(ErrPriorityNonDigit());
    pri = pri * 10 + (c - '0');
  }
  return Fail(ErrPriorityNoEnd());
}

Result<int> ParseVersion(std::string_view buff, size_t* cursor, size_t l) {
  l = std::min(l, buff.size());
  if (*cursor >= l) return Fail(ErrVersionNotFound());
  // The byte is consumed even when it is not a digit.
  const char c = buff[(*cursor)++];
  return IsDigit(c) ? c - '0' : -1;
}

Result<int> Parse2Digits(std::string_view buff, size_t* cursor, size_t l, int min, int max,
                         const Error& e) {
  l = std::min(l, buff.size());
  // With fewer than two bytes left the cursor stays put; past this point it moves even if the
  // number is refused.
  if (*cursor >= l || l - *cursor < 2) return Fail(ErrEOL());
  const std::string_view two = buff.substr(*cursor, 2);
  *cursor += 2;
  int64_t v = 0;
  if (ParseSignedDecimal(two, &v) != NumberStatus::kOk || v < min || v > max) return Fail(e);
  return static_cast<int>(v);
}

NumberStatus ParseSignedDecimal(std::string_view text, int64_t* out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return NumberStatus::kSyntax;
  uint64_t v = 0;
  bool range = false;
  for (char c : text) {
    // The scan goes on after an overflow, so a later stray byte still makes the result kSyntax and
    // not kRange.
    if (!IsDigit(c)) return NumberStatus::kSyntax;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests whether v * 10 + d would exceed 64 bits without computing it.
    if (v > (UINT64_MAX - d) / 10) {
      range = true;
    } else {
      v = v * 10 + d;
    }
  }
  // The negative side reaches one further, to -2^63. Negating in unsigned arithmetic below handles
  // that value without signed overflow; on failure the output is left alone.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (range || v > limit) return NumberStatus::kRange;
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return NumberStatus::kOk;
}

}  // namespace zelk::syslog_server
