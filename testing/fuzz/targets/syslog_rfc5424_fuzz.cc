// The RFC 5424 parser over a received frame: it never reads outside the message, fails only
// with a fixed parser error, and a successful parse keeps every part within the message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "syslog-server/rfc5424.h"
#include "testing/fuzz/fuzz_support.h"

namespace ss = zelk::syslog_server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string copy(zelk::testing::fuzz::Text(data, size));
  ss::rfc5424::Parser p(copy);
  auto r = p.Parse();
  ZELK_FUZZ_CHECK(r.has_value() || r.error().Kind() == "syslog parser",
                  "failures are the fixed parser errors");
  const ss::LogParts parts = p.Dump();
  ZELK_FUZZ_CHECK(parts.size() == 11, "every part is dumped");
  size_t text = 0;
  for (const char* key : {"hostname", "app_name", "proc_id", "msg_id", "message"}) {
    text += std::get<std::string>(parts.at(key)).size();
  }
  ZELK_FUZZ_CHECK(text <= size, "the parts are pieces of the message");
  const auto& sd = std::get<std::string>(parts.at("structured_data"));
  if (r.has_value()) {
    ZELK_FUZZ_CHECK(sd == "-" || (sd.size() >= 2 && sd.front() == '[' && sd.back() == ']'),
                    "structured data is nil or bracketed");
    ZELK_FUZZ_CHECK(std::get<int64_t>(parts.at("version")) >= -1, "a version is a digit or -1");
  }
  const auto ts = std::get<ss::Timestamp>(parts.at("timestamp"));
  const ss::Civil c = ss::ToCivil(ts);
  ZELK_FUZZ_CHECK(ts.IsZero() || (c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31),
                  "a time stamp has a calendar date");
  return 0;
}
