/*
 * Assembles a packet's text in two steps, so that one header can serve many messages: CommonHeader
 * writes the fields up to the structured data, AppendPacket joins a finished header with its
 * message.
 */
#include "plugins/zelk-plugin-collector-logs/syslog/packet/packet.h"

#include <fmt/format.h>

#include "plugins/zelk-plugin-logs/syslogpub/packet.h"

namespace zelk::plugins::collectorlogs::syslog::packet {

Packet::~Packet() = default;

std::string CommonHeader(Priority severity, Priority facility, TimePoint t, int fraction_digits,
                         std::string_view hostname, std::string_view tag) {
  std::string out;
  out.reserve(96 + hostname.size() + tag.size());
  out += fmt::format("<{}>1 ", PriorityOf(severity, facility));
  out += logs::syslogpub::SyslogTime(t, fraction_digits);
  out += ' ';
  logs::syslogpub::AppendHeaderField(out, hostname);
  out += ' ';
  logs::syslogpub::AppendHeaderField(out, tag);
  // Two nil fields, then a blank: the layout puts its structured data directly after it.
  out += " - - ";
  return out;
}

void AppendPacket(std::string& out, std::string_view header, std::string_view message,
                  bool line_feed) {
  out.reserve(out.size() + header.size() + message.size() + 1);
  out += header;
  logs::syslogpub::AppendCleanMessage(out, message);
  // Added after cleaning, which turned the message's own line feeds into blanks, so this one marks
  // the packet's end.
  if (line_feed) out += '\n';
}

}  // namespace zelk::plugins::collectorlogs::syslog::packet
