// The travik packet: "<PRI>1 TIME HOST TAG - - [TOKEN@41231 _a="qv"] MSG", the time with up to
// six digits of the second (cut, not rounded), the customer token in the structured data.
//
//   PacketBuilder build = travik::NewBuilder(token);
//   build(5, 1, t, "web01", "app", "hello")->Generate(true);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "plugins/zelk-plugin-collector-logs/syslog/packet/packet.h"

namespace zelk::plugins::collectorlogs::syslog::packet::travik {

class travikPacket final : public PacketFields {
 public:
  travikPacket(Priority severity, Priority facility, std::string hostname, std::string tag,
               TimePoint t, std::string message, std::string token)
      : PacketFields(severity, facility, std::move(hostname), std::move(tag), t,
                     std::move(message)),
        travikAPIToken(std::move(token)) {}

  std::string Generate(bool line_feed) const override;

  const std::string travikAPIToken;
};

// The builder of one forwarder, with its token bound in.
PacketBuilder NewBuilder(std::string token);
// What precedes the message, with the token bound in.
HeaderBuilder NewHeaderBuilder(std::string token);

std::string Header(Priority severity, Priority facility, TimePoint t, std::string_view hostname,
                   std::string_view tag, std::string_view token);

}  // namespace zelk::plugins::collectorlogs::syslog::packet::travik
