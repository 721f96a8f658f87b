/*
 * Turns influx line protocol text into Metric values. Parse cuts a buffer at line feeds and hands
 * each line that is neither blank nor a comment to ParseLine, which walks it once from left to
 * right. ReadToken and ReadValue share its `pos` cursor: both leave it on the first character they
 * did not consume, and ParseLine decides from that character what may follow. The parser's only
 * state is its default tags, merged in after a line was read.
 */
#include "plugins/zelk-plugin-collector-bridge/inputs/influx.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zelk::plugins::bridge::inputs {
namespace {

// Reads up to the first unescaped character of `stops`, dropping the backslashes of escapes.
std::string ReadToken(std::string_view line, size_t& pos, std::string_view stops) {
  std::string out;
  while (pos < line.size()) {
    char c = line[pos];
    if (c == '\\' && pos + 1 < line.size()) {
      out.push_back(line[pos + 1]);
      pos += 2;
      continue;
    }
    if (stops.find(c) != std::string_view::npos) break;
    out.push_back(c);
    ++pos;
  }
  return out;
}

Result<FieldValue> ReadValue(std::string_view line, size_t& pos) {
  if (pos < line.size() && line[pos] == '"') {
    std::string s;
    ++pos;
    while (pos < line.size() && line[pos] != '"') {
      // Only a quote or a backslash can be escaped here, so `\n` inside a text stays as two
      // characters.
      if (line[pos] == '\\' && pos + 1 < line.size() &&
          (line[pos + 1] == '"' || line[pos + 1] == '\\')) {
        ++pos;
      }
      s.push_back(line[pos++]);
    }
    if (pos >= line.size()) return Fail("unterminated string");
    ++pos;
    return FieldValue(std::move(s));
  }
  size_t begin = pos;
  while (pos < line.size() && line[pos] != ',' && line[pos] != ' ') ++pos;
  std::string_view t = line.substr(begin, pos - begin);
  if (t.empty()) return Fail("missing field value");
  if (t == "t" || t == "T" || t == "true" || t == "True" || t == "TRUE") return FieldValue(true);
  if (t == "f" || t == "F" || t == "false" || t == "False" || t == "FALSE") {
    return FieldValue(false);
  }
  char last = t.back();
  if (last == 'i') {
    int64_t v = 0;
    // The range leaves out the suffix, and the parse must end exactly on it: "2i" gives 2, while
    // "i", "1.5i" and numbers beyond 64 bits fail.
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size() - 1, v);
    if (ec != std::errc() || p != t.data() + t.size() - 1) {
      return Fail(fmt::format("invalid integer value {}", t));
    }
    return FieldValue(v);
  }
  if (last == 'u') {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size() - 1, v);
    if (ec != std::errc() || p != t.data() + t.size() - 1) {
      return Fail(fmt::format("invalid unsigned value {}", t));
    }
    return FieldValue(v);
  }
  // strtod needs a terminated string, which a view into the line is not. Requiring `end` at the
  // very end refuses "1x", and the infinity check also catches overflow such as "1e999".
  std::string copy(t);
  char* end = nullptr;
  double d = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || std::isnan(d) || std::isinf(d)) {
    return Fail(fmt::format("invalid float value {}", t));
  }
  return FieldValue(d);
}

}  // namespace

Result<Metric> InfluxParser::ParseLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // Adds the reason and at most the first 64 characters of the line, so a huge line cannot flood
  // the message.
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("metric parse error: {}: {:.64}", why, line));
  };
  Metric m;
  size_t pos = 0;
  // An equal sign does not end the name, unlike a key: "a=b x=1" has the measurement "a=b".
  m.name = ReadToken(line, pos, ", ");
  if (m.name.empty()) return fail("missing measurement");
  while (pos < line.size() && line[pos] == ',') {
    ++pos;
    std::string key = ReadToken(line, pos, "=, ");
    if (pos >= line.size() || line[pos] != '=' || key.empty()) return fail("invalid tag");
    ++pos;
    std::string value = ReadToken(line, pos, ", ");
    if (value.empty()) return fail("invalid tag");
    // A repeated tag key keeps its last value, and so does a repeated field key below.
    m.tags[std::move(key)] = std::move(value);
  }
  if (pos >= line.size() || line[pos] != ' ') return fail("missing fields");
  while (pos < line.size() && line[pos] == ' ') ++pos;
  for (;;) {
    std::string key = ReadToken(line, pos, "=, ");
    if (pos >= line.size() || line[pos] != '=' || key.empty()) return fail("invalid field");
    ++pos;
    auto v = ReadValue(line, pos);
    if (!v) return fail(v.error().Text());
    m.fields[std::move(key)] = std::move(*v);
    // A comma promises another field, so "x=1," or a space after the comma fails with an empty key
    // on the next round.
    if (pos < line.size() && line[pos] == ',') {
      ++pos;
      continue;
    }
    break;
  }
  while (pos < line.size() && line[pos] == ' ') ++pos;
  if (pos < line.size()) {
    std::string_view t = line.substr(pos);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    int64_t ns = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), ns);
    if (ec != std::errc() || p != t.data() + t.size()) return fail("invalid timestamp");
    m.time = TimePoint(std::chrono::nanoseconds(ns));
  } else {
    m.time =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  // try_emplace leaves existing keys alone, which is what lets the line's own tags win.
  for (const auto& [k, v] : default_tags_) m.tags.try_emplace(k, v);
  return m;
}

Result<std::vector<Metric>> InfluxParser::Parse(std::string_view buffer) {
  std::vector<Metric> out;
  while (!buffer.empty()) {
    size_t nl = buffer.find('\n');
    std::string_view line = buffer.substr(0, nl);
    buffer = nl == std::string_view::npos ? std::string_view() : buffer.substr(nl + 1);
    // Leading blanks are dropped before the test for "#", so indented comments are skipped too.
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    auto m = ParseLine(line.substr(first));
    if (!m) return Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

Result<std::shared_ptr<Parser>> NewParser(const ParserConfig& config) {
  if (config.data_format == "influx") {
    return std::shared_ptr<Parser>(std::make_shared<InfluxParser>());
  }
  return Fail(fmt::format("Invalid data format: {}", config.data_format));
}

}  // namespace zelk::plugins::bridge::inputs
