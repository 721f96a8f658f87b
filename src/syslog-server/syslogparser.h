// What both syslog message parsers share: the priority, the parts table a parser hands out, the
// time stamp of a message, the fixed parser errors and the cursor readers that walk a message.
//
//   size_t cursor = 0;
//   auto pri = ParsePriority(msg, &cursor, msg.size());   // "<34>..." -> P 34, F 4, S 2
//   if (!pri) ...pri.error().Text() is one of the fixed texts below...
//
// Every reader checks the cursor against the length it is given before it looks at a byte, so no
// input makes a parser read outside its message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::syslog_server {

struct Facility {
  int Value = 0;
};
struct Severity {
  int Value = 0;
};

// The PRI value and its two halves.
struct Priority {
  int P = 0;
  Facility F;
  Severity S;
};
Priority MakePriority(int p);

// A point in time with the fixed zone it was written in. The zero time (0001-01-01T00:00:00Z) is
// what a message without a time stamp carries; Unix seconds in 64 bits reach every year a
// message can write, so no date is cut to the range of a nanosecond clock.
struct Timestamp {
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t seconds = kZeroSeconds;                        // since the Unix epoch, UTC
  int32_t nanos = 0;                                     // 0 to 999999999
  int32_t offset = 0;                                    // of the zone, seconds east of UTC

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  // The same instant as a system clock time; times outside what it reaches are clamped.
  std::chrono::system_clock::time_point TimePoint() const;
  // Same instant (the zone does not matter).
  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.seconds == b.seconds && a.nanos == b.nanos;
  }
};

// The calendar fields of a time stamp in its own zone.
struct Civil {
  int64_t year = 1;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  int32_t offset = 0;
};
// From calendar fields in the zone of `offset`; a day past the month's end rolls over into the
// next month (31 February is 3 March, or 2 March in a leap year), as do the other fields.
Timestamp MakeTimestamp(int64_t year, int month, int day, int hour, int minute, int second,
                        int32_t nanos, int32_t offset);
Civil ToCivil(const Timestamp& t);
bool IsLeapYear(int64_t year);
int DaysInMonth(int64_t year, int month);
// The local clock's time rounded to the whole second, in the local zone.
Timestamp NowRoundedToSecond();
// The local clock's current year.
int64_t LocalYear();

// The value of one part: an integer, a text or a time stamp.
using PartValue = std::variant<int64_t, std::string, Timestamp>;
// The named parts of one message ("priority", "hostname", "timestamp", ...), kept sorted by key
// in one block: a message's dozen parts cost one allocation, not one per part.
//
//   parts["client"] = std::string("192.0.2.10:39001");
//   if (const auto* h = parts.Find("hostname")) ...std::get_if<std::string>(h)...
class LogParts {
 public:
  using Entry = std::pair<std::string, PartValue>;
  using const_iterator = std::vector<Entry>::const_iterator;

  LogParts() = default;
  LogParts(std::initializer_list<Entry> entries);
  // Room for the parts a server adds to a parser's ("client", "tls_peer", "raw_line").
  static constexpr size_t kServerParts = 3;

  // The part under `key`, made (as the integer 0) when missing.
  PartValue& operator[](std::string_view key);
  // The part under `key`, or nullptr.
  const PartValue* Find(std::string_view key) const;
  PartValue* Find(std::string_view key);
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // The part under `key`; throws std::out_of_range when missing (for tests).
  const PartValue& at(std::string_view key) const;
  bool Erase(std::string_view key);
  void Reserve(size_t n) { entries_.reserve(n); }
  // The memory the parts hold (their block and the texts beyond the short-string buffer), as
  // bounded queues count it.
  size_t Bytes() const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  friend bool operator==(const LogParts&, const LogParts&) = default;

 private:
  std::vector<Entry>::iterator LowerBound(std::string_view key);
  std::vector<Entry> entries_;
};

// The contract of a parser. A parser is made for one message, whose bytes must outlive it.
class LogParser {
 public:
  virtual ~LogParser() = default;
  // Reads the message; the error is one of the fixed parser errors.
  virtual Result<void> Parse() = 0;
  // The parts read; zero values where the parse did not get to them.
  virtual LogParts Dump() const = 0;
  // The zone of time stamps that carry none of their own, in seconds east of UTC.
  virtual void Location(int32_t offset_seconds) = 0;
};

// The fixed parser errors. Each is one shared error whose identity survives copies, so callers
// may test Is(err, ErrPriorityTooLong()) as well as compare texts.
const Error& ErrPriorityEmpty();
const Error& ErrPriorityNoStart();
const Error& ErrPriorityTooLong();
const Error& ErrPriorityTooShort();
const Error& ErrPriorityNonDigit();
const Error& ErrPriorityNoEnd();
const Error& ErrVersionNotFound();
const Error& ErrEOL();
const Error& ErrTimestampUnknownFormat();
const Error& ErrHostnameTooShort();
const Error& ErrInvalidTimeFormat();
const Error& ErrYearInvalid();
const Error& ErrMonthInvalid();
const Error& ErrDayInvalid();
const Error& ErrHourInvalid();
const Error& ErrMinuteInvalid();
const Error& ErrSecondInvalid();
const Error& ErrSecFracInvalid();
const Error& ErrTimeZoneInvalid();
const Error& ErrInvalidAppName();
const Error& ErrInvalidProcId();
const Error& ErrInvalidMsgId();
const Error& ErrNoStructuredData();

// Cursor readers: each reads `buff` at `*cursor`, never at or past `l`, and moves the cursor.
Result<Priority> ParsePriority(std::string_view buff, size_t* cursor, size_t l);
// A digit gives its value, any other byte -1; no byte left: -1 with ErrVersionNotFound.
Result<int> ParseVersion(std::string_view buff, size_t* cursor, size_t l);
// Two bytes as a signed decimal number from `min` to `max`; otherwise `e`.
Result<int> Parse2Digits(std::string_view buff, size_t* cursor, size_t l, int min, int max,
                         const Error& e);

// A signed decimal number as the whole of `text` ("+5", "-12"; no blanks).
enum class NumberStatus { kOk, kSyntax, kRange };
NumberStatus ParseSignedDecimal(std::string_view text, int64_t* out);

// The name of the machine, or empty when it cannot be had.
std::string LocalHostname();

}  // namespace zelk::syslog_server
