// The RFC 3164 parser over a received frame: it never reads outside the message, fails only for
// a missing host name, and its content carries no spaces at either end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "syslog-server/format.h"
#include "syslog-server/rfc3164.h"
#include "testing/fuzz/fuzz_support.h"

namespace ss = zelk::syslog_server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  // The parser gets exactly the input's bytes, so a read past them is caught.
  const std::string copy(zelk::testing::fuzz::Text(data, size));
  ss::rfc3164::Parser p(copy);
  if (size > 0) p.Location(static_cast<int32_t>(data[0]) * 900 - 57600);
  auto r = p.Parse();
  ZELK_FUZZ_CHECK(r.has_value() || r.error().Is(ss::ErrHostnameTooShort()),
                  "the only failure is a missing host name");
  const ss::LogParts parts = p.Dump();
  ZELK_FUZZ_CHECK(parts.size() == 7, "every part is dumped");
  const auto& content = std::get<std::string>(parts.at("content"));
  ZELK_FUZZ_CHECK(content.empty() || (content.front() != ' ' && content.back() != ' '),
                  "the content is trimmed");
  ZELK_FUZZ_CHECK(content.size() <= size, "the content is part of the message");
  const int64_t pri = std::get<int64_t>(parts.at("priority"));
  ZELK_FUZZ_CHECK(pri >= 0 && pri <= 999, "a priority has at most three digits");
  (void)ss::ToCivil(std::get<ss::Timestamp>(parts.at("timestamp")));

  // The automatic format reads the same bytes with the parser it detects.
  auto any = ss::Automatic().GetParser(copy);
  (void)any->Parse();
  (void)any->Dump();
  return 0;
}
