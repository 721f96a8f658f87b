/*
 * Builds the travik layout: the common header, then a structured data element that carries the
 * token. Header alone spells the layout out; Generate and the builder from NewHeaderBuilder both
 * go through it, so a single packet and a batch under one header come out alike.
 */
#include "plugins/zelk-plugin-collector-logs/syslog/packet/travik/travik.h"

#include <fmt/format.h>

#include "plugins/zelk-plugin-logs/syslogpub/packet.h"

namespace zelk::plugins::collectorlogs::syslog::packet::travik {

namespace pub = logs::syslogpub;

std::string Header(Priority severity, Priority facility, TimePoint t, std::string_view hostname,
                   std::string_view tag, std::string_view token) {
  std::string out = CommonHeader(severity, facility, t, 6, hostname, tag);
  out += '[';
  // Cleaned like a message, so a line break in the token cannot end the packet early.
  pub::AppendCleanMessage(out, token);
  out += fmt::format("@{} _a=\"qv\"] ", pub::kTravikEnterpriseNumber);
  return out;
}

std::string travikPacket::Generate(bool line_feed) const {
  std::string out;
  // The header is built anew on each call, from fields that never change.
  AppendPacket(out, Header(severity, facility, time, hostname, tag, travikAPIToken), message,
               line_feed);
  return out;
}

PacketBuilder NewBuilder(std::string token) {
  // The closure owns the token, so the builder may outlive the caller's string.
  return [token = std::move(token)](Priority severity, Priority facility, TimePoint t,
                                    std::string_view hostname, std::string_view tag,
                                    std::string_view message) -> std::unique_ptr<Packet> {
    // The views are copied into strings, since the packet can outlive what they point to.
    return std::make_unique<travikPacket>(severity, facility, std::string(hostname),
                                          std::string(tag), t, std::string(message), token);
  };
}

HeaderBuilder NewHeaderBuilder(std::string token) {
  return [token = std::move(token)](Priority severity, Priority facility, TimePoint t,
                                    std::string_view hostname, std::string_view tag) {
    return Header(severity, facility, t, hostname, tag, token);
  };
}

}  // namespace zelk::plugins::collectorlogs::syslog::packet::travik
