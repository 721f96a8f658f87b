/*
 * Builds kandrel packets from a header and a message, with the header also usable alone so that
 * the forwarder can put one before many messages.
 */
#include "plugins/zelk-plugin-collector-logs/syslog/packet/kandrel/kandrel.h"

namespace zelk::plugins::collectorlogs::syslog::packet::kandrel {

std::string Header(Priority severity, Priority facility, TimePoint t, std::string_view hostname,
                   std::string_view tag) {
  // The last "- " stands where travik puts its token block.
  return CommonHeader(severity, facility, t, 9, hostname, tag) + "- ";
}

std::string kandrelPacket::Generate(bool line_feed) const {
  std::string out;
  AppendPacket(out, Header(severity, facility, time, hostname, tag), message, line_feed);
  return out;
}

std::unique_ptr<Packet> NewPacket(Priority severity, Priority facility, TimePoint t,
                                  std::string_view hostname, std::string_view tag,
                                  std::string_view message) {
  // The constructor takes the time after hostname and tag, unlike this function.
  return std::make_unique<kandrelPacket>(severity, facility, std::string(hostname),
                                         std::string(tag), t, std::string(message));
}

}  // namespace zelk::plugins::collectorlogs::syslog::packet::kandrel
