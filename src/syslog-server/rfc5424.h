// The parser of RFC 5424 messages: "<165>1 2003-10-11T22:14:15.003Z host app 1234 ID47 [sd] text".
//
//   rfc5424::Parser p(frame);            // frame outlives p
//   auto r = p.Parse();                   // a fixed parser error, or none
//   LogParts parts = p.Dump();            // the parts read so far, zero values for the rest
//
// A malformed process or message identifier ends the header without an error; every other field
// must be well formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "syslog-server/syslogparser.h"

namespace zelk::syslog_server::rfc5424 {

class Parser : public LogParser {
 public:
  explicit Parser(std::string_view buff) : buff_(buff), l_(buff.size()) {}

  Result<void> Parse() override;
  LogParts Dump() const override;
  // Every RFC 5424 time stamp names its zone.
  void Location(int32_t) override {}

 private:
  struct Header {
    Priority priority;
    int version = 0;
    Timestamp timestamp;
    // Pieces of the message, copied out by Dump.
    std::string_view hostname, app_name, proc_id, msg_id;
  };

  Result<void> ParseHeader(Header* h);
  Result<Timestamp> ParseTimestamp();
  Result<void> ParseTimeOfDay(int* h, int* m, int* s, int32_t* nanos, int32_t* offset);
  // The text up to a space within max_len bytes of the cursor, or `e`.
  Result<std::string_view> ParseUpToLen(size_t max_len, const Error& e);
  Result<std::string_view> ParseStructuredData();

  std::string_view buff_;
  size_t cursor_ = 0;
  size_t l_;

  Header header_;
  std::string_view structured_data_;
  std::string_view message_;
};

}  // namespace zelk::syslog_server::rfc5424
