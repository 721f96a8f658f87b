/*
 * Reads one BSD syslog message from left to right over a shared cursor_ and keeps the pieces as
 * views into buff_. Parse sets the order: priority, time stamp, host name, tag, content, each step
 * leaving the cursor where the next one begins. A missing priority or an unknown time stamp falls
 * back to defaults, while a missing host name after a good time stamp returns an error before any
 * part is stored. Dump copies the pieces into strings of their own.
 */
#include "syslog-server/rfc3164.h"

#include <cctype>

namespace zelk::syslog_server::rfc3164 {
namespace {

constexpr size_t kBSDWidth = 15;      // "Jan _2 15:04:05"
constexpr size_t kRFC3339Width = 25;  // "2006-01-02T15:04:05-07:00"

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `n` digits at text[pos].
bool Digits(std::string_view text, size_t pos, size_t n, int* out) {
  // A text that is too short fails before any byte is read, and *out is written only once all n
  // digits are good.
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!Digit(text[i])) return false;
    v = v * 10 + (text[i] - '0');
  }
  *out = v;
  return true;
}

// "15:04:05" at text[pos], each field in range.
bool TimeOfDay(std::string_view text, size_t pos, int* h, int* m, int* s) {
  // The separators at pos + 2 and pos + 5 are read without a length test of their own, so the text
  // must reach past them. Both callers pass a full window of 15 or 25 bytes.
  return Digits(text, pos, 2, h) && *h <= 23 && text[pos + 2] == ':' &&
         Digits(text, pos + 3, 2, m) && *m <= 59 && text[pos + 5] == ':' &&
         Digits(text, pos + 6, 2, s) && *s <= 59;
}

// Gives 1 to 12 for a month name in any letter case and 0 for no match. abbr must hold at least
// three bytes.
int Month(std::string_view abbr) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i) {
    bool same = true;
    for (size_t k = 0; k < 3; ++k) {
      // std::tolower is undefined for a negative char other than EOF, hence the cast for bytes
      // above 127.
      same = same && std::tolower(static_cast<unsigned char>(abbr[k])) == kMonths[i][k];
    }
    if (same) return i + 1;
  }
  return 0;
}

// A time stamp without a year of its own is of year 0 until it takes the current year, keeping
// its calendar fields (29 February then rolls over to 1 March in a common year).
Timestamp WithYear(int64_t year, int month, int day, int h, int m, int s, int32_t nanos,
                   int32_t offset) {
  if (year == 0) year = LocalYear();
  return MakeTimestamp(year, month, day, h, m, s, nanos, offset);
}

}  // namespace

bool Parser::ParseBSD(std::string_view t, Timestamp* ts) const {
  const int month = Month(t.substr(0, 3));
  if (month == 0 || t[3] != ' ') return false;
  int day = 0;
  // A one-digit day is padded with a space: "Oct  1" takes its digit from t[5], "Oct 11" takes two
  // from t[4].
  if (t[4] == ' ') {
    if (!Digits(t, 5, 1, &day)) return false;
  } else if (!Digits(t, 4, 2, &day)) {
    return false;
  }
  // The year is not known yet: the day must exist in some year (29 February does).
  if (day < 1 || day > DaysInMonth(0, month) || t[6] != ' ') return false;
  int h = 0, m = 0, s = 0;
  if (!TimeOfDay(t, 7, &h, &m, &s)) return false;
  *ts = WithYear(0, month, day, h, m, s, 0, offset_);
  return true;
}

bool Parser::ParseRFC3339(std::string_view t, Timestamp* ts) const {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!Digits(t, 0, 4, &y) || t[4] != '-' || !Digits(t, 5, 2, &mo) || t[7] != '-' ||
      !Digits(t, 8, 2, &d) || t[10] != 'T' || !TimeOfDay(t, 11, &h, &mi, &s)) {
    return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo)) return false;
  size_t pos = 19;
  int32_t nanos = 0;
  if (t[pos] == '.' || t[pos] == ',') {
    ++pos;
    const size_t start = pos;
    // Each digit is worth a tenth of the one before it: .1234 adds 100000000, 20000000, 3000000
    // and 400000, giving 123400000 nanoseconds.
    int64_t scale = 100000000;
    while (pos < t.size() && Digit(t[pos])) {
      nanos += static_cast<int32_t>((t[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return false;
  }
  int32_t offset = 0;
  // The zone has to take up the rest of the window exactly: an offset of six bytes right after the
  // seconds, or "Z" after four fraction digits.
  const std::string_view zone = t.substr(pos);
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int zh = 0, zm = 0;
    if (!Digits(zone, 1, 2, &zh) || !Digits(zone, 4, 2, &zm) || zh > 23 || zm > 59) return false;
    offset = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return false;
  }
  *ts = WithYear(y, mo, d, h, mi, s, nanos, offset);
  return true;
}

Result<void> Parser::ParseTimestamp(Timestamp* ts) {
  // The test keeps the unsigned subtraction from wrapping to a huge length.
  const size_t left = cursor_ < l_ ? l_ - cursor_ : 0;
  const bool rfc3339_first = left > 0 && buff_[cursor_] >= '1' && buff_[cursor_] <= '8';
  for (int i = 0; i < 2; ++i) {
    // The first pass tries the likelier form and the second the other one, so "0000-10-11T..." is
    // still read, after the BSD form has refused it.
    const bool rfc3339 = (i == 0) == rfc3339_first;
    const size_t width = rfc3339 ? kRFC3339Width : kBSDWidth;
    // Text too short for the wider form may still hold the 15 bytes of the other.
    if (left < width) continue;
    const std::string_view text = buff_.substr(cursor_, width);
    if (rfc3339 ? ParseRFC3339(text, ts) : ParseBSD(text, ts)) {
      cursor_ += width;
      if (cursor_ < l_ && buff_[cursor_] == ' ') ++cursor_;
      return {};
    }
  }
  return Fail(ErrTimestampUnknownFormat());
}

Result<void> Parser::ParseHostname(std::string_view* hostname, bool* local) {
  if (cursor_ >= l_) return Fail(ErrHostnameTooShort());
  const size_t from = cursor_;
  while (cursor_ < l_ && buff_[cursor_] != ' ') ++cursor_;
  *hostname = buff_.substr(from, cursor_ - from);
  *local = !hostname->empty() && hostname->back() == ':';
  if (*local) {
    // A tag where the host name would be: the sender wrote none, so this machine received it.
    cursor_ = from - 1;
    *hostname = {};
  }
  return {};
}

std::string_view Parser::ParseTag() {
  if (cursor_ >= l_) return "";
  size_t end_of_tag = std::string_view::npos;
  size_t bracket = std::string_view::npos;
  // The tag stops at the last "[" before the first ":" or space, so "sshd[42]:" gives "sshd". With
  // neither ":" nor space the cursor stays put and the text becomes content.
  for (size_t i = cursor_; i < l_; ++i) {
    const char c = buff_[i];
    if (c == ':' || c == ' ') {
      end_of_tag = i;
      break;
    }
    if (c == '[') bracket = i;
  }
  if (end_of_tag == std::string_view::npos) return "";
  const size_t to = bracket != std::string_view::npos ? bracket : end_of_tag;
  const std::string_view tag = buff_.substr(cursor_, to - cursor_);
  cursor_ = end_of_tag + 1;
  if (cursor_ < l_ && buff_[cursor_] == ' ') ++cursor_;
  return tag;
}

std::string_view Parser::ParseContent() const {
  // The cursor can be one past the end when the host name closes the message, and substr would
  // throw there.
  if (cursor_ > l_) return "";
  std::string_view content = buff_.substr(cursor_, l_ - cursor_);
  while (!content.empty() && content.front() == ' ') content.remove_prefix(1);
  while (!content.empty() && content.back() == ' ') content.remove_suffix(1);
  return content;
}

Result<void> Parser::Parse() {
  cursor_ = 0;
  skip_tag_ = false;
  auto pri = ParsePriority(buff_, &cursor_, l_);
  if (!pri) {
    // No priority: the message is kept whole as content with the default user.notice.
    priority_ = MakePriority(13);
    cursor_ = 0;
    timestamp_ = NowRoundedToSecond();
    hostname_ = {};
    local_hostname_ = false;
    tag_ = {};
    content_ = ParseContent();
    version_ = -1;
    parsed_ = true;
    return {};
  }
  const size_t after_priority = cursor_;
  Timestamp ts;
  std::string_view hostname;
  bool local = false;
  if (ParseTimestamp(&ts)) {
    if (auto r = ParseHostname(&hostname, &local); !r) return r;
    // When ParseHostname found a tag instead, it left the cursor one byte before that word, so
    // this same step lands on its first byte for ParseTag.
    ++cursor_;  // the space after the host name
  } else {
    ts = NowRoundedToSecond();
    // Without a time stamp the text has no known layout, so all of it after the priority becomes
    // content.
    skip_tag_ = true;
    cursor_ = after_priority;
  }
  const std::string_view tag = skip_tag_ ? std::string_view() : ParseTag();
  priority_ = *pri;
  version_ = -1;
  timestamp_ = ts;
  hostname_ = hostname;
  local_hostname_ = local;
  // This name is not part of the message, so it is held in a string rather than a view.
  if (local) local_name_ = LocalHostname();
  tag_ = tag;
  content_ = ParseContent();
  parsed_ = true;
  return {};
}

LogParts Parser::Dump() const {
  // After a failed parse every part holds its zero value.
  LogParts parts;
  // Seven is the number of parts set below; keep it in step with them.
  parts.Reserve(7 + LogParts::kServerParts);
  // In key order, so each part is appended.
  parts["content"] = parsed_ ? std::string(content_) : std::string();
  parts["facility"] = int64_t{parsed_ ? priority_.F.Value : 0};
  parts["hostname"] = !parsed_          ? std::string()
                      : local_hostname_ ? local_name_
                                        : std::string(hostname_);
  parts["priority"] = int64_t{parsed_ ? priority_.P : 0};
  parts["severity"] = int64_t{parsed_ ? priority_.S.Value : 0};
  parts["tag"] = parsed_ ? std::string(tag_) : std::string();
  parts["timestamp"] = parsed_ ? timestamp_ : Timestamp{};
  return parts;
}

}  // namespace zelk::syslog_server::rfc3164
