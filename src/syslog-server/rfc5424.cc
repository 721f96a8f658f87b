/*
 * Reads an RFC 5424 message strictly in field order, with every step moving the shared cursor_
 * through buff_. Parse takes the header, then the structured data, and leaves the rest as the
 * message; Dump copies the views into strings. Separators are stepped over without a check, which
 * can put the cursor past l_, so a read must first compare the two. The header is stored as a
 * whole or not at all, and it is stored before the structured data is read.
 */
#include "syslog-server/rfc5424.h"

namespace zelk::syslog_server::rfc5424 {
namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Reads the time and zone and leaves the cursor after them. Its particular errors do not reach the
// caller of Parse, since ParseTimestamp replaces them with one of its own.
Result<void> Parser::ParseTimeOfDay(int* h, int* m, int* s, int32_t* nanos, int32_t* offset) {
  auto hour = Parse2Digits(buff_, &cursor_, l_, 0, 23, ErrHourInvalid());
  if (!hour) return Fail(hour.error());
  if (cursor_ >= l_ || buff_[cursor_] != ':') return Fail(ErrInvalidTimeFormat());
  ++cursor_;
  auto minute = Parse2Digits(buff_, &cursor_, l_, 0, 59, ErrMinuteInvalid());
  if (!minute) return Fail(minute.error());
  if (cursor_ >= l_ || buff_[cursor_] != ':') return Fail(ErrInvalidTimeFormat());
  ++cursor_;
  auto second = Parse2Digits(buff_, &cursor_, l_, 0, 59, ErrSecondInvalid());
  if (!second) return Fail(second.error());
  *h = *hour;
  *m = *minute;
  *s = *second;

  // Up to six digits of a fraction; a seventh is left for the zone, which then refuses it.
  *nanos = 0;
  // A "." with no digits after it counts as a zero fraction. In ".003" only the third digit adds
  // anything: 3 * 1000000 nanoseconds.
  if (cursor_ < l_ && buff_[cursor_] == '.') {
    ++cursor_;
    int32_t scale = 100000000;
    for (int n = 0; n < 6 && cursor_ < l_ && Digit(buff_[cursor_]); ++n, ++cursor_) {
      *nanos += (buff_[cursor_] - '0') * scale;
      scale /= 10;
    }
  }

  *offset = 0;
  // A time that ends the message needs no zone and counts as UTC; with more text behind it, the
  // zone is required.
  if (cursor_ >= l_) return {};
  const char z = buff_[cursor_];
  if (z == 'Z') {
    ++cursor_;
    return {};
  }
  // The sign applies to hours and minutes together: "+05:30" gives 5 * 3600 + 30 * 60 = 19800
  // seconds and "-04:00" gives -14400.
  if (z != '+' && z != '-') return Fail(ErrTimeZoneInvalid());
  ++cursor_;
  auto zh = Parse2Digits(buff_, &cursor_, l_, 0, 23, ErrTimeZoneInvalid());
  if (!zh) return Fail(zh.error());
  if (cursor_ >= l_ || buff_[cursor_] != ':') return Fail(ErrTimeZoneInvalid());
  ++cursor_;
  auto zm = Parse2Digits(buff_, &cursor_, l_, 0, 59, ErrTimeZoneInvalid());
  if (!zm) return Fail(zm.error());
  *offset = (*zh * 3600 + *zm * 60) * (z == '-' ? -1 : 1);
  return {};
}

Result<Timestamp> Parser::ParseTimestamp() {
  if (cursor_ >= l_) return Fail(ErrInvalidTimeFormat());
  // "-" stands for no time stamp and yields the zero value.
  if (buff_[cursor_] == '-') {
    ++cursor_;
    return Timestamp{};
  }
  // The year is cut out as four bytes, so fewer than that is reported as the end of the line.
  if (l_ - cursor_ < 4) return Fail(ErrEOL());
  int64_t year = 0;
  if (ParseSignedDecimal(buff_.substr(cursor_, 4), &year) != NumberStatus::kOk) {
    return Fail(ErrYearInvalid());
  }
  cursor_ += 4;
  if (cursor_ >= l_ || buff_[cursor_] != '-') return Fail(ErrTimestampUnknownFormat());
  ++cursor_;
  auto month = Parse2Digits(buff_, &cursor_, l_, 1, 12, ErrMonthInvalid());
  if (!month) return Fail(month.error());
  if (cursor_ >= l_ || buff_[cursor_] != '-') return Fail(ErrTimestampUnknownFormat());
  ++cursor_;
  auto day = Parse2Digits(buff_, &cursor_, l_, 1, 31, ErrDayInvalid());
  if (!day) return Fail(day.error());
  if (cursor_ >= l_ || buff_[cursor_] != 'T') return Fail(ErrInvalidTimeFormat());
  ++cursor_;
  int h = 0, m = 0, s = 0;
  int32_t nanos = 0, offset = 0;
  if (!ParseTimeOfDay(&h, &m, &s, &nanos, &offset)) return Fail(ErrTimestampUnknownFormat());
  // A day the month does not have rolls over into the next month.
  return MakeTimestamp(year, *month, *day, h, m, s, nanos, offset);
}

// The space itself must lie within max_len bytes, so a limit of 48 admits at most 47 bytes of
// text. On success the cursor rests on that space; on failure it stays where the search stopped,
// and ParseHeader does not move it back.
Result<std::string_view> Parser::ParseUpToLen(size_t max_len, const Error& e) {
  const size_t from = cursor_;
  const size_t max = from + max_len;
  while (cursor_ < max && cursor_ < l_) {
    if (buff_[cursor_] == ' ') return buff_.substr(from, cursor_ - from);
    ++cursor_;
  }
  return Fail(e);
}

Result<void> Parser::ParseHeader(Header* h) {
  auto pri = ParsePriority(buff_, &cursor_, l_);
  if (!pri) return Fail(pri.error());
  auto version = ParseVersion(buff_, &cursor_, l_);
  if (!version) return Fail(version.error());
  ++cursor_;
  auto ts = ParseTimestamp();
  if (!ts) return Fail(ts.error());
  ++cursor_;
  if (cursor_ >= l_) return Fail(ErrHostnameTooShort());
  const size_t from = cursor_;
  while (cursor_ < l_ && buff_[cursor_] != ' ') ++cursor_;
  // Filling *h before the application name is checked does no harm, because Parse discards it on
  // an error.
  h->priority = *pri;
  h->version = *version;
  h->timestamp = *ts;
  h->hostname = buff_.substr(from, cursor_ - from);
  ++cursor_;
  auto app = ParseUpToLen(48, ErrInvalidAppName());
  if (!app) return Fail(app.error());
  h->app_name = *app;
  ++cursor_;
  // Senders that get the identifiers wrong still have their message read.
  auto proc_id = ParseUpToLen(128, ErrInvalidProcId());
  // The cursor is now up to 128 bytes past the start of the identifier, and the structured data is
  // looked for right there.
  if (!proc_id) return {};
  h->proc_id = *proc_id;
  ++cursor_;
  auto msg_id = ParseUpToLen(32, ErrInvalidMsgId());
  if (!msg_id) return {};
  h->msg_id = *msg_id;
  ++cursor_;
  return {};
}

Result<std::string_view> Parser::ParseStructuredData() {
  if (cursor_ >= l_) return std::string_view("-");
  if (buff_[cursor_] == '-') {
    ++cursor_;
    return std::string_view("-");
  }
  if (buff_[cursor_] != '[') return Fail(ErrNoStructuredData());
  // The data ends at the first "]" followed by a space or by the end of the message.
  for (size_t to = cursor_; to < l_; ++to) {
    // A "]" followed by "[" does not end the data, so "[a][b] text" gives "[a][b]". Testing for
    // the end first keeps buff_[to + 1] in range.
    if (buff_[to] == ']' && (to + 1 == l_ || buff_[to + 1] == ' ')) {
      const std::string_view sd = buff_.substr(cursor_, to + 1 - cursor_);
      cursor_ = to + 1;
      return sd;
    }
  }
  return Fail(ErrNoStructuredData());
}

Result<void> Parser::Parse() {
  cursor_ = 0;
  Header h;
  if (auto r = ParseHeader(&h); !r) return r;
  // Stored before the structured data is read, so an error there still lets Dump show the header.
  header_ = h;
  auto sd = ParseStructuredData();
  if (!sd) return Fail(sd.error());
  structured_data_ = *sd;
  ++cursor_;
  // After the step above the cursor may be l_ + 1, where substr would throw.
  if (cursor_ < l_) message_ = buff_.substr(cursor_);
  return {};
}

LogParts Parser::Dump() const {
  LogParts parts;
  // Eleven is the number of parts set below.
  parts.Reserve(11 + LogParts::kServerParts);
  // In key order, so each part is appended.
  parts["app_name"] = std::string(header_.app_name);
  parts["facility"] = int64_t{header_.priority.F.Value};
  parts["hostname"] = std::string(header_.hostname);
  parts["message"] = std::string(message_);
  parts["msg_id"] = std::string(header_.msg_id);
  parts["priority"] = int64_t{header_.priority.P};
  parts["proc_id"] = std::string(header_.proc_id);
  parts["severity"] = int64_t{header_.priority.S.Value};
  parts["structured_data"] = std::string(structured_data_);
  parts["timestamp"] = header_.timestamp;
  parts["version"] = int64_t{header_.version};
  return parts;
}

}  // namespace zelk::syslog_server::rfc5424
