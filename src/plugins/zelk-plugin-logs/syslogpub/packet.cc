/*
 * Builds each syslog line as one string that grows from left to right: the shared header, the
 * service's own part for token and tags, then the cleaned message. Both generators call the same
 * header and cleaning helpers and differ in the digits of the time and in how tags are written.
 * Text is filtered by where it lands, because a blank ends a header field, a double quote ends a
 * parameter value and a line feed ends a packet.
 */
#include "plugins/zelk-plugin-logs/syslogpub/packet.h"

#include <fmt/format.h>

#include <chrono>

namespace zelk::plugins::logs::syslogpub {
namespace {

constexpr std::string_view kSource = "source";

// The view points into `tags` and must not outlive the map; without the tag it is empty and the
// header holds two blanks in a row.
std::string_view AppName(const TagMap& tags) {
  auto it = tags.find(kSource);
  return it == tags.end() ? std::string_view() : std::string_view(it->second);
}

// "<13>1 <time> <host> <app> - - "
void AppendHeader(std::string& out, TimePoint t, int digits, std::string_view host,
                  std::string_view app) {
  out += fmt::format("<{}>1 ", kPriority);
  out += SyslogTime(t, digits);
  out += ' ';
  AppendHeaderField(out, host);
  out += ' ';
  AppendHeaderField(out, app);
  out += " - - ";
}

}  // namespace

std::string SyslogTime(TimePoint t, int fraction_digits) {
  // Flooring cuts 123456789 ns to 123456000 and 999 ns to 0; with 9 digits the time passes as it
  // is.
  if (fraction_digits == 6) t = std::chrono::floor<std::chrono::microseconds>(t);
  return pkg::timefmt::FormatRFC3339Nano(t);
}

void AppendCleanMessage(std::string& out, std::string_view message) {
  // Cleaning starts here, so text already in `out` is left alone.
  const size_t from = out.size();
  out += message;
  for (size_t i = from; i < out.size(); ++i) {
    char& c = out[i];
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  }
}

void AppendHeaderField(std::string& out, std::string_view field) {
  const size_t from = out.size();
  out += field;
  for (size_t i = from; i < out.size(); ++i) {
    // As a signed char, a UTF-8 byte such as 0xC3 would be negative and wrongly count as a control
    // byte.
    const auto b = static_cast<unsigned char>(out[i]);
    if (b <= 0x20 || b == 0x7f) out[i] = '_';
  }
}

std::string cleanMessage(std::string_view message) {
  std::string out;
  AppendCleanMessage(out, message);
  return out;
}

namespace {

// A structured-data parameter value: the double quote, the backslash and ']' are escaped with a
// backslash, so a tag cannot end the value or the element early, and line breaks and NUL become
// blanks, as in the message, so it cannot end the packet either.
void AppendParamValue(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '"' || c == '\\' || c == ']') out += '\\';
    out += (c == '\n' || c == '\r' || c == '\0') ? ' ' : c;
  }
}

}  // namespace

bool IsHiddenTag(std::string_view name) { return name == kSource || name == "collector_plugin"; }

std::string TravikPacket::GeneratePacket(TimePoint t, const TagMap& tags,
                                         std::string_view message) const {
  std::string out;
  out.reserve(96 + Hostname.size() + Token.size() + message.size());
  AppendHeader(out, t, 6, Hostname, AppName(tags));
  out += '[';
  AppendCleanMessage(out, Token);
  out += fmt::format("@{} _a=\"qv\"", kTravikEnterpriseNumber);
  if (AddTags) {
    for (const auto& [name, value] : tags) {
      if (IsHiddenTag(name)) continue;
      out += " tag=\"";
      AppendParamValue(out, name);
      out += '.';
      AppendParamValue(out, value);
      out += '"';
    }
  }
  out += "] ";
  AppendCleanMessage(out, message);
  return out;
}

std::string KandrelPacket::GeneratePacket(TimePoint t, const TagMap& tags,
                                          std::string_view message) const {
  std::string out;
  out.reserve(80 + Hostname.size() + message.size());
  AppendHeader(out, t, 9, Hostname, AppName(tags));
  out += "- ";
  if (AddTags) {
    bool first = true;
    for (const auto& [name, value] : tags) {
      if (IsHiddenTag(name)) continue;
      out += first ? "[" : ",";
      first = false;
      AppendCleanMessage(out, name);
      out += '.';
      AppendCleanMessage(out, value);
    }
    // The bracket is opened by the first visible tag, so with hidden tags alone none is closed.
    if (!first) out += "] ";
  }
  AppendCleanMessage(out, message);
  return out;
}

}  // namespace zelk::plugins::logs::syslogpub
