// The kandrel packet: "<PRI>1 TIME HOST TAG - - - MSG", the time with up to nine digits of the
// second (cut, not rounded).
//
//   std::unique_ptr<Packet> p = kandrel::NewPacket(5, 1, t, "web01", "app", "hello");
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "plugins/zelk-plugin-collector-logs/syslog/packet/packet.h"

namespace zelk::plugins::collectorlogs::syslog::packet::kandrel {

class kandrelPacket final : public PacketFields {
 public:
  using PacketFields::PacketFields;
  std::string Generate(bool line_feed) const override;
};

std::unique_ptr<Packet> NewPacket(Priority severity, Priority facility, TimePoint t,
                                  std::string_view hostname, std::string_view tag,
                                  std::string_view message);

std::string Header(Priority severity, Priority facility, TimePoint t, std::string_view hostname,
                   std::string_view tag);

}  // namespace zelk::plugins::collectorlogs::syslog::packet::kandrel
