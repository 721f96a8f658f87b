// The parser of BSD syslog messages (RFC 3164): "<34>Oct 11 22:14:15 mymachine su: text".
//
//   rfc3164::Parser p(frame);            // frame outlives p
//   (void)p.Parse();                      // fails only with "Hostname field too short"
//   LogParts parts = p.Dump();            // timestamp, hostname, tag, content, priority, ...
//
// It is lenient: a missing priority gives priority 13 and the whole message as content, and a
// time stamp of no known form gives the current time and no tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "syslog-server/syslogparser.h"

namespace zelk::syslog_server::rfc3164 {

class Parser : public LogParser {
 public:
  explicit Parser(std::string_view buff) : buff_(buff), l_(buff.size()) {}

  Result<void> Parse() override;
  LogParts Dump() const override;
  void Location(int32_t offset_seconds) override { offset_ = offset_seconds; }

 private:
  // Fills ts and moves the cursor past the time stamp, or fails with "Timestamp format unknown".
  Result<void> ParseTimestamp(Timestamp* ts);
  bool ParseBSD(std::string_view text, Timestamp* ts) const;
  bool ParseRFC3339(std::string_view text, Timestamp* ts) const;
  Result<void> ParseHostname(std::string_view* hostname, bool* local);
  std::string_view ParseTag();
  std::string_view ParseContent() const;

  std::string_view buff_;
  size_t cursor_ = 0;
  size_t l_;
  int32_t offset_ = 0;  // UTC
  bool skip_tag_ = false;

  bool parsed_ = false;
  Priority priority_;
  int version_ = 0;
  Timestamp timestamp_;
  // Pieces of the message, copied out by Dump.
  std::string_view hostname_;
  bool local_hostname_ = false;  // the sender wrote no host name: this machine's
  std::string local_name_;
  std::string_view tag_;
  std::string_view content_;
};

}  // namespace zelk::syslog_server::rfc3164
