/*
 * Turns TZif files and POSIX TZ rules into one table of offset changes, which SpanAt looks up by
 * binary search. RuleReader parses a rule, and ExpandRule writes out its two changes a year as UTC
 * instants; FromPosixRule builds a table from these alone, while FromTZif takes the file's
 * transitions first and appends the footer rule's changes. Load, FromTZ and Local choose the
 * source and hand it to these builders. A table must keep its times ascending and hold one more
 * offset than times, since SpanAt indexes without a check.
 */
#include "pkg/cron/zone.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

#include "pkg/cron/civil.h"
#include "pkg/fileutils/fileutils.h"

namespace zelk::pkg::cron {
namespace {

// Zone rules are expanded to cover every instant a nanosecond time point can hold (1677-2262).
constexpr int64_t kFirstYear = 1677;
constexpr int64_t kLastYear = 2263;
// Zone files are a few kilobytes; anything far larger is not one.
constexpr size_t kMaxZoneFile = 1 << 20;

// An empty TZDIR counts as unset; taken literally it would make callers build paths from the root,
// such as "/Europe/Berlin".
std::string ZoneDir() {
  const char* dir = std::getenv("TZDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/usr/share/zoneinfo");
}

// A database name stays inside the database: relative, no empty or ".." element.
bool IsDatabaseName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t pos = 0;
  // The bound is <= so that a trailing slash gets one more pass: for "Europe/" pos reaches 7, the
  // size, and the empty last part is refused.
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(pos, slash - pos);
    if (part.empty() || part == "." || part == "..") return false;
    pos = slash + 1;
  }
  return true;
}

// ---- POSIX TZ rules ----------------------------------------------------------------------------

struct RuleDate {
  enum Kind { kJulianNoLeap, kZeroBased, kMonthWeekDay } kind = kMonthWeekDay;
  int n = 0;  // Jn, n
  int month = 0, week = 0, weekday = 0;
};

struct PosixRule {
  int32_t std_offset = 0;  // seconds east of UTC
  bool has_dst = false;
  int32_t dst_offset = 0;
  RuleDate start, end;
  // 02:00 applies when the rule gives no "/time". A given time may be negative or exceed a day, up
  // to 167 hours either way, so a change can fall on another day than its date.
  int32_t start_time = 7200, end_time = 7200;  // local seconds after midnight
};

// Parses one rule from left to right with a cursor that is not moved back on failure, so a reader
// serves a single Read. It holds a view, and the text must outlive it.
class RuleReader {
 public:
  explicit RuleReader(std::string_view s) : s_(s) {}

  std::optional<PosixRule> Read() {
    PosixRule r;
    if (!Name()) return std::nullopt;
    auto std_west = Clock(24);
    if (!std_west) return std::nullopt;
    // POSIX counts hours west of UTC as positive, so the sign is turned: "CET-1" reads as -3600
    // and is stored as 3600.
    r.std_offset = -*std_west;
    if (Done()) return r;
    if (!Name()) return std::nullopt;
    r.has_dst = true;
    r.dst_offset = r.std_offset + 3600;
    if (!Done() && Peek() != ',') {
      auto dst_west = Clock(24);
      if (!dst_west) return std::nullopt;
      r.dst_offset = -*dst_west;
    }
    if (Done()) {
      // A DST name without rules follows the C library's default, the United States rules.
      r.start = RuleDate{RuleDate::kMonthWeekDay, 0, 3, 2, 0};
      r.end = RuleDate{RuleDate::kMonthWeekDay, 0, 11, 1, 0};
      return r;
    }
    if (!Eat(',') || !Date(&r.start)) return std::nullopt;
    if (Eat('/')) {
      auto t = Clock(167);
      if (!t) return std::nullopt;
      r.start_time = *t;
    }
    if (!Eat(',') || !Date(&r.end)) return std::nullopt;
    if (Eat('/')) {
      auto t = Clock(167);
      if (!t) return std::nullopt;
      r.end_time = *t;
    }
    if (!Done()) return std::nullopt;
    return r;
  }

 private:
  bool Done() const { return pos_ >= s_.size(); }
  char Peek() const { return Done() ? '\0' : s_[pos_]; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }

  // Skips an abbreviation without keeping it. The quoted form takes any characters up to '>',
  // which lets "<-03>3" carry a sign and digits; the plain form takes letters only. Both need at
  // least three characters.
  bool Name() {
    if (Eat('<')) {
      size_t close = s_.find('>', pos_);
      if (close == std::string_view::npos || close - pos_ < 3) return false;
      pos_ = close + 1;
      return true;
    }
    size_t begin = pos_;
    while (!Done() && ((Peek() >= 'A' && Peek() <= 'Z') || (Peek() >= 'a' && Peek() <= 'z'))) {
      ++pos_;
    }
    return pos_ - begin >= 3;
  }

  std::optional<int> Number(int max) {
    size_t begin = pos_;
    int v = 0;
    // Stopping at three digits keeps v at 999 or less, so it cannot overflow. A fourth digit stays
    // unread and makes the caller's next check fail.
    while (!Done() && Peek() >= '0' && Peek() <= '9' && pos_ - begin < 3) {
      v = v * 10 + (Peek() - '0');
      ++pos_;
    }
    if (pos_ == begin || v > max) return std::nullopt;
    return v;
  }

  // [+-]hh[:mm[:ss]] in seconds, hours up to `max_hours`.
  std::optional<int32_t> Clock(int max_hours) {
    // The sign covers the whole time, not just the hours: "-3:30" gives -(10800 + 1800) = -12600.
    int sign = 1;
    if (Eat('-')) {
      sign = -1;
    } else {
      Eat('+');
    }
    auto h = Number(max_hours);
    if (!h) return std::nullopt;
    int32_t secs = *h * 3600;
    if (Eat(':')) {
      auto m = Number(59);
      if (!m) return std::nullopt;
      secs += *m * 60;
      if (Eat(':')) {
        auto s = Number(59);
        if (!s) return std::nullopt;
        secs += *s;
      }
    }
    return sign * secs;
  }

  // Writes *d only on success. The letter picks the form, and a bare number is the zero-based one,
  // where 0 is January 1 and 365 is December 31 of a leap year.
  bool Date(RuleDate* d) {
    if (Eat('J')) {
      auto n = Number(365);
      if (!n || *n < 1) return false;
      *d = RuleDate{RuleDate::kJulianNoLeap, *n, 0, 0, 0};
      return true;
    }
    if (Eat('M')) {
      auto m = Number(12);
      if (!m || *m < 1 || !Eat('.')) return false;
      auto w = Number(5);
      if (!w || *w < 1 || !Eat('.')) return false;
      auto wd = Number(6);
      if (!wd) return false;
      *d = RuleDate{RuleDate::kMonthWeekDay, 0, *m, *w, *wd};
      return true;
    }
    auto n = Number(365);
    if (!n) return false;
    *d = RuleDate{RuleDate::kZeroBased, *n, 0, 0, 0};
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Days since 1970-01-01 of a rule date in year `y`.
int64_t RuleDay(const RuleDate& d, int64_t y) {
  int64_t jan1 = civil::DaysFromDate(y, 1, 1);
  switch (d.kind) {
    case RuleDate::kJulianNoLeap:
      // February 29 is never counted: day 60 is March 1 in every year.
      return jan1 + d.n - 1 + (civil::IsLeap(y) && d.n >= 60 ? 1 : 0);
    case RuleDate::kZeroBased:
      return jan1 + d.n;
    case RuleDate::kMonthWeekDay:
      break;
  }
  int64_t first = civil::DaysFromDate(y, d.month, 1);
  // Finds the first such weekday, then moves on by whole weeks; week 5 means the last one, so an
  // overshoot steps back. For M10.5.0 in 2024, October 1 is a Tuesday: 1 + 5 + 28 = 34, which
  // becomes 27. Adding 7 keeps the remainder from going negative.
  int day = 1 + (d.weekday - civil::Weekday(first) + 7) % 7 + (d.week - 1) * 7;
  while (day > civil::DaysInMonth(y, d.month)) day -= 7;
  return first + day - 1;
}

struct Change {
  int64_t at;
  int32_t offset;
};

// The changes a rule makes in the years [from, to], in time order.
std::vector<Change> ExpandRule(const PosixRule& r, int64_t from, int64_t to) {
  std::vector<Change> out;
  if (!r.has_dst) return out;
  for (int64_t y = from; y <= to; ++y) {
    // The start is given in standard time, the end in daylight time.
    Change start{RuleDay(r.start, y) * 86400 + r.start_time - r.std_offset, r.dst_offset};
    Change end{RuleDay(r.end, y) * 86400 + r.end_time - r.dst_offset, r.std_offset};
    // In the southern hemisphere daylight time ends in April and starts in October, so the pair is
    // swapped to keep the list ascending.
    if (end.at < start.at) std::swap(start, end);
    out.push_back(start);
    out.push_back(end);
  }
  return out;
}

int64_t YearOf(int64_t unix_seconds) {
  return civil::DateFromDays(civil::FloorDiv(unix_seconds, 86400)).year;
}

// ---- TZif files
// ----------------------------------------------------------------------------------

class Bytes {
 public:
  explicit Bytes(std::string_view d) : d_(d) {}
  // The readers below do not check bounds, so callers must ask here first. pos_ must not pass the
  // end, or this subtraction would wrap round to a huge size.
  bool Has(size_t n) const { return d_.size() - pos_ >= n; }
  void Skip(size_t n) { pos_ += n; }
  size_t pos() const { return pos_; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(d_[pos_++]);
    return v;
  }
  int64_t I64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(d_[pos_++]);
    return static_cast<int64_t>(v);
  }
  uint8_t U8() { return static_cast<uint8_t>(d_[pos_++]); }
  std::string_view Rest() const { return d_.substr(pos_); }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

struct Header {
  char version;
  uint32_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
};

std::optional<Header> ReadHeader(Bytes& b) {
  if (!b.Has(44)) return std::nullopt;
  Header h{};
  std::string_view magic = b.Rest().substr(0, 4);
  if (magic != "TZif") return std::nullopt;
  b.Skip(4);
  h.version = static_cast<char>(b.U8());
  b.Skip(15);
  h.isutcnt = b.U32();
  h.isstdcnt = b.U32();
  h.leapcnt = b.U32();
  h.timecnt = b.U32();
  h.typecnt = b.U32();
  h.charcnt = b.U32();
  // The caps bound the vectors FromTZif allocates from these counts. At least one type must exist
  // because type 0 is read unconditionally, and 256 is as many as a one-byte index can address.
  if (h.typecnt == 0 || h.timecnt > 100000 || h.typecnt > 256 || h.charcnt > 100000 ||
      h.leapcnt > 100000 || h.isutcnt > 256 || h.isstdcnt > 256) {
    return std::nullopt;
  }
  return h;
}

size_t BlockSize(const Header& h, size_t time_size) {
  return h.timecnt * time_size + h.timecnt + h.typecnt * 6 + h.charcnt +
         h.leapcnt * (time_size + 4) + h.isstdcnt + h.isutcnt;
}

}  // namespace

Location::Location() {
  static const std::shared_ptr<const Table> utc = [] {
    auto t = std::make_shared<Table>();
    t->name = "UTC";
    t->offsets = {0};
    return t;
  }();
  table_ = utc;
}

Location Location::UTC() { return Location(); }

const std::string& Location::Name() const { return table_->name; }

Location::Span Location::SpanAt(int64_t unix_seconds) const {
  const auto& times = table_->times;
  const auto& offsets = table_->offsets;
  // Counts the changes at or before the instant, which is also the index of the offset in force.
  // With times {100, 200}, instant 100 gives i = 1 and the span [100, 200), so a change takes
  // effect at its own second.
  size_t i = static_cast<size_t>(std::upper_bound(times.begin(), times.end(), unix_seconds) -
                                 times.begin());
  Span s;
  s.offset = offsets[i];
  s.start = i > 0 ? times[i - 1] : INT64_MIN;
  s.end = i < times.size() ? times[i] : INT64_MAX;
  s.prev_offset = i > 0 ? offsets[i - 1] : s.offset;
  return s;
}

Result<Location> Location::FromPosixRule(std::string_view rule) {
  auto r = RuleReader(rule).Read();
  if (!r) return Failf("invalid time zone rule \"{}\"", rule);
  auto t = std::make_shared<Table>();
  t->name = std::string(rule);
  auto changes = ExpandRule(*r, kFirstYear, kLastYear);
  // Before the first change, the offset the year's last change left in force.
  t->offsets.push_back(changes.empty() ? r->std_offset : changes.back().offset);
  for (const Change& c : changes) {
    // Dropping a change that keeps the offset makes a span last until the offset really differs.
    if (c.offset == t->offsets.back()) continue;
    t->times.push_back(c.at);
    t->offsets.push_back(c.offset);
  }
  return Location(std::move(t));
}

Result<Location> Location::FromTZif(std::string name, std::string_view data) {
  // Built up front because name is moved into the table below while later steps can still fail.
  const std::string bad_text = "invalid time zone file for " + name;
  auto bad = [&] { return Fail(bad_text); };
  Bytes b(data);
  auto h = ReadHeader(b);
  if (!h) return bad();
  size_t time_size = 4;
  if (h->version >= '2') {
    // Version 2 and later repeat the data with 64-bit times after the version 1 block.
    if (!b.Has(BlockSize(*h, 4))) return bad();
    b.Skip(BlockSize(*h, 4));
    h = ReadHeader(b);
    if (!h) return bad();
    time_size = 8;
  }
  // This one check covers the block's unchecked reads up to the footer.
  if (!b.Has(BlockSize(*h, time_size))) return bad();
  std::vector<int64_t> times(h->timecnt);
  for (auto& t : times) t = time_size == 8 ? b.I64() : static_cast<int32_t>(b.U32());
  std::vector<uint8_t> idx(h->timecnt);
  for (auto& i : idx) {
    i = b.U8();
    if (i >= h->typecnt) return bad();
  }
  std::vector<int32_t> type_offsets(h->typecnt);
  for (auto& o : type_offsets) {
    o = static_cast<int32_t>(b.U32());
    b.Skip(2);  // isdst, abbreviation index
  }
  b.Skip(h->charcnt + h->leapcnt * (time_size + 4) + h->isstdcnt + h->isutcnt);

  auto t = std::make_shared<Table>();
  t->name = std::move(name);
  t->offsets.push_back(type_offsets[0]);
  // Appends a change only if it is later than the last one kept and alters the offset; pushing to
  // both vectors keeps offsets one entry longer than times.
  auto add = [&](int64_t at, int32_t offset) {
    if (!t->times.empty() && at <= t->times.back()) return;
    if (offset == t->offsets.back()) return;
    t->times.push_back(at);
    t->offsets.push_back(offset);
  };
  for (size_t i = 0; i < times.size(); ++i) {
    if (i > 0 && times[i] <= times[i - 1]) return bad();
    add(times[i], type_offsets[idx[i]]);
  }

  if (time_size == 8) {
    std::string_view footer = b.Rest();
    if (!footer.empty() && footer.front() == '\n') {
      footer.remove_prefix(1);
      size_t nl = footer.find('\n');
      footer = footer.substr(0, nl == std::string_view::npos ? footer.size() : nl);
      if (!footer.empty()) {
        auto r = RuleReader(footer).Read();
        if (!r) return bad();
        int64_t last = times.empty() ? INT64_MIN : times.back();
        int64_t from = times.empty() ? kFirstYear : std::max(kFirstYear, YearOf(last));
        if (!r->has_dst) {
          if (times.empty()) t->offsets.back() = r->std_offset;
        } else {
          // Expansion begins in the year of the last transition, and changes up to that instant
          // are dropped. If a northern zone's file ends in October 2037, both 2037 changes are
          // skipped and the first one added is in spring 2038.
          for (const Change& c : ExpandRule(*r, from, kLastYear)) {
            if (c.at > last) add(c.at, c.offset);
          }
        }
      }
    }
  }
  return Location(std::move(t));
}

Result<Location> Location::Load(std::string_view name) {
  if (name == "UTC") return UTC();
  if (name == "Local") return Local();
  if (!IsDatabaseName(name)) return Failf("unknown time zone {}", name);
  std::string path = ZoneDir() + "/" + std::string(name);
  auto data = fileutils::ReadFile(path, kMaxZoneFile);
  if (!data) return Failf("unknown time zone {}", name);
  auto loc = FromTZif(std::string(name), *data);
  if (!loc) return Failf("unknown time zone {}", name);
  return loc;
}

Location Location::FromTZ(std::optional<std::string_view> tz) {
  auto from_file = [](const std::string& path) -> std::optional<Location> {
    auto data = fileutils::ReadFile(path, kMaxZoneFile);
    if (!data) return std::nullopt;
    auto loc = FromTZif("Local", *data);
    if (!loc) return std::nullopt;
    return *loc;
  };
  if (!tz) return from_file("/etc/localtime").value_or(UTC());
  std::string_view v = *tz;
  if (v.empty()) return UTC();
  if (v.front() == ':') v.remove_prefix(1);
  std::optional<Location> loc;
  if (!v.empty() && v.front() == '/') {
    loc = from_file(std::string(v));
  } else if (IsDatabaseName(v)) {
    loc = from_file(ZoneDir() + "/" + std::string(v));
  }
  // A file wins over a rule. "CET-1CEST,M3.5.0,M10.5.0/3" passes as a two-part file name because
  // of its slash, and is read as a rule once no such file is found.
  if (!loc) {
    if (auto rule = FromPosixRule(v)) loc = *rule;
  }
  return loc.value_or(UTC());
}

Location Location::Local() {
  // Initialised once, even with concurrent first calls; later changes to TZ have no effect.
  static const Location local = [] {
    const char* tz = std::getenv("TZ");
    return FromTZ(tz == nullptr ? std::nullopt : std::optional<std::string_view>(tz));
  }();
  return local;
}

}  // namespace zelk::pkg::cron
