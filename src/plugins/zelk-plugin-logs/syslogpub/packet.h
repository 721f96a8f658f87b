// The syslog packets of the travik and kandrel log services: RFC 5424 lines with priority 13
// (facility user, severity notice), the line's time, the host name, the line's `source` tag as
// the application name and the cleaned line as the message. The host and application names are
// header fields, which a blank ends: each blank, line break, NUL or other control byte in them
// becomes "_" (a file named "my app.log" is the application "my_app.log"), so that a receiver
// reads every field where it stands. The pieces both layouts share (the
// time text, the message cleaning, the travik enterprise number) live here once.
//
//   KandrelPacket pg{.Hostname = "web1", .AddTags = false};
//   std::string p = pg.GeneratePacket(t, {{"source", "app"}}, "hello");
//   // "<13>1 2024-05-01T10:00:00.5Z web1 app - - - hello"
//
// The framing (a line feed after a packet on TCP and TLS) is the sender's, never the packet's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/timefmt/timefmt.h"
#include "zelk-plugin-lib/v2/plugin/metric.h"

namespace zelk::plugins::logs::syslogpub {

using pkg::timefmt::TimePoint;
using TagMap = plugin_lib::v2::plugin::TagMap;

// The private enterprise number under which travik reads the token's structured-data element.
inline constexpr int64_t kTravikEnterpriseNumber = 41231;
// Facility user (1) shifted by three, or'ed with severity notice (5).
inline constexpr int kPriority = 13;

// The time as RFC 3339 in the host's local zone ("Z" for UTC, else ±hh:mm) with up to
// `fraction_digits` (6 or 9) digits of the second, cut and not rounded, trailing zeros dropped and
// no point when nothing is left.
std::string SyslogTime(TimePoint t, int fraction_digits);
// Appends `message` to `out` with every line feed, carriage return and NUL byte made one blank;
// every other byte passes unchanged, so the length stays the same.
void AppendCleanMessage(std::string& out, std::string_view message);
std::string cleanMessage(std::string_view message);
// Appends a header field (host name, application name) with every blank and ASCII control byte
// (line feed, carriage return, NUL, tab, DEL...) made "_"; other bytes pass unchanged.
void AppendHeaderField(std::string& out, std::string_view field);

// Tags that are never written into a packet: the application name and the collector's name.
bool IsHiddenTag(std::string_view name);

class PacketGenerator {
 public:
  virtual ~PacketGenerator() = default;
  virtual std::string GeneratePacket(TimePoint t, const TagMap& tags,
                                     std::string_view message) const = 0;
};

// "<13>1 <time µs> <host> <app> - - [<token>@<number> _a="qv"[ tag="<name>.<value>"]...] <msg>"
struct TravikPacket final : PacketGenerator {
  TravikPacket(std::string hostname, std::string token, bool add_tags)
      : Hostname(std::move(hostname)), Token(std::move(token)), AddTags(add_tags) {}
  std::string GeneratePacket(TimePoint t, const TagMap& tags,
                             std::string_view message) const override;

  std::string Hostname;
  std::string Token;
  bool AddTags = true;
};

// "<13>1 <time ns> <host> <app> - - - [[<name>.<value>,...] ]<msg>"
struct KandrelPacket final : PacketGenerator {
  KandrelPacket(std::string hostname, bool add_tags)
      : Hostname(std::move(hostname)), AddTags(add_tags) {}
  std::string GeneratePacket(TimePoint t, const TagMap& tags,
                             std::string_view message) const override;

  std::string Hostname;
  bool AddTags = false;
};

}  // namespace zelk::plugins::logs::syslogpub
