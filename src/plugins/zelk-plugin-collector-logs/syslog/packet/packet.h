// A syslog packet of the log forwarder: one RFC 5424 message built for one line, a plain value
// that is never changed. The travik and kandrel layouts live in travik/ and kandrel/.
//
//   PacketBuilder build = kandrel::NewPacket;
//   std::unique_ptr<Packet> p = build(5, 1, now, "web01", "app", "hello");
//   std::string tcp = p->Generate(true);   // "<13>1 ... web01 app - - - hello\n"
//   std::string udp = p->Generate(false);  // the same without the line feed
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/timefmt/timefmt.h"

namespace zelk::plugins::collectorlogs::syslog::packet {

using Priority = int;
using pkg::timefmt::TimePoint;

// The forwarder's fixed values: facility user-level, severity notice.
inline constexpr Priority kFacilityUser = 1;
inline constexpr Priority kSeverityNotice = 5;

// The PRI value: the facility shifted by three bits, or'ed with the severity.
constexpr Priority PriorityOf(Priority severity, Priority facility) {
  return (facility << 3) | severity;
}

class Packet {
 public:
  virtual ~Packet();
  // The packet's bytes, followed by one line feed when `line_feed` (TCP and TLS framing).
  virtual std::string Generate(bool line_feed) const = 0;
  // The message the packet was built from, unchanged.
  virtual const std::string& Message() const = 0;
};

// The fields both layouts carry, and the message kept as given.
class PacketFields : public Packet {
 public:
  PacketFields(Priority severity, Priority facility, std::string hostname, std::string tag,
               TimePoint t, std::string message)
      : severity(severity),
        facility(facility),
        hostname(std::move(hostname)),
        tag(std::move(tag)),
        time(t),
        message(std::move(message)) {}

  const std::string& Message() const override { return message; }

  const Priority severity;
  const Priority facility;
  const std::string hostname;
  const std::string tag;
  const TimePoint time;
  const std::string message;
};

// Builds a packet from severity, facility, time, host name, tag and message.
using PacketBuilder = std::function<std::unique_ptr<Packet>(
    Priority severity, Priority facility, TimePoint t, std::string_view hostname,
    std::string_view tag, std::string_view message)>;

// What precedes the message in a packet of one layout, for a time and tag: the forwarder builds
// it once for the lines of one hand-over and appends each cleaned message to it.
using HeaderBuilder = std::function<std::string(Priority severity, Priority facility, TimePoint t,
                                                std::string_view hostname, std::string_view tag)>;

// "<PRI>1 TIME HOST TAG - - ": the fields both layouts share, the time with up to
// `fraction_digits` digits of the second; blanks and control bytes in the host name and the tag
// become "_", so that neither can split the header.
std::string CommonHeader(Priority severity, Priority facility, TimePoint t, int fraction_digits,
                         std::string_view hostname, std::string_view tag);

// `header`, the cleaned message and, when `line_feed`, one line feed, appended to `out`.
void AppendPacket(std::string& out, std::string_view header, std::string_view message,
                  bool line_feed);

}  // namespace zelk::plugins::collectorlogs::syslog::packet
