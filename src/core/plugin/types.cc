#include "core/plugin/types.h"

#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "pkg/json/bind.h"
#include "pkg/json/json.h"

namespace zelk::core::plugin {

std::string_view String(PluginType t) {
  switch (t) {
    case PluginType::kCollector:
      return "collector";
    case PluginType::kProcessor:
      return "processor";
    case PluginType::kPublisher:
      return "publisher";
    case PluginType::kStreamingCollector:
      return "streaming-collector";
    default:
      return "invalid";
  }
}

std::string_view String(RuntimeKind k) {
  switch (k) {
    case RuntimeKind::kLocal:
      return "local";
    case RuntimeKind::kRemote:
      return "remote";
    case RuntimeKind::kEmbedded:
      return "embedded";
    case RuntimeKind::kUnknownV1:
      return "unknown-v1";
    default:
      return "invalid";
  }
}

std::string_view String(PluginState s) {
  switch (s) {
    case PluginState::kInvalid:
      return "invalid";
    case PluginState::kInitialized:
      return "initialized";
    case PluginState::kStopped:
      return "stopped";
    case PluginState::kStopping:
      return "stopping";
    case PluginState::kStarting:
      return "starting";
    case PluginState::kRunning:
      return "running";
    case PluginState::kFailure:
      return "failure";
    default:
      return "unknown";
  }
}

namespace {
// The words hold nothing that JSON escapes.
std::string Quoted(std::string_view word) {
  std::string out;
  out.reserve(word.size() + 2);
  out += '"';
  out += word;
  out += '"';
  return out;
}
}  // namespace

std::string MarshalJSON(PluginType t) { return Quoted(String(t)); }
std::string MarshalJSON(RuntimeKind k) { return Quoted(String(k)); }
std::string MarshalJSON(PluginState s) { return Quoted(String(s)); }

Result<> UnmarshalJSON(std::string_view json, RuntimeKind& kind) {
  auto value = pkg::json::Parse(json);
  if (!value) return std::unexpected(value.error());
  if (!value->is_string()) {
    return Failf("json: cannot unmarshal {} into Go value of type string",
                 pkg::json::bind_detail::Kind(*value));
  }
  const std::string& word = value->get_ref<const std::string&>();
  auto parsed = ToRuntimeKind(word);
  if (!parsed) {
    kind = RuntimeKind::kUnrecognized;
    return Failf("Cannot unmarshal {} as plugin.RuntimeKind", word);
  }
  kind = *parsed;
  return {};
}

Result<PluginType> ToPluginType(std::string_view word) {
  for (auto t : {PluginType::kCollector, PluginType::kProcessor, PluginType::kPublisher,
                 PluginType::kStreamingCollector}) {
    if (word == String(t)) return t;
  }
  return Failf("invalid plugin type name given {}", word);
}

namespace {
// A signed decimal integer: an optional "+" or "-", then digits only, within 64 bits.
std::optional<int64_t> ParseInteger(std::string_view text) {
  std::string_view s = text;
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}
}  // namespace

Result<PluginType> AsPluginType(std::string_view text) {
  auto n = ParseInteger(text);
  if (!n) return ToPluginType(text);
  if (*n < 0 || *n > 3) return Failf("invalid plugin type id given {}", *n);
  return static_cast<PluginType>(*n);
}

Result<RuntimeKind> ToRuntimeKind(std::string_view word) {
  for (auto k : {RuntimeKind::kLocal, RuntimeKind::kRemote, RuntimeKind::kEmbedded,
                 RuntimeKind::kUnknownV1}) {
    if (word == String(k)) return k;
  }
  return Failf("Cannot parse {} as plugin.RuntimeKind", word);
}

}  // namespace zelk::core::plugin
