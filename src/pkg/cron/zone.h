// Location: a time zone read from the system's zone database (tzdata's TZif files) or from a POSIX
// TZ rule, reduced to what cron needs: the UTC offset in force at an instant and the span of time
// that offset lasts.
//
//   auto berlin = cron::Location::Load("Europe/Berlin");   // Result<Location>
//   cron::Location::Span s = berlin->SpanAt(unix_seconds);  // offset, and when it began and ends
//
// A Location is an immutable value that shares its table, so copies are cheap and any number of
// threads may use one at once. Nothing here reads or changes the process's TZ setting after the
// first call of Local(), and nothing calls tzset or localtime: the C library's zone state is
// process-wide and setting TZ while other threads read time is not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::pkg::cron {

class Location {
 public:
  // UTC.
  Location();

  static Location UTC();
  // The daemon's local zone, fixed at the first call: TZ as the C library reads it (unset: the
  // file /etc/localtime; empty: UTC; ":name" or "name": the zone file of that name below $TZDIR,
  // else /usr/share/zoneinfo, or an absolute file name; otherwise a POSIX rule such as
  // "CET-1CEST,M3.5.0,M10.5.0/3"). Anything that cannot be read gives UTC, as for the C library.
  static Location Local();
  // A zone of the database by name ("Europe/Berlin"; "UTC" and "Local" as above). Names that
  // are absolute or climb out of the database ("..") are refused. Error: "unknown time zone
  // <name>".
  static Result<Location> Load(std::string_view name);
  // A value of TZ read as Local() reads it (std::nullopt: TZ unset); never fails.
  static Location FromTZ(std::optional<std::string_view> tz);
  // A POSIX TZ rule: "EST5EDT,M3.2.0,M11.1.0", "<+0330>-3:30", "UTC0".
  static Result<Location> FromPosixRule(std::string_view rule);
  // The contents of a TZif file (versions 1 to 4); its footer rule covers the years after its last
  // transition.
  static Result<Location> FromTZif(std::string name, std::string_view data);

  const std::string& Name() const;

  // The offset in force at one instant and the half-open span [start, end) of UTC seconds it
  // lasts; start is INT64_MIN before the first change and end INT64_MAX after the last.
  // `prev_offset` is the offset before `start` (the same as `offset` when start is INT64_MIN).
  struct Span {
    int64_t start = 0;
    int64_t end = 0;
    int32_t offset = 0;
    int32_t prev_offset = 0;
  };
  Span SpanAt(int64_t unix_seconds) const;
  // Seconds east of UTC at that instant.
  int32_t OffsetAt(int64_t unix_seconds) const { return SpanAt(unix_seconds).offset; }

 private:
  struct Table {
    std::string name;
    // Instants (UTC seconds, ascending) at which the offset changes; offsets[i] holds before
    // times[i] and offsets[i + 1] from times[i] on, so offsets has one entry more than times.
    std::vector<int64_t> times;
    std::vector<int32_t> offsets;
  };
  explicit Location(std::shared_ptr<const Table> table) : table_(std::move(table)) {}
  std::shared_ptr<const Table> table_;
};

}  // namespace zelk::pkg::cron
